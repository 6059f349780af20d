// The sheet store: one sheet's cells encoded row by row into 1 MiB chunks, shared by reference
// count between the thread that fills it and the request threads that read windows out of it.
//
// Thread-safety: names, strings and formats are fixed at construction and read without the
// lock. Everything in `state` is guarded by `mu`; writers change it only through flush_rows,
// publish_sheet_header and finish_sheet, each of which broadcasts on `cv`. Readers hold `mu`
// for as long as they decode rows (rows 0..rows-1 never change once stored).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "numfmt/numfmt.h"
#include "sheet/chunk_pool.h"
#include "util/result.h"

namespace kiv::sheet {

inline constexpr uint64_t k_max_rows = 1048576;
inline constexpr uint64_t k_max_columns = 16384;
inline constexpr uint64_t k_chunk_bytes = 1048576;
inline constexpr uint64_t k_index_every = 64;
inline constexpr uint64_t k_cell_limit = 10000000;

// A cell holds at most this many characters (UTF-16 code units, as the spreadsheet formats count
// them). A longer text, which only a damaged or hostile file carries, is cut there when it is
// stored and ends in k_cut_mark.
inline constexpr uint64_t k_max_cell_chars = 32767;
inline constexpr std::string_view k_cut_mark = "\u2026";

// The bytes of `text` a cell keeps: all of them when it holds at most k_max_cell_chars characters,
// else those of its first k_max_cell_chars (never splitting a UTF-8 sequence).
size_t cell_text_keep(std::string_view text);
// Cuts `text` to cell_text_keep bytes and adds k_cut_mark when that drops anything.
void cut_cell_text(std::string& text);

// One cell as a reader hands it over.
struct Empty {
    bool operator==(const Empty&) const = default;
};
struct Text {
    std::string text;  // UTF-8
    bool operator==(const Text&) const = default;
};
struct Shared {
    uint32_t index = 0;  // into the sheet's StringPool
    bool operator==(const Shared&) const = default;
};
struct Number {
    double value = 0;
    uint32_t style = 0;  // cell-format index into the NumFmtTable
    bool operator==(const Number&) const = default;
};
struct Decimal {
    int64_t mantissa = 0;  // value = mantissa / 10^scale
    uint32_t style = 0;
    uint8_t scale = 0;
    bool operator==(const Decimal&) const = default;
};
struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
};
using CellValue = std::variant<Empty, Text, Shared, Number, Decimal, Bool>;

// Text attached to a cell of a row (the xlsx reader's formulas).
struct CellExtra {
    uint64_t column = 0;
    std::string text;
};

// Shared strings in push order: all bytes one after another plus one 32-bit end offset each.
class StringPool {
  public:
    // `max_bytes` is the 32-bit offset limit; tests lower it.
    explicit StringPool(uint64_t max_bytes = 0xFFFFFFFFu) : max_bytes_(max_bytes) {}

    // Appends a string, cut as a cell's text is (cut_cell_text); one that would push the total
    // past the limit is stored empty.
    void push(std::string_view text);
    size_t size() const { return ends_.size(); }
    // String i, or the empty text when i is unknown or its bounds are not UTF-8 boundaries.
    std::string_view get(uint64_t i) const;
    const std::string& bytes() const { return bytes_; }
    const std::vector<uint32_t>& ends() const { return ends_; }

  private:
    uint64_t max_bytes_;
    std::string bytes_;
    std::vector<uint32_t> ends_;
};

struct SheetHeader {
    std::vector<uint32_t> widths;  // pixels by column, 0 = not given
    uint64_t frozen_rows = 0;
    uint64_t frozen_columns = 0;
    uint32_t default_width = 0;  // 0 = none
};

// A writer's private buffer of encoded rows not yet in the store.
struct RowBatch {
    std::string bytes;
    std::vector<uint64_t> offsets;  // start of each row within bytes
    uint64_t widest = 0;            // widest row seen, in cells; kept across flushes
    size_t rows() const { return offsets.size(); }
};

struct IndexEntry {
    uint32_t chunk = 0;
    uint32_t offset = 0;
    bool operator==(const IndexEntry&) const = default;
};

// The mutable part of a store, guarded by SheetStore::mu.
struct SheetState {
    std::vector<ChunkBytes> chunks;  // whole rows, never split across chunks
    std::vector<IndexEntry> index;   // entry k: where row 64k starts
    SheetHeader header;
    std::optional<std::string> final_status;
    uint64_t rows = 0;
    uint64_t columns = 0;  // widest row, at most 16,384
    uint64_t row_cap = 0;  // rows the writer expects, 0 = unknown
    bool done = false;
};

