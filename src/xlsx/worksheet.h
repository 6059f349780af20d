// The worksheet parser of the xlsx family: turns a sheet's XML, read while it is decompressed,
// into a header (column widths, frozen panes, default width, announced row count) and then rows
// in order, handed to a sink as they complete. Only the current row is kept in memory.
//
// A parse is used by one thread; XlsxRowSink publishes into a SheetStore that other threads read.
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

namespace kiv::xlsx {

inline constexpr std::size_t k_max_shared_formulas = 100000;
inline constexpr std::uint32_t k_min_width_px = 8;
inline constexpr std::uint32_t k_max_width_px = 1200;
inline constexpr std::uint64_t k_max_frozen = 1000;
// A hostile sheet could put gigabytes of text into one cell or one row, all of which the parser
// would hold at once. Real cells stop at 32,767 characters; a cell's value and formula texts are
// cut at 1 MiB, and a row whose texts pass 64 MiB keeps its further text cells empty.
inline constexpr std::size_t k_max_cell_text = 1u << 20;
inline constexpr std::size_t k_max_row_text = 64u << 20;
// Shared-formula masters are remembered while their texts total at most 64 MiB (besides the
// 100,000 count); later masters show their formula, their members none.
inline constexpr std::size_t k_max_master_text = 64u << 20;

// Where the parser's output goes. Each call returns whether the parser is to go on.
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual bool header(sheet::SheetHeader header, std::uint64_t row_cap) = 0;
    // `cells`: the cells that hold a value, in ascending column order (below 16,384), each
    // column once; `extras` in document order. The sink may move from both; the parser clears
    // them before the next row.
    virtual bool row(std::uint64_t index, std::vector<sheet::PlacedCell>& cells,
                     std::vector<sheet::CellExtra>& extras) = 0;
};

// Reads until the end of sheetData, the end of input, a stop from the sink, or an XML error
// ("xlsx: sheet xml: {parser text}"; a read error of the byte source arrives as one).
// `fast_cells` lets cells of the common shape skip the tokenizer's events; the rows come out the
// same either way (the tests compare the two).
Result<void> parse_sheet_xml(xml::Tokenizer& reader, RowSink& sink, bool fast_cells = true);

// Publishes into a shared store: the header at once, rows in batches of 64 while fewer than
// 1,024 rows are written, of 1,024 after that. Gaps in row numbers become empty rows; rows never
// move back; empty rows are written only as the gap before a later row. After each flush it asks to
// stop when it holds the store's last reference (nobody wants the rest). flush() publishes what is
// left in the batch.
class XlsxRowSink : public RowSink {
  public:
    // `store` is the parser's one reference to the store (it outlives the sink), so a use count
    // of 1 means that nobody else holds it.
    explicit XlsxRowSink(const std::shared_ptr<sheet::SheetStore>& store) : store_(store) {}
    bool header(sheet::SheetHeader header, std::uint64_t row_cap) override;
    bool row(std::uint64_t index, std::vector<sheet::PlacedCell>& cells,
             std::vector<sheet::CellExtra>& extras) override;
    void flush() { sheet::flush_rows(*store_, batch_); }
    std::uint64_t written() const { return written_; }

  private:
    const std::shared_ptr<sheet::SheetStore>& store_;
    sheet::RowBatch batch_;
    std::uint64_t written_ = 0;
};

// A number cell's value: an exact decimal for 1-15 plain digits (with an optional "-" and
// "."), else a binary64 by the usual decimal syntax (inf and nan too), else nothing.
std::optional<sheet::CellValue> parse_cell_number(std::string_view text, std::uint32_t style);

// A shared formula's member text: relative references of the master moved by the offsets;
// references that leave the sheet become "#REF!". Quoted runs are never rewritten.
std::string rebase_formula(std::string_view formula, std::int64_t row_offset,
                           std::int64_t column_offset);

// 0 -> "A", 25 -> "Z", 26 -> "AA".
std::string column_letters(std::uint64_t index);
// The 0-based column of the ASCII letters that start `text`; nothing when it starts otherwise
// or overflows.
std::optional<std::uint64_t> column_index(std::string_view text);
// `text` without its leading ASCII letters and "$" signs.
std::string_view strip_column_letters(std::string_view text);
// Trimmed, parsed as a binary64 (a leading "+" accepted); nothing when it is not a number.
std::optional<double> float_attr(std::string_view value);

// Excel's character widths to pixels: round(7w + 5), halves away from zero, within 8..1,200.
std::uint32_t width_pixels(double characters);

}  // namespace kiv::xlsx
