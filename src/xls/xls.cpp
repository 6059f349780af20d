#include "xls/xls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "cfb/cfb.h"
#include "formats/xml/helpers.h"
#include "numfmt/numfmt.h"
#include "sheet/excel_error.h"
#include "util/bytes.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/path.h"

namespace kiv::xls {

namespace {

using sheet::CellValue;

constexpr std::uint16_t k_bof = 0x0809;
// Substream kinds in a BOF record.
constexpr std::uint16_t k_bof_worksheet = 0x0010;
constexpr std::uint16_t k_bof_macro_sheet = 0x0040;
constexpr std::uint16_t k_eof = 0x000A;
constexpr std::uint16_t k_xf = 0x00E0;
constexpr std::uint16_t k_format = 0x041E;
constexpr std::uint16_t k_sst = 0x00FC;
constexpr std::uint16_t k_continue = 0x003C;
constexpr std::uint16_t k_datemode = 0x0022;
constexpr std::uint16_t k_boundsheet = 0x0085;
constexpr std::uint16_t k_filepass = 0x002F;
constexpr std::uint16_t k_formula = 0x0006;
constexpr std::uint16_t k_string = 0x0207;
constexpr std::uint16_t k_label = 0x0204;
constexpr std::uint16_t k_rstring = 0x00D6;
constexpr std::uint16_t k_labelsst = 0x00FD;
constexpr std::uint16_t k_number = 0x0203;
constexpr std::uint16_t k_rk = 0x027E;
constexpr std::uint16_t k_mulrk = 0x00BD;
constexpr std::uint16_t k_boolerr = 0x0205;
constexpr std::uint16_t k_window2 = 0x023E;
constexpr std::uint16_t k_pane = 0x0041;
constexpr std::uint16_t k_defcolwidth = 0x0055;
constexpr std::uint16_t k_standardwidth = 0x0099;
constexpr std::uint16_t k_colinfo = 0x007D;

// Cell records name their XF with 16 bits, and FORMAT ids are 16 bits too: entries past these
// counts can never be used, so a hostile stream full of them is not kept.
constexpr std::size_t k_max_xfs = 65536;
constexpr std::size_t k_max_formats = 65536;
constexpr std::size_t k_max_sheets = 65536;
constexpr std::uint64_t k_max_frozen = 1000;

// Reads past the end of a record give 0.
std::uint8_t u8(std::string_view b, std::size_t pos) {
    return util::ByteCursor(b).u8_at(pos).value_or(0);
}
std::uint16_t u16(std::string_view b, std::size_t pos) {
    return util::ByteCursor(b).u16le_at(pos).value_or(0);
}
std::uint32_t u32(std::string_view b, std::size_t pos) {
    return util::ByteCursor(b).u32le_at(pos).value_or(0);
}

// Each half on its own, so a value cut after its first four bytes keeps them.
double f64(std::string_view b, std::size_t pos) {
    const std::uint64_t bits = std::uint64_t(u32(b, pos)) | std::uint64_t(u32(b, pos + 4)) << 32;
    return std::bit_cast<double>(bits);
}

struct Record {
    std::uint16_t type;
    std::string_view body;
    std::size_t next;
};

// The record at `pos` when its header and whole body lie inside the stream.
std::optional<Record> record_at(std::string_view stream, std::size_t pos) {
    if (pos > stream.size() || stream.size() - pos < 4) return std::nullopt;
    const std::uint16_t len = u16(stream, pos + 2);
    if (stream.size() - pos - 4 < len) return std::nullopt;
    return Record{u16(stream, pos), stream.substr(pos + 4, len), pos + 4 + len};
}

// 16-bit code units of a BIFF8 string as UTF-8.
std::string utf16_units(std::string_view bytes) {
    return cfb::decode_utf16le(bytes);
}

// A string inside one record body: a character count of `count_width` bytes at `offset`; BIFF8
// then has an option byte (0x01 16-bit characters, 0x08 rich-text run count follows, 0x04
// extended-data size follows). Nothing when it does not lie inside the body.
std::optional<std::string> read_string(std::string_view body, std::size_t offset, int count_width,
                                       bool biff8) {
    if (offset > body.size() || body.size() - offset < std::size_t(count_width))
        return std::nullopt;
    const std::size_t count = count_width == 1 ? u8(body, offset) : u16(body, offset);
    std::size_t p = offset + count_width;
    if (!biff8) {
        if (body.size() - p < count) return std::nullopt;
        return xml::decode_windows_1252(body.substr(p, count));
    }
    if (p >= body.size()) return std::nullopt;
    const std::uint8_t opt = u8(body, p++);
    if (opt & 0x08) p += 2;
    if (opt & 0x04) p += 4;
    const std::size_t bytes = (opt & 0x01) ? 2 * count : count;
    if (p > body.size() || body.size() - p < bytes) return std::nullopt;
    const std::string_view chars = body.substr(p, bytes);
    return (opt & 0x01) ? utf16_units(chars) : xml::decode_windows_1252(chars);
}

void append_units(std::string& out, std::string_view wide) {
    out += utf16_units(wide);
}

struct Globals {
    int version = 8;
    std::vector<std::uint32_t> xf_formats;
    std::vector<std::pair<std::uint32_t, std::string>> custom;
    std::vector<std::string> strings;
    bool date1904 = false;
    std::vector<std::pair<std::string, std::uint32_t>> sheets;  // name, BOF offset
};

Result<Globals> read_globals(std::string_view stream, std::size_t pos, int version) {
    Globals g;
    g.version = version;
    const bool biff8 = version == 8;
    while (auto rec = record_at(stream, pos)) {
        pos = rec->next;
        const std::string_view body = rec->body;
        switch (rec->type) {
            case k_eof:
                return g;
            case k_xf:
                if (g.xf_formats.size() < k_max_xfs)
                    g.xf_formats.push_back(body.size() >= 4 ? u16(body, 2) : 0);
                break;
            case k_format: {
                const std::uint32_t id = body.size() >= 2 ? u16(body, 0) : 0;
                std::optional<std::string> code;
                if (biff8) {
                    if (body.size() > 4) code = read_string(body, 2, 2, true);
                } else {
                    code = read_string(body, 2, 1, false);
                }
                if (code && g.custom.size() < k_max_formats)
                    g.custom.emplace_back(id, std::move(*code));
                break;
            }
            case k_sst: {
                std::vector<std::string_view> pieces{body.size() >= 8 ? body.substr(8)
                                                                      : std::string_view()};
                while (auto next = record_at(stream, pos)) {
                    if (next->type != k_continue) break;
                    pieces.push_back(next->body);
                    pos = next->next;
                }
                std::vector<std::string> more = read_sst(pieces);
                if (g.strings.empty()) {
                    g.strings = std::move(more);
                } else {
                    for (std::string& s : more) {
                        if (g.strings.size() >= k_max_shared_strings) break;
                        g.strings.push_back(std::move(s));
                    }
                }
                break;
            }
            case k_datemode:
                g.date1904 = body.size() >= 2 && u16(body, 0) == 1;
                break;
            case k_boundsheet:
                if (g.sheets.size() < k_max_sheets)
                    g.sheets.emplace_back(read_string(body, 6, 1, biff8).value_or(""),
                                          body.size() >= 4 ? u32(body, 0) : 0);
                break;
            case k_filepass:
                return fail("xls: file is password-protected");
            default:
                break;
        }
    }
    return g;
}

std::uint32_t width_pixels(double characters) {
    const double px = std::round(characters * 7 + 5);
    return std::uint32_t(std::clamp(px, 8.0, 1200.0));
}

struct SheetPass {
    bool biff8 = true;
    std::vector<std::vector<CellValue>> grid;
    std::uint64_t cells = 0;
    sheet::SheetHeader header;
    bool any_width = false;
    bool frozen_flag = false;
    std::uint64_t window2_count = 0;
    std::optional<double> defcolwidth, standardwidth;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_formula;

