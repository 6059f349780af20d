#include "legacy/word.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "cfb/cfb.h"
#include "legacy/rtf.h"
#include "util/bytes.h"
#include "util/path.h"

namespace kiv::legacy {
namespace {

constexpr std::uint16_t k_word_ident = 0xA5EC;
constexpr std::uint16_t k_f_encrypted = 0x0100;
constexpr std::uint16_t k_f_which_tbl_stm = 0x0200;
constexpr std::uint32_t k_fkp_size = 512;
// Paragraph properties that mark the paragraph as the end of a table row (outer, inner).
constexpr std::uint16_t k_sprm_p_ttp = 0x2417;
constexpr std::uint16_t k_sprm_p_inner_ttp = 0x244C;
constexpr std::uint16_t k_sprm_p_huge_papx = 0x6646;
constexpr std::uint16_t k_sprm_t_def_table = 0xD608;
constexpr std::uint16_t k_sprm_p_chg_tabs = 0xC615;
// Text is decoded in blocks of this many characters, so the limit is checked as it grows.
constexpr std::uint64_t k_block = 1 << 16;

// Callers check the bounds first; anything past the end reads as 0.
std::uint16_t u16(std::string_view s, std::uint64_t at) {
    return util::ByteCursor(s).u16le_at(at).value_or(0);
}
std::uint32_t u32(std::string_view s, std::uint64_t at) {
    return util::ByteCursor(s).u32le_at(at).value_or(0);
}

// Walks one grpprl; true when it sets a row-end flag. A huge PAPX (properties kept in the Data
// stream) is followed once through `data`. Malformed sprms end the walk; false then means
// "not a row end as far as can be read".
struct SprmWalk {
    std::string_view data;  // the Data stream, or empty
    bool damaged = false;

    bool has_ttp(std::string_view g, bool follow_huge = true) {
        std::size_t i = 0;
        while (g.size() - i >= 2) {
            std::uint16_t op = u16(g, i);
            i += 2;
            std::size_t len = 0;
            switch (op >> 13) {
                case 0:
                case 1:
                    len = 1;
                    break;
                case 2:
                case 4:
                case 5:
                    len = 2;
                    break;
                case 3:
                    len = 4;
                    break;
                case 7:
                    len = 3;
                    break;
                default:  // 6: variable
                    if (op == k_sprm_t_def_table) {
                        if (g.size() - i < 2) return false;
                        std::size_t cb = u16(g, i);
                        len = cb == 0 ? 2 : 2 + cb - 1;
                    } else if (op == k_sprm_p_chg_tabs && i < g.size() &&
                               static_cast<unsigned char>(g[i]) == 255) {
                        // cb 255: a deletion list of 4-byte entries, then an addition list of
                        // 3-byte entries, each list led by its count.
                        std::size_t j = i + 1;
                        if (j >= g.size()) return false;
                        j += 1 + std::size_t(static_cast<unsigned char>(g[j])) * 4;
                        if (j >= g.size()) return false;
                        j += 1 + std::size_t(static_cast<unsigned char>(g[j])) * 3;
                        len = j - i;
                    } else {
                        if (i >= g.size()) return false;
                        len = 1 + static_cast<unsigned char>(g[i]);
                    }
            }
            if (g.size() - i < len) return false;
            if ((op == k_sprm_p_ttp || op == k_sprm_p_inner_ttp) && g[i] != 0) return true;
            if (op == k_sprm_p_huge_papx && follow_huge) {
                std::uint32_t fc = u32(g, i);
                if (data.size() < 2 || fc > data.size() - 2) {
                    damaged = true;
                    return false;
                }
                std::size_t cb = u16(data, fc);
                if (cb > data.size() - fc - 2) {
                    damaged = true;
                    return false;
                }
                if (has_ttp(data.substr(fc + 2, cb), false)) return true;
            }
            i += len;
        }
        return false;
    }
};

// The file offsets just past the marks of row-end paragraphs, sorted, from the paragraph
// property pages (PlcBtePapx). Nothing when the structure is absent or damaged.
std::optional<std::vector<std::uint32_t>> row_end_fcs(std::string_view file,
                                                      std::string_view stream,
                                                      std::string_view table, std::uint64_t fc_plc,
                                                      std::uint64_t lcb_plc) {
    if (lcb_plc < 4 || fc_plc > table.size() || lcb_plc > table.size() - fc_plc) return {};
    std::string_view plc = table.substr(fc_plc, lcb_plc);
    std::uint64_t n = (plc.size() - 4) / 8;
    if (n == 0) return {};
    std::vector<std::uint32_t> pages;
    pages.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) pages.push_back(u32(plc, 4 * (n + 1) + 4 * i) & 0x3FFFFF);
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());

