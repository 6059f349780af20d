/*
 * Reads one worksheet of an Excel binary (.xlsb) workbook from its zip package into a finished
 * SheetStore. RecordReader splits each part into records of a variable-length type and size;
 * read_xlsb_archive walks the workbook part for sheet names, relationship ids and the 1904 flag,
 * then the shared strings, then the styles for number formats and cell format indices, and last
 * the chosen sheet part for cells, column widths, frozen panes and default width. Cell records
 * become values through cell_value and are placed with sheet::store_cell; the grid then goes to
 * build_sheet and the header is published on the store.
 */
#include "xlsb/xlsb.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "cfb/cfb.h"
#include "numfmt/numfmt.h"
#include "ooxml/package.h"
#include "sheet/excel_error.h"
#include "util/bytes.h"

namespace kiv::xlsb {

namespace {

// Record type numbers; 0x01 through 0x0B lie in one run, so is_cell_record can test them as a
// range.
enum : std::uint32_t {
    k_row_hdr = 0x00,
    k_cell_blank = 0x01,
    k_cell_rk = 0x02,
    k_cell_error = 0x03,
    k_cell_bool = 0x04,
    k_cell_real = 0x05,
    k_cell_st = 0x06,
    k_cell_isst = 0x07,
    k_fmla_string = 0x08,
    k_fmla_num = 0x09,
    k_fmla_bool = 0x0A,
    k_fmla_error = 0x0B,
    k_sst_item = 0x13,
    k_fmt = 0x2C,
    k_xf = 0x2F,
    k_col_info = 0x3C,
    k_cell_rstring = 0x3E,
    k_begin_ws_view = 0x89,
    k_begin_sheet_data = 0x91,
    k_end_sheet_data = 0x92,
    k_pane = 0x97,
    k_wb_prop = 0x99,
    k_bundle_sh = 0x9C,
    k_ws_fmt_info = 0x1E5,
    k_begin_cell_xfs = 0x269,
    k_end_cell_xfs = 0x26A,
};

// Callers check a record's length before reading its fields; anything past the end reads as 0.
std::uint32_t u32_at(std::string_view p, std::size_t at) {
    return util::ByteCursor(p).u32le_at(at).value_or(0);
}
std::uint16_t u16_at(std::string_view p, std::size_t at) {
    return util::ByteCursor(p).u16le_at(at).value_or(0);
}
// The eight little-endian bytes are reinterpreted as a binary64; a short payload gives 0.0.
double f64_at(std::string_view p, std::size_t at) {
    return std::bit_cast<double>(util::ByteCursor(p).u64le_at(at).value_or(0));
}

// The value of a cell record, or nothing when it cannot be read (or is blank).
std::optional<sheet::CellValue> cell_value(const Record& r, std::uint32_t style) {
    const std::string_view p = r.payload;
    // Each payload starts with an 8-byte column and style prefix the caller has checked, so every
    // value begins at byte 8 and each case checks only its own end, e.g. RK needs 8 + 4 = 12
    // bytes; a blank cell falls to the default and yields nothing.
    switch (r.type) {
        case k_cell_rk:
            if (p.size() < 12) return std::nullopt;
            return sheet::Number{rk_value(u32_at(p, 8)), style};
        case k_cell_error:
        case k_fmla_error:
            if (p.size() < 9) return std::nullopt;
            return sheet::Text{
                std::string(sheet::excel_error_text(static_cast<std::uint8_t>(p[8])))};
        case k_cell_bool:
        case k_fmla_bool:
            if (p.size() < 9) return std::nullopt;
            // Booleans become the texts "TRUE" and "FALSE", not numbers.
            return sheet::Text{p[8] != 0 ? "TRUE" : "FALSE"};
        case k_cell_real:
        case k_fmla_num:
            if (p.size() < 16) return std::nullopt;
            return sheet::Number{f64_at(p, 8), style};
        case k_cell_st:
        case k_fmla_string:
        case k_cell_rstring: {
            // A rich string has one flag byte before its text, so the text starts at 9; its
            // formatting runs after the text are not read.
            auto s = read_xl_wide_string(p, r.type == k_cell_rstring ? 9 : 8);
            if (!s) return std::nullopt;
            return sheet::Text{std::move(s->first)};
        }
        case k_cell_isst:
            if (p.size() < 12) return std::nullopt;
            // An index into the shared-string table that is later handed to build_sheet.
            return sheet::Shared{u32_at(p, 8)};
        default:
            return std::nullopt;
    }
}

bool is_cell_record(std::uint32_t type) {
    // Blank cells pass this test, but cell_value gives nothing for them, so they store no value.
    return (type >= k_cell_blank && type <= k_fmla_error) || type == k_cell_rstring;
}

double frozen_split(double v) {
    // NaN and infinities give 0; other values are clamped and truncated, e.g. 3.7 becomes 3 and -2
    // becomes 0.
    if (!std::isfinite(v)) return 0;
    return std::trunc(std::clamp(v, 0.0, k_max_frozen));
}

}  // namespace

std::optional<Record> RecordReader::next() {
    std::size_t pos = 0;
    // Any truncated header or body empties rest_, so this call and every later one return nothing.
    if (rest_.empty()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(rest_[i]); };
    std::uint32_t type = byte(pos) & 0x7F;
    // A set high bit on the first byte means a second byte carries bits 7 to 13 of the type, e.g.
    // 0x91 0x01 gives 0x11 | 0x80 = 0x91.
    if (byte(pos++) & 0x80) {
        if (pos >= rest_.size()) return rest_ = {}, std::nullopt;
        type |= static_cast<std::uint32_t>(byte(pos++) & 0x7F) << 7;
    }
    std::uint64_t size = 0;
    // The size is up to four 7-bit groups, low group first; after the fourth byte the loop ends
    // whatever its high bit is.
    for (int i = 0; i < 4; ++i) {
        if (pos >= rest_.size()) return rest_ = {}, std::nullopt;
        const std::uint8_t b = byte(pos++);
        size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) break;
    }
    // Comparing against the bytes left after pos (pos never exceeds the size here) avoids
    // overflowing pos + size.
    if (size > rest_.size() - pos) return rest_ = {}, std::nullopt;
    Record r{type, rest_.substr(pos, size)};
    rest_.remove_prefix(pos + size);
    return r;
}