    Result<void> put(std::uint64_t row, std::uint64_t col, CellValue v) {
        return sheet::store_cell(grid, cells, row, col, std::move(v));
    }

    Result<void> record(const Record& rec) {
        const std::string_view b = rec.body;
        const std::size_t n = b.size();
        switch (rec.type) {
            case k_formula: {
                if (n < 14) break;
                const std::uint16_t row = u16(b, 0), col = u16(b, 2), fmt = u16(b, 4);
                pending_formula.reset();
                if (u8(b, 12) == 0xFF && u8(b, 13) == 0xFF) {
                    switch (u8(b, 6)) {
                        case 0:
                            pending_formula.emplace(row, col);
                            return {};
                        case 1:
                            return put(row, col, bool_text(u8(b, 8) != 0));
                        case 2:
                            return put(row, col,
                                       sheet::Text{std::string(sheet::excel_error_text(u8(b, 8)))});
                        default:
                            return {};
                    }
                }
                return put(row, col, sheet::Number{f64(b, 6), fmt});
            }
            case k_string: {
                if (n < 2) break;
                auto pos = std::exchange(pending_formula, std::nullopt);
                if (!pos) break;
                if (auto s = read_string(b, 0, 2, biff8))
                    return put(pos->first, pos->second, sheet::Text{std::move(*s)});
                break;
            }
            case k_label:
            case k_rstring:
                if (n < 8) break;
                if (auto s = read_string(b, 6, 2, biff8))
                    return put(u16(b, 0), u16(b, 2), sheet::Text{std::move(*s)});
                break;
            case k_labelsst:
                if (n < 10) break;
                return put(u16(b, 0), u16(b, 2), sheet::Shared{u32(b, 6)});
            case k_number:
                if (n < 14) break;
                return put(u16(b, 0), u16(b, 2), sheet::Number{f64(b, 6), u16(b, 4)});
            case k_rk:
                if (n < 10) break;
                return put(u16(b, 0), u16(b, 2), sheet::Number{decode_rk(u32(b, 6)), u16(b, 4)});
            case k_mulrk: {
                if (n < 12) break;
                const std::uint16_t row = u16(b, 0), first = u16(b, 2);
                const std::size_t entries = (n - 6) / 6;
                for (std::size_t k = 0; k < entries; ++k) {
                    const std::size_t at = 4 + 6 * k;
                    auto r = put(row, first + std::uint64_t(k),
                                 sheet::Number{decode_rk(u32(b, at + 2)), u16(b, at)});
                    if (!r) return r;
                }
                break;
            }
            case k_boolerr:
                if (n < 8) break;
                if (u8(b, 7) == 0) return put(u16(b, 0), u16(b, 2), bool_text(u8(b, 6) != 0));
                return put(u16(b, 0), u16(b, 2),
                           sheet::Text{std::string(sheet::excel_error_text(u8(b, 6)))});
            case k_window2:
                if (window2_count == 0) {
                    frozen_flag = n >= 2 && (u16(b, 0) & 0x0008);
                    window2_count = 1;
                } else {
                    ++window2_count;
                }
                break;
            case k_pane:
                if (frozen_flag && window2_count == 1 && n >= 4) {
                    header.frozen_rows = std::min<std::uint64_t>(u16(b, 2), k_max_frozen);
                    header.frozen_columns = std::min<std::uint64_t>(u16(b, 0), k_max_frozen);
                }
                break;
            case k_defcolwidth:
                if (n >= 2) defcolwidth = u16(b, 0);
                break;
            case k_standardwidth:
                if (n >= 2) standardwidth = u16(b, 0) / 256.0;
                break;
            case k_colinfo: {
                if (n < 6) break;
                const std::uint16_t first = u16(b, 0);
                const std::uint16_t last =
                    std::min<std::uint16_t>(u16(b, 2), sheet::k_max_columns - 1);
                if (first > last) break;
                const std::uint32_t px = width_pixels(u16(b, 4) / 256.0);
                if (header.widths.size() < std::size_t(last) + 1)
                    header.widths.resize(std::size_t(last) + 1, 0);
                std::fill(header.widths.begin() + first, header.widths.begin() + last + 1, px);
                any_width = true;
                break;
            }
            default:
                break;
        }
        return {};
    }