class SheetStore {
  public:
    SheetStore(std::vector<std::string> names, StringPool strings, numfmt::NumFmtTable formats)
        : names(std::move(names)), strings(std::move(strings)), formats(std::move(formats)) {}
    SheetStore(const SheetStore&) = delete;
    SheetStore& operator=(const SheetStore&) = delete;

    const std::vector<std::string> names;
    const StringPool strings;
    const numfmt::NumFmtTable formats;

    // A thread that panicked while holding mu simply released it (RAII); every user of the
    // store goes on with what was stored, which is what the poisoned-lock rule asks for.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    SheetState state;  // guarded by mu
    // Callbacks waiting for a row count (or the end): see when_rows. Guarded by mu.
    mutable std::vector<std::pair<uint64_t, std::move_only_function<void()>>> watchers;
};

// A cell with its 0-based column, for rows that are mostly empty.
struct PlacedCell {
    uint64_t column = 0;
    CellValue value;
    bool operator==(const PlacedCell&) const = default;
};

// Appends one encoded row (cells by column; extras may name columns past the cells, up to the
// sheet's 16,384 columns; cells and extras beyond that are dropped). Texts are cut as
// cut_cell_text cuts them. Runs of two or more empty
// cells without extras are written as one run record, so a row costs what it holds, not how wide it
// is.
void encode_row(RowBatch& batch, std::span<const CellValue> cells,
                std::span<const CellExtra> extras = {});
// The same row given sparsely: `cells` in ascending column order, each column at most once;
// columns not listed are empty. Cells at 16,384 or beyond are dropped.
void encode_placed_row(RowBatch& batch, std::span<const PlacedCell> cells,
                       std::span<const CellExtra> extras = {});

// Moves the batch's rows into the store under one lock hold, then wakes all readers. Rows past
// the 1,048,576th are dropped. An empty batch takes no lock.
void flush_rows(SheetStore& store, RowBatch& batch);

// The same into a state no reader can see yet, for a writer that learns the store's names only
// after its rows (it moves the state into the store once it is built).
void append_rows(SheetState& state, RowBatch& batch);

// Replaces the header and sets the row cap (at most 1,048,576); wakes all readers.
void publish_sheet_header(SheetStore& store, SheetHeader header, uint64_t row_cap);

// Marks the store done with its final status (a warning or error text, or none); wakes readers.
void finish_sheet(SheetStore& store, std::optional<std::string> status);

// A whole sheet at once: finished, header empty, row cap 0, not yet shared.
std::unique_ptr<SheetStore> build_sheet(std::vector<std::string> names,
                                        const std::vector<std::vector<CellValue>>& rows,
                                        const std::vector<std::vector<CellExtra>>& extras,
                                        const std::vector<std::string>& strings,
                                        numfmt::NumFmtTable formats);

// Places a cell into a grid that readers fill in any order, counting the cells allocated against
// the 10,000,000-cell limit. Empty cells and cells outside the sheet's bounds are dropped.
Result<void> store_cell(std::vector<std::vector<CellValue>>& grid, uint64_t& count, uint64_t row,
                        uint64_t column, CellValue value);

// Calls `ready` once the store holds `want` rows or is done: at once on the calling thread when it
// does already, else on the writer's thread right after it stores them (no thread waits).
void when_rows(const SheetStore& store, uint64_t want, std::move_only_function<void()> ready);

// Waits until the store holds `want` rows, is done, or the deadline passes.
void wait_for_rows(const SheetStore& store, uint64_t want,
                   std::chrono::steady_clock::time_point deadline);

// One decoded cell; views point into the chunk.
struct DecodedCell {
    enum class Kind : uint8_t { Empty, Shared, Number, Text, Bool, Malformed };
    Kind kind = Kind::Malformed;
    uint64_t index = 0;     // Shared
    double number = 0;      // Number
    uint64_t style = 0;     // Number
    std::string_view text;  // Text
    bool boolean = false;   // Bool
    uint64_t repeat = 1;    // Empty: how many empty cells this record stands for
    std::optional<std::string_view> extra;
    // Position after the cell. For a malformed cell: after it when only its UTF-8 was bad (the
    // row structure is intact), else npos.
    size_t next = std::string_view::npos;
};

DecodedCell decode_cell(std::string_view bytes, size_t pos);

struct Varint {
    uint64_t value;
    size_t next;
};
// Unsigned LEB128 of at most 10 bytes; nothing when the bytes end first or it runs longer.
std::optional<Varint> read_varint(std::string_view bytes, size_t pos);

bool is_valid_utf8(std::string_view s);

}  // namespace kiv::sheet