    std::string data;
    bool data_read = false;
    SprmWalk walk;
    std::vector<std::uint32_t> ends;
    for (std::uint32_t pn : pages) {
        std::uint64_t at = std::uint64_t(pn) * k_fkp_size;
        if (at + k_fkp_size > stream.size()) return {};
        std::string_view page = stream.substr(at, k_fkp_size);
        unsigned crun = static_cast<unsigned char>(page[k_fkp_size - 1]);
        if ((crun + 1) * 4 + crun * 13 > k_fkp_size - 1) return {};
        for (unsigned i = 0; i < crun; ++i) {
            unsigned b_offset = static_cast<unsigned char>(page[4 * (crun + 1) + 13 * i]);
            if (b_offset == 0) continue;
            std::size_t p = 2 * std::size_t(b_offset);
            if (p >= k_fkp_size - 1) return {};
            std::size_t start = 0, len = 0;
            if (unsigned cb = static_cast<unsigned char>(page[p]); cb != 0) {
                start = p + 1;
                len = 2 * std::size_t(cb) - 1;
            } else {
                start = p + 2;
                len = 2 * std::size_t(static_cast<unsigned char>(page[p + 1]));
            }
            if (len < 2 || start + len > k_fkp_size - 1) return {};
            std::string_view grpprl = page.substr(start + 2, len - 2);  // after the style index
            if (!data_read && grpprl.find("\x46\x66") != std::string_view::npos) {
                // A huge PAPX may lie in the Data stream; read it once, only when needed.
                data_read = true;
                static constexpr std::string_view k_data[] = {"Data"};
                if (auto d = cfb::parse_cfb(file, "doc", k_data); d && *d) data = std::move(**d);
                walk.data = data;
            }
            if (walk.has_ttp(grpprl)) ends.push_back(u32(page, 4 * (i + 1)));
            if (walk.damaged) return {};
        }
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    return ends;
}

// The HTML step over the document's characters, fed block by block as they are decoded, so the
// text is never held whole next to its HTML.
class WordHtml {
  public:
    explicit WordHtml(std::uint64_t limit) : w_(limit) {}

    // `rows`, when given: the offsets in `t` (ascending) of the 0x07 marks that end a table row;
    // without them the after-cell rule decides.
    void feed(std::string_view t, const std::vector<std::uint64_t>* rows);
    bool over() const { return w_.over_limit(); }
    Result<std::string> finish() && { return std::move(w_).finish("doc"); }