std::optional<std::pair<std::string, std::size_t>> read_xl_wide_string(std::string_view payload,
                                                                       std::size_t offset) {
    // A 4-byte count of UTF-16 code units is followed by twice that many bytes; the second result
    // is the bytes consumed, so callers can find the next field, e.g. count 3 uses 4 + 6 = 10
    // bytes.
    if (offset > payload.size() || payload.size() - offset < 4) return std::nullopt;
    const std::uint32_t count = u32_at(payload, offset);
    // 0xFFFFFFFF marks an absent string: empty text, with only the count consumed.
    if (count == 0xFFFFFFFFu) return std::pair<std::string, std::size_t>{std::string(), 4};
    const std::uint64_t bytes = 2ull * count;
    if (bytes > payload.size() - offset - 4) return std::nullopt;
    return std::pair<std::string, std::size_t>{
        cfb::decode_utf16le(payload.substr(offset + 4, bytes)), 4 + bytes};
}

// Bit 1 set: the upper 30 bits are a signed integer, kept negative by the arithmetic shift (0xF02
// gives 960, 0xFFFFFFFE gives -1). Otherwise they are the high bits of a binary64. Bit 0 divides
// by 100, so 0xF03 gives 9.6.
double rk_value(std::uint32_t r) {
    double v;
    if (r & 2) {
        v = static_cast<double>(static_cast<std::int32_t>(r) >> 2);
    } else {
        v = std::bit_cast<double>(static_cast<std::uint64_t>(r & 0xFFFFFFFCu) << 32);
    }
    if (r & 1) v /= 100;
    return v;
}

std::uint32_t xlsb_width_px(std::uint32_t width) {
    // Width is in 1/256 of a character: 7 px per character plus 5, rounded, then clamped to
    // 8..1200, e.g. 2560 gives 70 + 5 = 75.
    const double px = std::round(static_cast<double>(width) / 256.0 * 7.0 + 5.0);
    return static_cast<std::uint32_t>(std::clamp(px, 8.0, 1200.0));
}

