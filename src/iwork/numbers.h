// Numbers tables: table models, their tiles of packed row records, the shared string and
// rich-text lists, and the display text of every cell kind.
//
// Budgets over one document: at most k_cell_limit cells (rows x columns, taken before a table is
// read) and at most k_output_limit bytes of table HTML (an exact account of what
// write_numbers_tables will write, checked before the table and again at every cell that grows).
// Every walk counts its steps against k_step_limit, so references that repeat (a list naming one
// segment a million times, tiles named over and over) end with an error instead of running for
// hours. Texts of the string and rich-text lists are decoded once per document and shared.
//
// Thread safety: one conversion on one thread; nothing is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "iwork/iwa.h"
#include "util/result.h"

namespace kiv::iwork {

inline constexpr std::uint64_t k_cell_limit = 10'000'000;
inline constexpr std::uint64_t k_output_limit = 268'435'456;
inline constexpr std::uint64_t k_step_limit = 67'108'864;
inline constexpr std::uint32_t k_max_columns = 16'384;
inline constexpr std::uint32_t k_max_rows = 1'048'576;

// "iwork: document exceeds the 67108864 step limit".
std::string step_limit_text();

// One filled cell, 24 bytes. A text cell (string or rich text) points at its shared text; a value
// cell (number, date, boolean, duration, error) has its rendered text in the table's arena.
struct NumbersCell {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::uint32_t escaped = 0;  // its escaped length, as the output budget counts it
    std::uint32_t length : 31 = 0;
    std::uint32_t in_arena : 1 = 0;
    std::uint64_t where = 0;  // offset into the arena, or the text's address
};

struct NumbersTable {
    std::string name;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    // Only the filled cells, ordered by row, then column.
    std::vector<NumbersCell> cells;
    // Rendered value texts. Rewritten cells leave old texts behind, so it is compacted whenever
    // it holds more than twice what the cells still use.
    std::string arena;

    std::string_view text(const NumbersCell& c) const {
        if (c.in_arena) return std::string_view(arena).substr(c.where, c.length);
        return {reinterpret_cast<const char*>(c.where), c.length};
    }
};

// What one conversion shares between its tables: the budgets, the step count, and the decoded
// list texts that cells point into (so it must outlive the tables).
struct NumbersContext {
    explicit NumbersContext(const IwaObjectMap& m) : map(m) {}
    const IwaObjectMap& map;
    std::uint64_t cells_used = 0;
    std::uint64_t output_used = 0;
    std::uint64_t steps = 0;

    using TextMap = std::unordered_map<std::uint64_t, std::string_view>;
    // By list identifier (string lists, rich-text lists), and texts by storage identifier.
    std::unordered_map<std::uint64_t, std::unique_ptr<TextMap>> string_maps;
    std::unordered_map<std::uint64_t, std::unique_ptr<TextMap>> rich_maps;
    std::unordered_map<std::uint64_t, std::string> texts;  // node-based: views stay valid
    std::vector<std::unique_ptr<std::string>> owned;
    // The lists that name an object the document does not hold (the list, a segment, a rich
    // text): a key they lack may have been in it, which counts as a miss only when a cell asks.
    std::unordered_set<const TextMap*> incomplete;

    // Set when a walk looked for an object the document does not hold, or a cell for a text of
    // an incomplete list that the list lacks.
    bool missed = false;

    const IwaObject* find(std::uint64_t id) {
        const IwaObject* o = map.find(id);
        if (!o) missed = true;
        return o;
    }

    Result<void> step(std::uint64_t n = 1) {
        steps += n;
        if (steps > k_step_limit) return fail(step_limit_text());
        return {};
    }
};

// Key -> the bytes of one list entry (a view into an object's payload). `incomplete` is set when
// the list or one of its segments is not in the document.
using LookupMap = std::unordered_map<std::uint64_t, std::string_view>;
Result<LookupMap> read_lookup_list(const IwaObjectMap& map, std::optional<std::uint64_t> id,
                                   NumbersContext& ctx, bool& incomplete);

// A table model as the sheet view lists it: one sheet per table.
struct NumbersTableInfo {
    std::uint64_t id = 0;
    std::string name;
    std::uint32_t header_rows = 0;
    std::uint32_t header_columns = 0;
};

// The identifiers of the document's tables in reading order: those its sheets place (not all
// need name a table model), then any other table model. Each walk step counts against the step
// budget.
Result<std::vector<std::uint64_t>> numbers_table_ids(
    const IwaObjectMap& map, NumbersContext& ctx,
    std::unordered_map<std::uint64_t, std::string>* sheet_of = nullptr);

// The document's tables in the order of numbers_table_ids, table models only.
Result<std::vector<NumbersTableInfo>> list_numbers_tables(const IwaObjectMap& map,
                                                          NumbersContext& ctx);

// One NumbersTable per identifier naming a type-6001 object, in order; the first error ends it.
Result<std::vector<NumbersTable>> numbers_table_html(const std::vector<std::uint64_t>& ids,
                                                     NumbersContext& ctx);

// Appends every table as "<h2>name</h2><table><tr><td>...</td></tr></table>".
void write_numbers_tables(const std::vector<NumbersTable>& tables, std::string& out);

// Display texts of values (appended to `out`).
void render_decimal(unsigned __int128 bits, std::string& out);
void render_date(double seconds, std::string& out);
void render_duration(double seconds, std::string& out);
// The text of a value cell record (number, date, boolean, duration, error); "" for any other.
void render_record(std::string_view record, std::string& out);

// The bytes a text takes once escaped for a table cell ("&" 5, "<" and ">" 4, line feed 4).
std::uint64_t escaped_cell_length(std::string_view text);

}  // namespace kiv::iwork