  private:
    LegacyHtmlWriter w_;
    std::vector<bool> fields_;   // per open field: its separator was seen
    std::uint64_t in_code_ = 0;  // open fields still in their code
    bool after_cell_ = false;
};

void WordHtml::feed(std::string_view t, const std::vector<std::uint64_t>* rows) {
    std::size_t next_row = 0;
    const RunStyle plain;
    std::size_t i = 0;
    while (i < t.size() && !w_.over_limit()) {
        unsigned char c = t[i];
        if (c >= 0x20) {
            std::size_t j = i + 1;
            while (j < t.size() && static_cast<unsigned char>(t[j]) >= 0x20) ++j;
            if (in_code_ == 0) {
                w_.push_text(t.substr(i, j - i), plain);
                after_cell_ = false;
            }
            i = j;
            continue;
        }
        const std::size_t at = i++;
        switch (c) {
            case 0x13:
                fields_.push_back(false);
                ++in_code_;
                continue;
            case 0x14:
                if (!fields_.empty() && !fields_.back()) {
                    fields_.back() = true;
                    --in_code_;
                }
                continue;
            case 0x15:
                if (!fields_.empty()) {
                    if (!fields_.back()) --in_code_;
                    fields_.pop_back();
                }
                continue;
            default:
                break;
        }
        if (in_code_ > 0) continue;
        switch (c) {
            case 0x07: {
                bool row_end = false;
                if (rows) {
                    while (next_row < rows->size() && (*rows)[next_row] < at) ++next_row;
                    row_end = next_row < rows->size() && (*rows)[next_row] == at;
                } else {
                    row_end = after_cell_ && w_.paragraph_empty() && w_.cell_empty();
                }
                if (row_end) {
                    w_.end_row();
                    after_cell_ = false;
                } else {
                    w_.end_cell();
                    after_cell_ = true;
                }
                break;
            }
            case 0x0D:
            case 0x0C:
                w_.set_in_cell(w_.row_has_cells());
                w_.end_paragraph(ParaKind::plain);
                w_.set_in_cell(false);
                after_cell_ = false;
                break;
            case 0x09:
                w_.push_char(U'\t', plain);
                break;
            case 0x0B:
                w_.push_markup("<br>");
                break;
            case 0x1E:
                w_.push_char(U'\u2011', plain);
                break;
            default:
                break;
        }
    }
}

// Decodes the characters of pieces (at file offsets already checked to lie inside the stream)
// in blocks of k_block characters and hands each block to the HTML step, with the row-end marks
// it holds. In counting mode nothing is decoded: it only tells whether the row-end flags of the
// paragraph properties fit any cell mark of the text.
class TextBuilder {
  public:
    TextBuilder(WordHtml* html, const std::vector<std::uint32_t>* ttp) : html_(html), ttp_(ttp) {}

    // False once the walk should stop: the output passed its limit, or counting has its answer.
    bool append(std::string_view stream, std::uint64_t fc, std::uint64_t count, bool compressed) {
        while (count > 0) {
            std::uint64_t take = std::min(count, k_block);
            if (!html_) {
                if (count_marks(stream, fc, take, compressed)) return false;
            } else {
                if (compressed)
                    append_8bit(stream, fc, take);
                else
                    append_16bit(stream, fc, take);
                if (!flush()) return false;
            }
            fc += compressed ? take : 2 * take;
            count -= take;
        }
        return true;
    }
    bool append_cr() {
        if (html_) block_ += '\r';
        return true;
    }
    // Hands over what is left; false past the limit.
    bool flush() {
        if (!html_) return true;
        html_->feed(block_, ttp_ ? &rows_ : nullptr);
        block_.clear();
        rows_.clear();
        return !html_->over();
    }

    bool row_flags_fit = false;  // counting: a cell mark carries a row-end flag

  private:
    bool is_row_end(std::uint64_t fc_after) const {
        return ttp_ && std::binary_search(ttp_->begin(), ttp_->end(), fc_after);
    }

    bool count_marks(std::string_view s, std::uint64_t fc, std::uint64_t n, bool compressed) {
        const auto* b = reinterpret_cast<const unsigned char*>(s.data()) + fc;
        for (std::uint64_t i = 0; i < n; ++i) {
            const bool mark = compressed ? b[i] == 0x07 : util::load_le16(b + 2 * i) == 0x07;
            if (mark && is_row_end(compressed ? fc + i + 1 : fc + 2 * i + 2)) {
                row_flags_fit = true;
                return true;
            }
        }
        return false;
    }

    void mark(std::uint64_t fc_after) {
        if (is_row_end(fc_after)) rows_.push_back(block_.size());
    }

    void append_8bit(std::string_view s, std::uint64_t fc, std::uint64_t n) {
        const auto* b = reinterpret_cast<const unsigned char*>(s.data()) + fc;
        std::string& t = block_;
        for (std::uint64_t i = 0; i < n; ++i) {
            unsigned char c = b[i];
            if (c < 0x80) {
                if (c == 0x07) mark(fc + i + 1);
                t += char(c);
            } else {
                util::append_utf8(t, windows_1252_char(c));
            }
        }
    }