    std::uint32_t default_width() const {
        if (standardwidth) return width_pixels(*standardwidth);
        if (defcolwidth) return width_pixels(*defcolwidth + 0.43);
        return any_width ? 69 : 0;
    }
};

}  // namespace

std::optional<std::string> PieceCursor::read_continued(std::size_t n) {
    std::string out;
    while (out.size() < n) {
        const std::string_view r = rest();
        if (r.empty()) {
            if (!next_piece()) return std::nullopt;
            continue;
        }
        const std::size_t take = std::min(r.size(), n - out.size());
        out.append(r.substr(0, take));
        offset_ += take;
    }
    return out;
}

bool PieceCursor::skip(std::uint64_t n) {
    while (n > 0) {
        const std::string_view r = rest();
        if (r.empty()) {
            if (!next_piece()) return false;
            continue;
        }
        const std::size_t take = std::size_t(std::min<std::uint64_t>(r.size(), n));
        offset_ += take;
        n -= take;
    }
    return true;
}

std::string_view PieceCursor::rest() const {
    if (piece_ >= pieces_.size()) return {};
    const std::string_view p = pieces_[piece_];
    return offset_ >= p.size() ? std::string_view() : p.substr(offset_);
}

bool PieceCursor::next_piece() {
    if (piece_ + 1 >= pieces_.size()) {
        piece_ = pieces_.size();
        offset_ = 0;
        return false;
    }
    ++piece_;
    offset_ = 0;
    return true;
}

std::vector<std::string> read_sst(std::span<const std::string_view> pieces) {
    std::vector<std::string> strings;
    PieceCursor cur(pieces);
    std::uint64_t total = 0;
    while (strings.size() < k_max_shared_strings) {
        auto head = cur.read_continued(3);
        if (!head) break;
        std::size_t remaining = u16(*head, 0);
        const std::uint8_t opt = u8(*head, 2);
        std::uint64_t runs = 0, ext = 0;
        if (opt & 0x08) {
            auto b = cur.read_continued(2);
            if (!b) break;
            runs = u16(*b, 0);
        }
        if (opt & 0x04) {
            auto b = cur.read_continued(4);
            if (!b) break;
            ext = u32(*b, 0);
        }
        bool wide = opt & 0x01;
        std::string text;
        std::string units;  // 16-bit characters not yet decoded, so that a pair split across
                            // CONTINUE records still makes one character
        bool ok = true;
        while (remaining > 0) {
            std::string_view r = cur.rest();
            if (r.empty()) {
                // Characters go on in the next CONTINUE, which starts with its own option byte.
                if (!cur.next_piece() || cur.rest().empty()) {
                    ok = false;
                    break;
                }
                wide = u8(cur.rest(), 0) & 0x01;
                cur.advance(1);
                r = cur.rest();
            }
            const std::size_t width = wide ? 2 : 1;
            const std::size_t fit = std::min(r.size() / width, remaining);
            if (fit == 0) {
                ok = false;
                break;
            }
            if (wide) {
                units.append(r.substr(0, 2 * fit));
            } else {
                append_units(text, units);
                units.clear();
                text += xml::decode_windows_1252(r.substr(0, fit));
            }
            cur.advance(fit * width);
            remaining -= fit;
        }
        if (!ok) break;
        append_units(text, units);
        if (!cur.skip(4 * runs + ext)) break;
        total += text.size();
        strings.push_back(std::move(text));
        if (total > k_max_shared_text) break;
    }
    return strings;
}

double decode_rk(std::uint32_t rk) {
    double v;
    if (rk & 0x02)
        v = double(std::int32_t(rk) >> 2);
    else
        v = std::bit_cast<double>(std::uint64_t(rk & 0xFFFFFFFCu) << 32);
    if (rk & 0x01) v /= 100;
    return v;
}

CellValue bool_text(bool value) {
    return sheet::Text{value ? "TRUE" : "FALSE"};
}

Result<std::unique_ptr<sheet::SheetStore>> read_xls_bytes(std::string_view file,
                                                          std::uint64_t sheet_index) {
    if (!cfb::has_signature(file))
        return fail(
            "xls: not an Excel 97-2003 file (no OLE2 header; it may be HTML or CSV renamed to "
            ".xls)");
    static constexpr std::string_view names[] = {"Workbook", "Book"};
    auto found = cfb::parse_cfb(file, "xls", names);
    if (!found) return fail(found.error());
    if (!*found) return fail("xls: no Workbook stream (not an Excel file?)");
    const std::string stream_bytes = std::move(**found);
    const std::string_view stream = stream_bytes;

    auto first = record_at(stream, 0);
    if (!first) return fail("xls: empty workbook stream");
    const std::uint16_t version = first->body.size() >= 2 ? u16(first->body, 0) : 0;
    if (first->type != k_bof || (version != 0x0500 && version != 0x0600))
        return fail("xls: unsupported Excel version (only Excel 5.0 and later are supported)");
    const int biff = version == 0x0600 ? 8 : 5;

    auto globals = read_globals(stream, first->next, biff);
    if (!globals) return fail(globals.error());
    Globals& g = *globals;
    if (g.sheets.empty()) return fail("xls: workbook has no sheets");
    numfmt::NumFmtTable formats = numfmt::compile_numfmts(g.custom, g.xf_formats, g.date1904);
    const std::size_t chosen =
        std::size_t(std::min<std::uint64_t>(sheet_index, g.sheets.size() - 1));
    const std::uint32_t offset = g.sheets[chosen].second;
    if (offset >= stream.size()) return fail("xls: corrupt file (sheet offset past end of stream)");

    SheetPass pass;
    pass.biff8 = biff == 8;
    int depth = 0;
    bool cells_wanted = true;
    std::size_t pos = offset;
    while (auto rec = record_at(stream, pos)) {
        pos = rec->next;
        if (rec->type == k_bof) {
            // A chart sheet (or any substream that is not a worksheet or macro sheet) holds its
            // chart's cached values as cell records; they are no cells of the sheet.
            if (++depth == 1 && rec->body.size() >= 4) {
                const std::uint16_t kind = u16(rec->body, 2);
                cells_wanted = kind == k_bof_worksheet || kind == k_bof_macro_sheet;
            }
            continue;
        }
        if (rec->type == k_eof) {
            if (depth > 1) {
                --depth;
                continue;
            }
            break;
        }
        if (depth != 1 || !cells_wanted) continue;  // charts and other embedded substreams
        auto r = pass.record(*rec);
        if (!r) return fail(r.error());
    }

    std::vector<std::string> names_list;
    names_list.reserve(g.sheets.size());
    for (auto& s : g.sheets) names_list.push_back(std::move(s.first));
    sheet::SheetHeader header = std::move(pass.header);
    header.default_width = pass.default_width();
    auto store =
        sheet::build_sheet(std::move(names_list), pass.grid, {}, g.strings, std::move(formats));
    sheet::publish_sheet_header(*store, std::move(header), 0);
    return store;
}

Result<std::unique_ptr<sheet::SheetStore>> read_xls_sheet(const std::string& path,
                                                          std::uint64_t sheet) {
    auto c_path = util::to_c_path(path);
    if (!c_path) return fail(fmt::format("xls: stat: {}", c_path.error()));
    struct stat st {};
    if (::stat(c_path->c_str(), &st) != 0) return fail(util::io_error_text("xls: stat", errno));
    if (std::uint64_t(st.st_size) > k_max_file_bytes)
        return fail(fmt::format("xls: file is {} bytes, over the {} byte limit", st.st_size,
                                k_max_file_bytes));
    auto file = util::open_regular(*c_path);
    if (!file) return fail("xls: read: " + file.error());
    const int fd = file->release();
    std::string bytes;
    bytes.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    for (;;) {
        // The file may have grown since the stat: read on, but never past the limit.
        if (got == bytes.size()) {
            if (bytes.size() > k_max_file_bytes) break;
            bytes.resize(std::min<std::size_t>(bytes.size() + (1 << 20), k_max_file_bytes + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(util::io_error_text("xls: read", err));
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    bytes.resize(got);
    if (got > k_max_file_bytes)
        return fail(
            fmt::format("xls: file is {} bytes, over the {} byte limit", got, k_max_file_bytes));
    // An empty file is no renamed HTML or CSV either: say what it is.
    if (got == 0 && S_ISREG(st.st_mode)) return fail("xls: the file is empty (0 bytes)");
    return read_xls_bytes(bytes, sheet);
}

Result<std::shared_ptr<sheet::SheetStore>> load_xls_workbook(const std::string& path,
                                                             std::uint64_t sheet) {
    auto store = read_xls_sheet(path, sheet);
    if (!store) return fail(store.error());
    return std::shared_ptr<sheet::SheetStore>(std::move(*store));
}

}  // namespace kiv::xls
