#include "legacy/rtf.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "legacy/codepage.h"

namespace kiv::legacy {
namespace {

constexpr std::size_t k_max_groups = 512;
// Font table entries kept; a table of more fonts than this is hostile, its later fonts read as
// the document's code page.
constexpr std::size_t k_max_fonts = 65536;

constexpr std::array<char16_t, 32> k_c1 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

enum class Op : std::uint8_t {
    none,
    bin,
    destination,
    par,
    line,
    tab,
    cell,
    row,
    nestcell,
    nestrow,
    nesttableprops,
    itap,
    intbl,
    pard,
    plain,
    bold,
    italic,
    underline,
    ulnone,
    uc,
    u,
    emdash,
    endash,
    bullet,
    lquote,
    rquote,
    ldblquote,
    rdblquote,
    font,
    deff,
    fcharset,
    cpg,
    ansicpg,
    ansi,
    mac,
    pc,
    pca,
};

// Groups whose text is not shown. {\nonesttables} is what a reader without nested tables shows
// in their place.
bool is_destination(std::string_view n) {
    static constexpr std::string_view k_names[] = {
        "fonttbl",     "colortbl",     "stylesheet", "info",
        "pict",        "header",       "headerl",    "headerr",
        "headerf",     "footer",       "footerl",    "footerr",
        "footerf",     "footnote",     "annotation", "fldinst",
        "objdata",     "objclass",     "themedata",  "colorschememapping",
        "datastore",   "latentstyles", "listtable",  "listoverridetable",
        "rsidtbl",     "xmlnstbl",     "generator",  "filetbl",
        "revtbl",      "pgdsctbl",     "template",   "bkmkstart",
        "bkmkend",     "xe",           "tc",         "txe",
        "nonesttables"};
    for (std::string_view d : k_names)
        if (d == n) return true;
    return false;
}

Op classify(std::string_view n) {
    switch (n.size()) {
        case 1:
            if (n == "b") return Op::bold;
            if (n == "i") return Op::italic;
            if (n == "u") return Op::u;
            if (n == "f") return Op::font;
            break;
        case 2:
            if (n == "ul") return Op::underline;
            if (n == "uc") return Op::uc;
            if (n == "xe" || n == "tc") return Op::destination;
            if (n == "pc") return Op::pc;
            break;
        case 3:
            if (n == "par") return Op::par;
            if (n == "bin") return Op::bin;
            if (n == "tab") return Op::tab;
            if (n == "row") return Op::row;
            if (n == "txe") return Op::destination;
            if (n == "cpg") return Op::cpg;
            if (n == "mac") return Op::mac;
            if (n == "pca") return Op::pca;
            break;
        case 4:
            if (n == "pard") return Op::pard;
            if (n == "cell") return Op::cell;
            if (n == "line") return Op::line;
            if (n == "sect" || n == "page") return Op::par;
            if (n == "deff") return Op::deff;
            if (n == "ansi") return Op::ansi;
            if (n == "itap") return Op::itap;
            break;
        case 5:
            if (n == "intbl") return Op::intbl;
            if (n == "plain") return Op::plain;
            break;
        case 6:
            if (n == "ulnone") return Op::ulnone;
            if (n == "emdash") return Op::emdash;
            if (n == "endash") return Op::endash;
            if (n == "bullet") return Op::bullet;
            if (n == "lquote") return Op::lquote;
            if (n == "rquote") return Op::rquote;
            break;
        case 7:
            if (n == "ansicpg") return Op::ansicpg;
            if (n == "nestrow") return Op::nestrow;
            break;
        case 8:
            if (n == "fcharset") return Op::fcharset;
            if (n == "nestcell") return Op::nestcell;
            break;
        case 9:
            if (n == "ldblquote") return Op::ldblquote;
            if (n == "rdblquote") return Op::rdblquote;
            break;
        case 14:
            if (n == "nesttableprops") return Op::nesttableprops;
            break;
        default:
            break;
    }
    return is_destination(n) ? Op::destination : Op::none;
}

bool is_letter(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct Saved {
    std::uint8_t uc;
    RunStyle style;
    bool skip;
    std::int64_t font;
};

class RtfReader {
  public:
    RtfReader(std::string_view in, std::uint64_t limit) : in_(in), w_(limit) {}

    Result<std::string> run() {
        const std::size_t n = in_.size();
        std::size_t i = 0;
        while (i < n && !w_.over_limit()) {
            unsigned char c = in_[i];
            switch (c) {
                case '{':
                    if (stack_.size() < k_max_groups)
                        stack_.push_back({uc_, style_, skip_, font_});
                    else
                        ++beyond_;
                    fallback_ = 0;
                    lead_.reset();
                    ++i;
                    break;
                case '}':
                    if (beyond_ > 0) {
                        --beyond_;
                    } else if (!stack_.empty()) {
                        uc_ = stack_.back().uc;
                        style_ = stack_.back().style;
                        skip_ = stack_.back().skip;
                        font_ = stack_.back().font;
                        stack_.pop_back();
                        if (fonttbl_ && stack_.size() < *fonttbl_) fonttbl_.reset();
                    }
                    fallback_ = 0;
                    lead_.reset();
                    ++i;
                    break;
                case '\r':
                case '\n':
                    ++i;
                    break;
                case '\\':
                    i = control(i + 1);
                    break;
                default:
                    i = text(i);
                    break;
            }
        }
        return std::move(w_).finish("rtf");
    }

  private:
    // The emission rule for one character.
    void emit(char32_t c) {
        lead_.reset();
        if (skip_) return;
        if (fallback_ > 0) {
            --fallback_;
            return;
        }
        put(c);
    }

    // Writes one character into the table level of its paragraph.
    void put(char32_t c) {
        place(paragraph_depth());
        w_.push_char(c, style_);
    }

    // The table depth of the paragraph: \itap, 1 for a plain \intbl; 0 outside tables.
    std::size_t paragraph_depth() const {
        return w_.in_cell() ? std::max<std::size_t>(itap_, 1) : 0;
    }
    // Moves the writer to the table at `depth` (nothing outside tables).
    void place(std::size_t depth) {
        if (depth > 0) w_.set_table_depth(depth);
    }

    // The code page of the text now: the current font's, else the default font's, else the
    // document's.
    const CodePage* code_page() {
        std::uint32_t number = ansi_cp_;
        const std::int64_t f = font_ >= 0 ? font_ : deff_;
        if (auto it = fonts_.find(f); it != fonts_.end()) number = it->second;
        if (number != page_number_) {
            page_number_ = number;
            page_ = CodePage::get(number);
        }
        return page_;
    }

    // One byte of text from 0x80 up (or a trail byte), by the emission rule: a fallback byte
    // after a Unicode escape is dropped before it could pair with another.
    void byte(unsigned char b) {
        if (skip_) return;
        if (fallback_ > 0) {
            --fallback_;
            lead_.reset();
            return;
        }
        const CodePage* page = code_page();
        char32_t c;
        if (lead_) {
            c = page ? page->pair(*lead_, b) : U'\uFFFD';
            lead_.reset();
        } else if (page && page->is_lead(b)) {
            lead_ = b;
            return;
        } else {
            c = page ? page->single(b) : windows_1252_char(b);
        }
        put(c);
    }

    // The code page that raw bytes are read in: inside the font table, the one of the font being
    // described (its name is written in it); elsewhere the text's.
    const CodePage* raw_page() {
        if (fonttbl_ && defining_)
            if (auto it = fonts_.find(*defining_); it != fonts_.end())
                return CodePage::get(it->second);
        return code_page();
    }

    // A raw (unescaped) byte from 0x80 up at i: in a double-byte code page a lead byte takes the
    // next byte as its trail before anything reads it as RTF, so a trail byte '\', '{' or '}'
    // is half of the character. Returns where the input goes on.
    std::size_t raw_byte(std::size_t i) {
        const auto b = static_cast<unsigned char>(in_[i]);
        if (!lead_ && i + 1 < in_.size()) {
            const auto t = static_cast<unsigned char>(in_[i + 1]);
            const CodePage* page = raw_page();
            if (page && page->is_lead(b) && t >= 0x40 && t != 0x7F) {
                if (skip_) return i + 2;
                if (fallback_ > 0) {
                    // A fallback character is dropped whole.
                    fallback_ = fallback_ > 2 ? std::uint8_t(fallback_ - 2) : 0;
                    return i + 2;
                }
                put(page->pair(b, t));
                return i + 2;
            }
        }
        byte(b);
        return i + 1;
    }

    // A stretch of plain text from `i`: ASCII bytes go to the writer in one piece.
    std::size_t text(std::size_t i) {
        const std::size_t n = in_.size();
        std::size_t j = i;
        while (j < n) {
            unsigned char c = in_[j];
            if (c == '{' || c == '}' || c == '\\' || c == '\r' || c == '\n' || c >= 0x80) break;
            ++j;
        }
        if (j == i && static_cast<unsigned char>(in_[i]) >= 0x80) return raw_byte(i);
        if (j == i || (lead_ && !skip_)) {
            // The trail byte of a double-byte character whose lead was escaped (it may be an
            // ASCII letter or digit).
            byte(static_cast<unsigned char>(in_[i]));
            return i + 1;
        }
        if (skip_) return j;
        std::size_t from = i;
        if (fallback_ > 0) {
            std::size_t drop = std::min<std::size_t>(fallback_, j - i);
            fallback_ = static_cast<std::uint8_t>(fallback_ - drop);
            from += drop;
        }
        if (from < j) {
            place(paragraph_depth());
            w_.push_text(in_.substr(from, j - from), style_);
        }
        return j;
    }

    // After a backslash at i - 1.
    std::size_t control(std::size_t i) {
        const std::size_t n = in_.size();
        if (i >= n) return i;
        unsigned char c = in_[i];
        if (!is_letter(c)) return symbol(i);

        std::size_t start = i;
        while (i < n && i - start < 32 && is_letter(static_cast<unsigned char>(in_[i]))) ++i;
        std::string_view name = in_.substr(start, i - start);
        bool has_param = false;
        std::int64_t param = 0;
        {
            std::size_t j = i;
            bool neg = false;
            if (j < n && in_[j] == '-') {
                neg = true;
                ++j;
            }
            std::size_t digits = 0;
            std::int64_t v = 0;
            while (j < n && digits < 10 && is_digit(static_cast<unsigned char>(in_[j]))) {
                v = v * 10 + (in_[j] - '0');
                ++j;
                ++digits;
            }
            if (digits > 0) {
                has_param = true;
                param = neg ? -v : v;
                i = j;
            }
        }
        if (i < n && in_[i] == ' ') ++i;

        Op op = classify(name);
        if (op == Op::bin) {
            std::uint64_t skip = has_param && param > 0 ? static_cast<std::uint64_t>(param) : 0;
            return skip >= n - i ? n : i + skip;
        }
        if (op != Op::u) pending_high_.reset();
        lead_.reset();
        if (fonttbl_ && stack_.size() >= *fonttbl_) {
            font_table(op, has_param ? std::optional(param) : std::nullopt);
            return i;
        }
        // A nested row's properties come in a group that older readers skip ({\*\nesttableprops
        // ... \nestrow}), but its \nestrow ends the row.
        if (op == Op::nesttableprops && !stack_.empty() && !stack_.back().skip) skip_ = false;
        if (skip_) return i;
        switch (op) {
            case Op::none:
            case Op::bin:
                break;
            case Op::destination:
                skip_ = true;
                if (name == "fonttbl") fonttbl_ = stack_.size();
                break;
            case Op::font:
                font_ = has_param ? param : 0;
                break;
            case Op::deff:
                deff_ = has_param ? param : 0;
                break;
            case Op::ansicpg:
                if (has_param && param > 0 && param < 65536) ansi_cp_ = std::uint32_t(param);
                break;
            case Op::ansi:
                ansi_cp_ = 1252;
                break;
            case Op::mac:
                ansi_cp_ = 10000;
                break;
            case Op::pc:
                ansi_cp_ = 437;
                break;
            case Op::pca:
                ansi_cp_ = 850;
                break;
            case Op::fcharset:
            case Op::cpg:
                break;
            case Op::par:
                place(paragraph_depth());
                w_.end_paragraph(ParaKind::plain);
                break;
            case Op::line:
                place(paragraph_depth());
                w_.push_markup("<br>");
                break;
            case Op::tab:
                emit(U'\t');
                break;
            // A cell or row of the body's table, or of one nested \itap deep (at least 2 for the
            // nested marks).
            case Op::cell:
                w_.set_table_depth(std::max<std::size_t>(paragraph_depth(), 1));
                w_.end_cell();
                break;
            case Op::row:
                w_.set_table_depth(std::max<std::size_t>(paragraph_depth(), 1));
                w_.end_row();
                break;
            case Op::nestcell:
                w_.set_in_cell(true);
                w_.set_table_depth(std::max<std::size_t>(itap_, 2));
                w_.end_cell();
                break;
            case Op::nestrow:
                w_.set_in_cell(true);
                w_.set_table_depth(std::max<std::size_t>(itap_, 2));
                w_.end_row();
                break;
            case Op::nesttableprops:
                break;
            case Op::itap:
                itap_ = has_param && param > 0 ? std::size_t(std::min<std::int64_t>(
                                                     param, LegacyHtmlWriter::k_max_table_depth))
                                               : 0;
                break;
            case Op::intbl:
                w_.set_in_cell(true);
                break;
            case Op::pard:
                w_.set_in_cell(false);
                itap_ = 0;
                break;
            case Op::plain:
                style_ = RunStyle{};
                font_ = -1;
                break;
            case Op::bold:
                style_.bold = !has_param || param != 0;
                break;
            case Op::italic:
                style_.italic = !has_param || param != 0;
                break;
            case Op::underline:
                style_.underline = !has_param || param != 0;
                break;
            case Op::ulnone:
                style_.underline = false;
                break;
            case Op::uc:
                uc_ = !has_param   ? 1
                      : param < 0  ? 0
                      : param > 16 ? 16
                                   : static_cast<std::uint8_t>(param);
                break;
            case Op::u:
                unicode(has_param ? param : 0);
                break;
            case Op::emdash:
                emit(U'\u2014');
                break;
            case Op::endash:
                emit(U'\u2013');
                break;
            case Op::bullet:
                emit(U'\u2022');
                break;
            case Op::lquote:
                emit(U'\u2018');
                break;
            case Op::rquote:
                emit(U'\u2019');
                break;
            case Op::ldblquote:
                emit(U'\u201C');
                break;
            case Op::rdblquote:
                emit(U'\u201D');
                break;
        }
        return i;
    }

    // A control word inside the font table: \fN starts a font, \fcharsetN and \cpgN give its
    // code page. Everything else there is skipped.
    void font_table(Op op, std::optional<std::int64_t> param) {
        if (op == Op::font) {
            defining_ = param.value_or(0);
            return;
        }
        if ((op != Op::fcharset && op != Op::cpg) || !param || !defining_) return;
        const std::uint32_t number =
            op == Op::fcharset ? CodePage::for_charset(*param)
                               : (*param > 0 && *param < 65536 ? std::uint32_t(*param) : 0);
        if (number == 0) return;
        if (fonts_.size() < k_max_fonts || fonts_.contains(*defining_)) fonts_[*defining_] = number;
    }

    void unicode(std::int64_t param) {
        fallback_ = uc_;
        auto unit = static_cast<std::uint32_t>(((param % 65536) + 65536) % 65536);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            pending_high_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (pending_high_) put(0x10000 + ((*pending_high_ - 0xD800) << 10) + (unit - 0xDC00));
        } else {
            put(unit);
        }
        pending_high_.reset();
    }

    // A control symbol: the byte at i follows a backslash and is not a letter.
    std::size_t symbol(std::size_t i) {
        const std::size_t n = in_.size();
        unsigned char c = in_[i];
        switch (c) {
            case '\'': {
                if (n - i < 3) return i + 1;
                int hi = hex_value(static_cast<unsigned char>(in_[i + 1]));
                int lo = hex_value(static_cast<unsigned char>(in_[i + 2]));
                if (hi < 0 || lo < 0) return i + 1;
                byte(static_cast<unsigned char>(hi * 16 + lo));
                return i + 3;
            }
            case '*':
                skip_ = true;
                break;
            case '\r':
            case '\n':
                if (!skip_) {
                    place(paragraph_depth());
                    w_.end_paragraph(ParaKind::plain);
                }
                break;
            case '\\':
            case '{':
            case '}':
                // Also the trail byte of a double-byte character, escaped as RTF asks.
                if (lead_ && !skip_)
                    byte(c);
                else
                    emit(c);
                break;
            case '~':
                emit(U'\u00A0');
                break;
            case '_':
                emit(U'\u2011');
                break;
            default:
                break;
        }
        return i + 1;
    }

    std::string_view in_;
    LegacyHtmlWriter w_;
    RunStyle style_;
    bool skip_ = false;
    std::uint8_t uc_ = 1;
    std::uint8_t fallback_ = 0;
    std::optional<std::uint32_t> pending_high_;
    std::vector<Saved> stack_;
    std::uint64_t beyond_ = 0;
    // Code pages: the document's (\ansicpg), each font's (\fcharset, \cpg), the fonts in force.
    std::uint32_t ansi_cp_ = 1252;
    std::int64_t deff_ = -1;
    std::int64_t font_ = -1;
    std::unordered_map<std::int64_t, std::uint32_t> fonts_;
    std::optional<std::size_t> fonttbl_;    // group depth of the font table being read
    std::optional<std::int64_t> defining_;  // the font the table is describing
    std::uint32_t page_number_ = 0;
    const CodePage* page_ = nullptr;
    std::optional<unsigned char> lead_;  // a double-byte character's first byte
    std::size_t itap_ = 0;               // the paragraph's table depth (\itap), 0 when not given
};

}  // namespace

char32_t windows_1252_char(unsigned char b) {
    return b >= 0x80 && b <= 0x9F ? char32_t(k_c1[b - 0x80]) : char32_t(b);
}

Result<std::string> rtf_to_html(std::string_view bytes, std::uint64_t limit) {
    if (bytes.size() < 5 || bytes.substr(0, 5) != "{\\rtf")
        return fail("rtf: not an RTF file (no {\\rtf header)");
    return RtfReader(bytes, limit).run();
}

}  // namespace kiv::legacy