    void append_16bit(std::string_view s, std::uint64_t fc, std::uint64_t n) {
        const auto* b = reinterpret_cast<const unsigned char*>(s.data()) + fc;
        std::string& t = block_;
        for (std::uint64_t i = 0; i < n; ++i) {
            char32_t u = util::load_le16(b + 2 * i);
            if (u < 0x80) {
                if (u == 0x07) mark(fc + 2 * i + 2);
                t += char(u);
                continue;
            }
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
                char32_t lo = util::load_le16(b + 2 * i + 2);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    util::append_utf8(t, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                    ++i;
                    continue;
                }
            }
            if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
            util::append_utf8(t, u);
        }
    }

    WordHtml* html_;
    const std::vector<std::uint32_t>* ttp_;
    std::string block_;
    std::vector<std::uint64_t> rows_;  // offsets in block_ of the row-end marks
};

}  // namespace

namespace {

// The HTML of a Word 97 or later document (nFib 193 or more). `stream` is the WordDocument
// stream of the compound file `file`; `flags` the FIB's flag word.
Result<std::string> word_html(std::string_view file, std::string_view stream, std::uint16_t flags,
                              std::uint64_t limit) {
    const std::string truncated = "doc: corrupt file (truncated FIB)";
    if (stream.size() < 34) return fail(truncated);
    const std::uint64_t csw = u16(stream, 32);
    if (stream.size() < 36 + 2 * csw) return fail(truncated);
    const std::uint64_t cslw = u16(stream, 34 + 2 * csw);
    if (stream.size() < 310 + 2 * csw + 4 * cslw) return fail(truncated);
    const std::uint64_t lw = 36 + 2 * csw;
    const std::uint64_t fc_lcb = lw + 4 * cslw + 2;

    // Story lengths: main text, footnotes, headers, (reserved), comments, endnotes, text boxes,
    // header text boxes.
    std::uint64_t total = 0;
    std::vector<std::uint64_t> bounds;
    for (std::uint64_t k : {3, 4, 5, 6, 7, 8, 9, 10}) {
        std::uint64_t v = 0;
        if (cslw > k && lw + 4 * k + 4 <= stream.size()) v = u32(stream, lw + 4 * k);
        if (v == 0) continue;
        total += v;
        bounds.push_back(total);
    }

    auto table = cfb::read_cfb_stream(file, flags & k_f_which_tbl_stm ? "1Table" : "0Table");
    if (!table) return fail("doc: " + table.error());
    const std::string_view tbl = *table;

    const std::uint64_t fc_clx = u32(stream, fc_lcb + 33 * 8);
    const std::uint64_t lcb_clx = u32(stream, fc_lcb + 33 * 8 + 4);
    if (fc_clx + lcb_clx > tbl.size())
        return fail("doc: corrupt file (piece table outside the table stream)");
    const std::string_view clx = tbl.substr(fc_clx, lcb_clx);

    std::string_view plc;
    for (std::size_t i = 0;;) {
        if (i >= clx.size()) return fail("doc: corrupt piece table (no Pcdt)");
        unsigned char type = clx[i];
        if (type == 0x01) {
            if (clx.size() - i < 3) return fail("doc: corrupt piece table");
            i += 3 + u16(clx, i + 1);
            continue;
        }
        if (type != 0x02) return fail("doc: corrupt piece table (no Pcdt)");
        if (clx.size() - i < 5) return fail("doc: corrupt piece table");
        std::uint64_t lcb = u32(clx, i + 1);
        if (lcb > clx.size() - i - 5) return fail("doc: corrupt piece table (truncated)");
        if (lcb < 4) return fail("doc: corrupt piece table (empty)");
        plc = clx.substr(i + 5, lcb);
        break;
    }
    const std::uint64_t n = (plc.size() - 4) / 12;

    const auto ttp = row_end_fcs(file, stream, tbl, u32(stream, fc_lcb + 13 * 8),
                                 u32(stream, fc_lcb + 13 * 8 + 4));

    // Pieces are laid end to end from position 0. A piece that runs across a story boundary is
    // read on past it (files written in one piece hold the main text, notes and comments
    // together); each story still ends its paragraph.
    const auto walk = [&](TextBuilder& b) -> Result<void> {
        std::uint64_t pos = 0;
        std::size_t next_bound = 0;
        for (std::uint64_t i = 0; i < n && pos < total; ++i) {
            const std::uint64_t cp0 = u32(plc, 4 * i);
            const std::uint64_t cp1 = u32(plc, 4 * i + 4);
            if (cp0 >= cp1 || cp0 >= total) continue;
            const std::uint32_t fcv = u32(plc, 4 * (n + 1) + 8 * i + 2);
            const bool compressed = fcv & 0x40000000u;
            const std::uint64_t fc = fcv & 0x3FFFFFFFu;
            std::uint64_t left = std::min(cp1, total) - cp0;
            std::uint64_t done = 0;  // characters of this piece read so far
            while (left > 0 && pos < total) {
                while (next_bound < bounds.size() && bounds[next_bound] <= pos) ++next_bound;
                const std::uint64_t to_bound =
                    next_bound < bounds.size() ? bounds[next_bound] - pos : total - pos;
                const std::uint64_t count = std::min({left, to_bound, total - pos});
                const std::uint64_t start = compressed ? fc / 2 + done : fc + 2 * done;
                const std::uint64_t bytes = compressed ? count : 2 * count;
                if (start > stream.size() || bytes > stream.size() - start)
                    return fail("doc: corrupt file (piece outside the WordDocument stream)");
                if (!b.append(stream, start, count, compressed)) return {};
                pos += count;
                done += count;
                left -= count;
                if (pos < total && std::binary_search(bounds.begin(), bounds.end(), pos))
                    b.append_cr();
            }
        }
        return {};
    };

    // Row-end flags that match none of the cell marks mean the properties do not describe this
    // text; the after-cell rule is then the better guess. A first pass over the raw pieces tells.
    bool use_rows = false;
    if (ttp) {
        TextBuilder counter(nullptr, &*ttp);
        if (auto r = walk(counter); !r) return fail(std::move(r.error()));
        use_rows = counter.row_flags_fit;
    }
    WordHtml html(limit);
    TextBuilder b(&html, use_rows ? &*ttp : nullptr);
    if (auto r = walk(b); !r) return fail(std::move(r.error()));
    b.flush();
    return std::move(html).finish();
}

}  // namespace

