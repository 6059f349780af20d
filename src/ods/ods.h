// OpenDocument spreadsheets (ods, ots): one sheet of content.xml read whole into a finished
// SheetStore. Cells show the text the writing application stored in their paragraphs (so its
// number, date and currency formatting is kept as written); a cell without paragraphs falls back
// to its typed value attribute. No number format is compiled. Formulas travel as cell extras,
// converted from OpenFormula to A1 notation. Repeated rows and columns are applied
// arithmetically: empty ones are only counted, so a declared million empty rows costs nothing,
// and what repeats do produce is capped in cells and in text bytes before anything is copied.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/xml/tokenizer.h"
#include "sheet/store.h"
#include "util/result.h"
#include "zip/zip.h"

namespace kiv::ods {

inline constexpr std::uint64_t k_manifest_limit = 1048576;
// content.xml is streamed; this only bounds how much of it is read at all.
inline constexpr std::uint64_t k_content_limit = 4294967296;
inline constexpr std::uint64_t k_settings_limit = 16777216;
inline constexpr std::uint64_t k_cell_limit = 10000000;
// Repeats copy a cell's text once per copy; this caps the bytes they can make from a small file.
inline constexpr std::uint64_t k_text_limit = 268435456;
inline constexpr std::uint64_t k_max_column_styles = 100000;
inline constexpr std::uint64_t k_max_frozen = 1000;

// The workbook opener's ods branch: the package at `path`, sheet `sheet` (the last one when past
// the end). Errors: open_ooxml_zip's texts with the label "ods", "ods: file is
// password-protected", "ods: zip: entry not found: content.xml", "ods: bad content.xml: {read
// error}", and those of read_ods_sheet.
Result<std::shared_ptr<sheet::SheetStore>> load_ods_workbook(const std::string& path,
                                                             std::uint64_t sheet);

// The same over a package already open.
Result<std::shared_ptr<sheet::SheetStore>> load_ods_archive(const zip::Archive& package,
                                                            std::uint64_t sheet);

// One pass over content.xml for the names of all sheets and the cells of sheet `sheet`, frozen
// panes from settings.xml (may be empty or damaged). Errors: "ods: bad content.xml: {parser
// text}", "ods: workbook has no sheets", and the two expansion limits.
Result<std::unique_ptr<sheet::SheetStore>> read_ods_sheet(std::string_view content,
                                                          std::uint64_t sheet,
                                                          std::string_view settings);

// The typed value of a cell's start tag, as stored: date-value, time-value, string-value,
// "TRUE"/"FALSE" for booleans, else value; nothing without a value type or its attribute.
std::optional<std::string> ods_cell_value(const xml::Event& tag);

// A repeat attribute: its trimmed decimal value (optional "+") capped at `maximum`; absent,
// unreadable or 0 gives 1.
std::uint64_t ods_count_attr(const xml::Event& tag, std::string_view name, std::uint64_t maximum);

// A length such as "2.5cm" in pixels (96 per inch), rounded and kept within 8..1,200; nothing
// for another unit, an upper-case unit or an unreadable number.
std::optional<std::uint32_t> ods_length_px(std::string_view text);

// "of:=SUM([.A1:.B3];[Sheet2.C4])" -> "=SUM(A1:B3,Sheet2!C4)".
std::string openformula_to_a1(std::string_view text);

// The requested sheet's cells while content.xml is walked. Each finished row is encoded at once
// and its batch moved into `state` when full, so only the current row is held decoded. Empty rows
// and cells are counted, and materialised only when a later non-empty one needs their position.
struct OdsGrid {
    sheet::SheetState state;  // encoded rows, moved into the store once the names are known
    sheet::RowBatch batch;
    std::vector<sheet::CellValue> row;
    std::vector<sheet::CellExtra> row_extras;
    std::uint64_t row_text = 0;     // text and formula bytes of the current row
    std::uint64_t stored_rows = 0;  // rows encoded so far, in the batch or the state
    std::uint64_t pending_rows = 0;
    std::uint64_t pending_cells = 0;
    std::uint64_t row_repeat = 1;
    std::uint64_t cells = 0;  // cells of all stored rows, copies included
    std::uint64_t text = 0;   // text bytes of all stored cells, copies included
};

// Ends the current row: encodes its copies, or only counts it when it has no cells.
Result<void> ods_end_row(OdsGrid& grid);

// Moves the rows still in the batch into the grid's state.
void ods_flush_rows(OdsGrid& grid);

// Adds a cell (and its copies) to the current row; an empty one without formula is only counted.
Result<void> ods_push_cell(OdsGrid& grid, std::string text, std::optional<std::string> formula,
                           std::uint64_t repeat);

}  // namespace kiv::ods