Result<std::unique_ptr<sheet::SheetStore>> read_xlsb_sheet(const std::string& path,
                                                           std::uint64_t sheet) {
    auto archive = ooxml::open_ooxml_zip(path, "xlsb");
    if (!archive) return fail(archive.error());
    return read_xlsb_archive(*archive, sheet);
}

Result<std::unique_ptr<sheet::SheetStore>> read_xlsb_archive(const zip::Archive& package,
                                                             std::uint64_t sheet) {
    const zip::Archive* archive = &package;
    const ooxml::PackagePart main = ooxml::find_main_part(*archive, "xl/workbook.bin");
    auto workbook = ooxml::read_part(*archive, main.path);
    if (!workbook) return fail(fmt::format("xlsb: {}", workbook.error()));

    std::vector<std::string> names;
    std::vector<std::string> rel_ids;
    bool date1904 = false;
    // BundleSh holds 8 bytes, then the relationship id, then the name; a record that fails either
    // string is skipped, so names and rel_ids stay paired by index.
    for (RecordReader rr(*workbook); auto r = rr.next();) {
        if (r->type == k_bundle_sh) {
            auto id = read_xl_wide_string(r->payload, 8);
            if (!id) continue;
            auto name = read_xl_wide_string(r->payload, 8 + id->second);
            if (!name) continue;
            names.push_back(std::move(name->first));
            rel_ids.push_back(std::move(id->first));
        } else if (r->type == k_wb_prop) {
            // Bit 0 of the flags selects the 1904 date system; the last WbProp record decides.
            date1904 = r->payload.size() >= 4 && (u32_at(r->payload, 0) & 1);
        }
    }
    // The workbook bytes are dropped before the other parts are read.
    workbook = std::string();
    if (names.empty()) return fail("xlsb: workbook has no sheets");
    // A sheet index past the end takes the last sheet.
    const std::size_t chosen = sheet < names.size() ? sheet : names.size() - 1;
    std::string sheet_part;
    if (auto t = ooxml::rel_target_by_id(main, rel_ids[chosen])) {
        sheet_part = *t;
    } else {
        // Without a resolvable relationship, the path sheetN.bin is guessed (N counted from 1)
        // beside the main part, or used as is when resolving fails.
        const std::string guess = fmt::format("worksheets/sheet{}.bin", chosen + 1);
        sheet_part = ooxml::resolve_part_path(main.folder, guess).value_or(guess);
    }

    std::vector<std::string> strings;
    if (auto sst = ooxml::read_part(
            *archive, ooxml::part_by_rel_type(main, "/sharedStrings", "sharedStrings.bin"))) {
        std::uint64_t total = 0;
        for (RecordReader rr(*sst); auto r = rr.next();) {
            if (r->type != k_sst_item) continue;
            // One flag byte precedes the text; an unreadable item is stored empty so the indexes
            // after it keep their place.
            auto s = read_xl_wide_string(r->payload, 1);
            strings.push_back(s ? std::move(s->first) : std::string());
            total += strings.back().size();
            // Reading stops once the text total passes k_max_shared_text or the count reaches
            // k_max_shared_strings.
            if (total > k_max_shared_text || strings.size() >= k_max_shared_strings) break;
        }
    }

    std::vector<std::pair<std::uint32_t, std::string>> custom;
    std::vector<std::uint32_t> cell_formats;
    if (auto styles =
            ooxml::read_part(*archive, ooxml::part_by_rel_type(main, "/styles", "styles.bin"))) {
        // Only XF records inside the cell-XF block are counted, so cell_formats is indexed by the
        // cell's style number.
        bool in_xfs = false;
        for (RecordReader rr(*styles); auto r = rr.next();) {
            if (r->type == k_fmt) {
                if (r->payload.size() < 2) continue;
                if (auto code = read_xl_wide_string(r->payload, 2))
                    custom.emplace_back(u16_at(r->payload, 0), std::move(code->first));
            } else if (r->type == k_begin_cell_xfs) {
                in_xfs = true;
            } else if (r->type == k_end_cell_xfs) {
                in_xfs = false;
            } else if (r->type == k_xf && in_xfs) {
                // A short XF still takes a slot (format 0) so later style numbers do not shift.
                cell_formats.push_back(r->payload.size() < 4 ? 0 : u16_at(r->payload, 2));
            }
        }
    }
    numfmt::NumFmtTable formats =
        numfmt::compile_numfmts(custom, std::move(cell_formats), date1904);

    auto part = ooxml::read_part(*archive, sheet_part);
    if (!part) return fail(fmt::format("xlsb: {}", part.error()));

    std::vector<std::vector<sheet::CellValue>> grid;
    std::uint64_t allocated = 0;
    bool in_data = false;
    std::uint64_t row = 0;
    std::uint64_t views = 0;
    sheet::SheetHeader header;
    std::optional<std::uint32_t> default_width;
    // Column info and panes count only before BeginSheetData, cells only after it; EndSheetData
    // ends the walk, so nothing after it is read.
    for (RecordReader rr(*part); auto r = rr.next();) {
        const std::string_view p = r->payload;
        if (r->type == k_begin_sheet_data) {
            in_data = true;
        } else if (r->type == k_end_sheet_data) {
            break;
        } else if (in_data && r->type == k_row_hdr) {
            // A row header sets the row for the cells that follow; a short one resets it to 0.
            row = p.size() < 4 ? 0 : u32_at(p, 0);
        } else if (in_data && is_cell_record(r->type)) {
            if (p.size() < 8) continue;
            auto v = cell_value(*r, u32_at(p, 4) & 0xFFFFFF);
            if (!v) continue;
            // A store_cell failure, such as the cell limit, fails the whole load.
            if (auto placed = sheet::store_cell(grid, allocated, row, u32_at(p, 0), std::move(*v));
                !placed)
                return fail(placed.error());
        } else if (!in_data && r->type == k_col_info) {
            if (p.size() < 12) continue;
            const std::uint32_t first = u32_at(p, 0);
            // The last column is clamped to k_max_width_column, keeping the resize bounded; a
            // range whose first column is past its last, after clamping, is skipped.
            const std::uint32_t last = std::min<std::uint32_t>(u32_at(p, 4), k_max_width_column);
            if (last < first) continue;
            if (header.widths.size() < last + 1u) header.widths.resize(last + 1u, 0);
            std::fill(header.widths.begin() + first, header.widths.begin() + last + 1,
                      xlsb_width_px(u32_at(p, 8)));
        } else if (r->type == k_begin_ws_view) {
            // Panes are taken only while exactly one view has begun, that is inside the first
            // view.
            ++views;
        } else if (!in_data && r->type == k_pane && views == 1) {
            // Bit 0 of the byte at 28 marks frozen panes; the column split is the double at 0 and
            // the row split the double at 8.
            if (p.size() < 29 || !(static_cast<std::uint8_t>(p[28]) & 1)) continue;
            header.frozen_columns = static_cast<std::uint64_t>(frozen_split(f64_at(p, 0)));
            header.frozen_rows = static_cast<std::uint64_t>(frozen_split(f64_at(p, 8)));
        } else if (r->type == k_ws_fmt_info) {
            // 0xFFFFFFFF means no default width; the last record that sets one wins.
            if (p.size() >= 4 && u32_at(p, 0) != 0xFFFFFFFFu) default_width = u32_at(p, 0);
        }
    }
    // With no WsFmtInfo width, any column info implies a default of 69 px; with neither, the
    // header default is left as it is.
    if (default_width)
        header.default_width = xlsb_width_px(*default_width);
    else if (!header.widths.empty())
        header.default_width = 69;
    part = std::string();

    auto store = sheet::build_sheet(std::move(names), grid, {}, strings, std::move(formats));
    sheet::publish_sheet_header(*store, std::move(header), 0);
    return store;
}

Result<std::shared_ptr<sheet::SheetStore>> load_xlsb_workbook(const std::string& path,
                                                              std::uint64_t sheet) {
    auto store = read_xlsb_sheet(path, sheet);
    if (!store) return fail(store.error());
    // The finished store moves into shared ownership for the workbook opener.
    return std::shared_ptr<sheet::SheetStore>(std::move(*store));
}

}  // namespace kiv::xlsb