Result<std::string> word_text_to_html(const WordText& wt, std::uint64_t limit) {
    WordHtml html(limit);
    html.feed(wt.text, wt.row_ends ? &*wt.row_ends : nullptr);
    return std::move(html).finish();
}

Result<std::string> convert_word(std::string_view file, std::uint64_t limit) {
    auto stream = cfb::read_cfb_stream(file, "WordDocument");
    if (!stream) return fail("doc: " + stream.error());
    const std::string_view s = *stream;
    if (s.size() < 2 || u16(s, 0) != k_word_ident)
        return fail("doc: not a Word 97-2003 document (bad FIB signature)");
    if (s.size() < 12) return fail("doc: corrupt file (truncated FIB)");
    const std::uint16_t flags = u16(s, 10);
    if (flags & k_f_encrypted) return fail("doc: file is password-protected");

    if (u16(s, 2) >= 193) return word_html(file, s, flags, limit);
    if (s.size() < 32) return fail("doc: corrupt file (truncated FIB)");
    const std::uint64_t fc_min = u32(s, 24);
    const std::uint64_t fc_end = std::max<std::uint64_t>(fc_min, u32(s, 28));
    if (fc_end > s.size()) return fail("doc: corrupt file (text outside the stream)");
    WordHtml html(limit);
    TextBuilder b(&html, nullptr);
    if (b.append(s, fc_min, fc_end - fc_min, true)) b.flush();
    return std::move(html).finish();
}

}  // namespace kiv::legacy
