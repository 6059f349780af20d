// Excel binary workbooks (xlsb): an OOXML package whose parts are BIFF12 record streams. One
// sheet is read whole into a finished SheetStore: the sheet list and date system from the
// workbook part, shared strings, number formats from the styles part, then the chosen sheet's
// cells, column widths, default width and frozen pane. Numbers keep their cell format so they
// render like xlsx cells; formula records give their cached values only. Damaged data ends the
// reading of its part quietly (what came before counts); only a missing workbook or sheet part,
// a workbook without sheets and the cell limit fail the load. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sheet/store.h"
#include "util/result.h"
#include "zip/zip.h"

namespace kiv::xlsb {

inline constexpr std::uint64_t k_max_shared_text = 268435456;
// Empty items are a few bytes each in the file but a string each in memory; no sheet can show
// more distinct strings than its cell limit allows.
inline constexpr std::uint64_t k_max_shared_strings = 16777216;
inline constexpr std::uint64_t k_max_width_column = 16383;
inline constexpr double k_max_frozen = 1000;

// One BIFF12 record: its type and a view of its payload.
struct Record {
    std::uint32_t type = 0;
    std::string_view payload;
};

// Walks the records of a part. A header cut short or a payload running past the end ends the
// walk; the records before it count.
class RecordReader {
  public:
    explicit RecordReader(std::string_view part) : rest_(part) {}
    std::optional<Record> next();

  private:
    std::string_view rest_;
};

// The workbook opener's xlsb branch: sheet `sheet` of the package at `path` (the last sheet when
// past the end). Errors: open_ooxml_zip's texts with the label "xlsb", "xlsb: {read error}" for
// the workbook or sheet part, "xlsb: workbook has no sheets", the cell limit of store_cell.
Result<std::unique_ptr<sheet::SheetStore>> read_xlsb_sheet(const std::string& path,
                                                           std::uint64_t sheet);
// The same over a package already open.
Result<std::unique_ptr<sheet::SheetStore>> read_xlsb_archive(const zip::Archive& package,
                                                             std::uint64_t sheet);
Result<std::shared_ptr<sheet::SheetStore>> load_xlsb_workbook(const std::string& path,
                                                              std::uint64_t sheet);

// An XLWideString (u32 count of UTF-16 units, then the units) at `offset`: the text as UTF-8
// and the bytes it used, or nothing when it runs past the payload.
std::optional<std::pair<std::string, std::size_t>> read_xl_wide_string(std::string_view payload,
                                                                       std::size_t offset);

// An RK number.
double rk_value(std::uint32_t r);

// Column width in pixels from 1/256 of a character, within 8..1,200.
std::uint32_t xlsb_width_px(std::uint32_t width);

}  // namespace kiv::xlsb
