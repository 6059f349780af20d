/*
 * Turns a document's table objects into HTML tables while holding document-wide cell, output and
 * step budgets. numbers_table_ids finds table models through the root object's sheets and their
 * drawables, then adds any unplaced type-6001 object; list_numbers_tables names them, and
 * numbers_table_html reads each one through read_table. read_table charges the budgets, resolves
 * the table's string and rich-text lists through the caches in the context, walks tiles of row
 * records, and decodes each cell with read_cell. Value cells are rendered into the table's arena,
 * while text cells hold raw addresses of context-owned strings, so the context must outlive the
 * tables. write_numbers_tables then writes the rows and fills gaps with empty cells.
 */
#include "iwork/numbers.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "formats/xml/helpers.h"
#include "numfmt/decimal.h"
#include "util/bytes.h"
#include "util/encode.h"
#include "util/path.h"

namespace kiv::iwork {

std::string step_limit_text() {
    return fmt::format("iwork: document exceeds the {} step limit", k_step_limit);
}

namespace {

std::string output_limit_text() {
    return fmt::format("iwork: table output exceeds the {} byte limit", k_output_limit);
}

// A table name's length after escaping: '&' grows by 4 and '<' or '>' by 3, with no line-feed
// case, unlike escaped_cell_length. For example, "a<b&" counts 4 + 3 + 4 = 11.
std::uint64_t escaped_name_length(std::string_view name) {
    std::uint64_t n = name.size();
    for (char c : name) {
        if (c == '&')
            n += 4;
        else if (c == '<' || c == '>')
            n += 3;
    }
    return n;
}

std::uint64_t remaining(std::uint64_t used, std::uint64_t limit) {
    // Clamps at 0 once the limit is reached or passed, so budget checks never see an unsigned
    // wraparound.
    return used >= limit ? 0 : limit - used;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    // The test a > max - b is exactly the case in which a + b would wrap, so the result pins at
    // the largest uint64 instead.
    return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    // The product of two 64-bit factors always fits in 128 bits, so it is computed exactly and
    // then clamped; read_table uses it for tile index times rows per tile.
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return p > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(p);
}

bool is_white_space(char32_t c) {
    // Every code point listed is at or below U+3000, which is why trim_end never decodes four-byte
    // sequences.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Removes trailing Unicode white space from valid UTF-8.
void trim_end(std::string& s) {
    // Each pass decodes the last code point, drops it if it is white space, and stops at the first
    // one that is not.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        auto b0 = static_cast<unsigned char>(s[start]);
        // A one-byte sequence is its own code point.
        char32_t cp = b0;
        std::size_t len = s.size() - start;
        if (len == 2)
            cp = ((b0 & 0x1F) << 6) | (s[start + 1] & 0x3F);
        else if (len == 3)
            cp = ((b0 & 0x0F) << 12) | ((s[start + 1] & 0x3F) << 6) | (s[start + 2] & 0x3F);
        else if (len == 4)
            cp = 0x10000;  // nothing above U+FFFF is white space
        if (!is_white_space(cp)) return;
        s.resize(start);
    }
}

double load_double(std::string_view bytes, std::size_t at) {
    // Reads 8 little-endian bytes at `at` and reinterprets the bits as a double through memcpy;
    // callers check that at + 8 fits first.
    std::uint64_t v = util::load_le64(bytes.data() + at);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

// The present values of a cell record.
struct CellValues {
    // The record's type byte, which read_table and render_values branch on. Each optional below is
    // set only when its flag bit is set and the record still holds its bytes.
    std::uint8_t type = 0;
    std::optional<unsigned __int128> decimal;
    std::optional<double> number;
    std::optional<double> date;
    std::optional<std::uint32_t> string_key;
    std::optional<std::uint32_t> rich_key;
};

// A record of the layout Numbers wrote before version 5 (versions 0 to 4, the cell storage of
// Numbers 3 and of 2013-era files): flags at 4, values from 12 (from 8 up to version 1), the
// type at 2 (at 1 in version 4). What comes before a value is counted from the flags: the
// styles, format and formula words (0x0D8E; 0x018E up to version 1), then the rich-text key
// (0x200), the comment words (0x3000; 0x1000 up to version 1), the string key (0x10), the
// number (0x20, a double) and the date seconds (0x40).
std::optional<CellValues> read_old_cell(std::string_view r, unsigned version) {
    // Versions 2 to 4 start values at 12 and versions 0 and 1 at 8; a record shorter than that
    // start yields nullopt.
    const std::size_t start = version > 1 ? 12 : 8;
    if (r.size() < start) return std::nullopt;
    CellValues v;
    v.type = static_cast<std::uint8_t>(r[version >= 4 ? 1 : 2]);
    const auto flags = static_cast<std::uint32_t>(util::load_le32(r.data() + 4));
    // Each flag bit in a mask stands for one 4-byte word, so popcount times 4 is the bytes
    // skipped. With flags 0x0A at version 2, both bits fall in 0x0D8E, so at = 12 + 8 = 20.
    auto words = [](std::uint32_t bits) {
        return 4 * static_cast<std::size_t>(std::popcount(bits));
    };
    std::size_t at = start + words(flags & (version > 1 ? 0x0D8E : 0x018E));
    // A value past the end reads as nullopt, but the callers still advance `at`, so every later
    // value also misses instead of being read from the wrong place.
    auto key_at = [&](std::size_t where) -> std::optional<std::uint32_t> {
        if (r.size() < where + 4) return std::nullopt;
        return static_cast<std::uint32_t>(util::load_le32(r.data() + where));
    };
    auto double_at = [&](std::size_t where) -> std::optional<double> {
        if (r.size() < where + 8) return std::nullopt;
        return load_double(r, where);
    };
    if (flags & 0x200) {
        v.rich_key = key_at(at);
        at += 4;
    }
    // Comment words carry no displayed value; they are only skipped.
    at += words(flags & (version > 1 ? 0x3000 : 0x1000));
    if (flags & 0x10) {
        v.string_key = key_at(at);
        at += 4;
    }
    if (flags & 0x20) {
        v.number = double_at(at);
        at += 8;
    }
    // The date is the last value, so `at` is not advanced after it.
    if (flags & 0x40) v.date = double_at(at);
    return v;
}

std::optional<CellValues> read_cell(std::string_view r) {
    // A first byte below 5 is the record's version in the older layout.
    if (!r.empty() && static_cast<unsigned char>(r[0]) < 5)
        return read_old_cell(r, static_cast<unsigned char>(r[0]));
    // Every other record must be exactly version 5 and at least 12 bytes long.
    if (r.size() < 12 || static_cast<unsigned char>(r[0]) != 5) return std::nullopt;
    CellValues v;
    v.type = static_cast<std::uint8_t>(r[1]);
    auto flags = static_cast<unsigned char>(r[8]);
    std::size_t at = 12;
    // The decimal takes 16 bytes at 12..28, with its high half at 20. `at` moves to 28 even when
    // the bytes are missing, which keeps the later fields at their offsets.
    if (flags & 0x01) {
        if (r.size() >= 28)
            v.decimal = (static_cast<unsigned __int128>(util::load_le64(r.data() + 20)) << 64) |
                        util::load_le64(r.data() + 12);
        at = 28;
    }
    // Checks for room at the current offset without moving it; each field below still advances
    // `at` whether or not it was read.
    auto take = [&](std::size_t n) -> bool {
        bool ok = r.size() >= at + n;
        return ok;
    };
    if (flags & 0x02) {
        if (take(8)) v.number = load_double(r, at);
        at += 8;
    }
    if (flags & 0x04) {
        if (take(8)) v.date = load_double(r, at);
        at += 8;
    }
    if (flags & 0x08) {
        if (take(4)) v.string_key = static_cast<std::uint32_t>(util::load_le32(r.data() + at));
        at += 4;
    }
    if (flags & 0x10) {
        if (take(4)) v.rich_key = static_cast<std::uint32_t>(util::load_le32(r.data() + at));
        at += 4;
    }
    return v;
}

// Declared here because read_table uses it; it is defined in the second anonymous namespace at the
// end.
void render_values(const CellValues& v, std::string& out);

// Rounds half away from zero into a signed 64-bit integer, saturating.
std::int64_t round_seconds(double x) {
    double r = std::round(x);
    // 9.2233720368547758e18 is 2^63 as a double; rounded values at or beyond either bound cannot
    // convert, so they saturate.
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::optional<std::string_view> find_text(const NumbersContext::TextMap* m,
                                          std::optional<std::uint32_t> key) {
    // No map or no key is a miss, not an error.
    if (!m || !key) return std::nullopt;
    auto it = m->find(*key);
    if (it == m->end()) return std::nullopt;
    return it->second;
}

// A cell's text from a list; a key that an incomplete list lacks is a miss.
std::string_view list_text(NumbersContext& ctx, const NumbersContext::TextMap* m,
                           std::optional<std::uint32_t> key) {
    auto text = find_text(m, key);
    // An absent key counts as a missed object only when its list is registered as incomplete; a
    // complete list that lacks the key simply gives "".
    if (!text && key && ctx.incomplete.contains(m)) ctx.missed = true;
    return text.value_or("");
}

// The table's filled cells, kept sorted while records come in order (as real files write them);
// the first record out of order switches to a hash index and one sort at the end.
class Grid {
  public:
    void reserve(std::size_t n) { cells_.reserve(n); }
    std::vector<NumbersCell>& cells() { return cells_; }

    NumbersCell* find_or_add(std::uint32_t row, std::uint32_t col, bool& added) {
        // Row in the high 32 bits and column in the low ones make numeric key order row-major
        // order. For example, row 2, column 5 gives 0x0000000200000005.
        std::uint64_t key = (std::uint64_t{row} << 32) | col;
        added = false;
        if (!indexed_) {
            // A strictly larger key appends, which keeps the vector sorted with no index.
            if (cells_.empty() || key > key_of(cells_.back())) {
                added = true;
                cells_.push_back(NumbersCell{.row = row, .column = col});
                return &cells_.back();
            }
            // Equal to the last key means the same cell is written again.
            if (key == key_of(cells_.back())) return &cells_.back();
            // The first out-of-order key indexes every existing cell; from then on every lookup
            // goes through the hash map and the vector is no longer kept sorted.
            index_.reserve(cells_.size() * 2);
            for (std::size_t i = 0; i < cells_.size(); ++i)
                index_.emplace(key_of(cells_[i]), static_cast<std::uint32_t>(i));
            indexed_ = true;
        }
        auto [it, fresh] = index_.try_emplace(key, static_cast<std::uint32_t>(cells_.size()));
        if (fresh) {
            added = true;
            cells_.push_back(NumbersCell{.row = row, .column = col});
        }
        // The pointer points into cells_ and is invalidated by the next push_back, so callers use
        // it before calling again.
        return &cells_[it->second];
    }

    std::vector<NumbersCell> finish() {
        // Only an indexed grid can be out of order. cells_ is moved out, so the grid is spent
        // after this call.
        if (indexed_)
            std::sort(cells_.begin(), cells_.end(), [](const NumbersCell& a, const NumbersCell& b) {
                return key_of(a) < key_of(b);
            });
        return std::move(cells_);
    }

  private:
    static std::uint64_t key_of(const NumbersCell& c) {
        return (std::uint64_t{c.row} << 32) | c.column;
    }
    std::vector<NumbersCell> cells_;
    std::unordered_map<std::uint64_t, std::uint32_t> index_;
    bool indexed_ = false;
};

Result<const NumbersContext::TextMap*> string_map(NumbersContext& ctx,
                                                  std::optional<std::uint64_t> list) {
    // A table without a list gets a null map, and its lookups give "".
    if (!list) return nullptr;
    // Lists are cached by identifier, so tables that share a list decode it once.
    if (auto it = ctx.string_maps.find(*list); it != ctx.string_maps.end()) return it->second.get();
    bool incomplete = false;
    auto lookup = read_lookup_list(ctx.map, list, ctx, incomplete);
    if (!lookup) return fail(std::move(lookup.error()));
    auto m = std::make_unique<NumbersContext::TextMap>();
    // Incompleteness is keyed by the map's address, which stays stable because the map lives
    // behind a unique_ptr.
    if (incomplete) ctx.incomplete.insert(m.get());
    m->reserve(lookup->size());
    for (const auto& [key, entry] : *lookup) {
        // Each text gets its own heap string, owned by ctx.owned, so views into it stay valid as
        // that vector grows.
        auto text = std::make_unique<std::string>(first_string_field(entry, 3));
        m->emplace(key, *text);
        ctx.owned.push_back(std::move(text));
    }
    auto* raw = m.get();
    ctx.string_maps.emplace(*list, std::move(m));
    return raw;
}

Result<const NumbersContext::TextMap*> rich_map(NumbersContext& ctx,
                                                std::optional<std::uint64_t> list) {
    if (!list) return nullptr;
    if (auto it = ctx.rich_maps.find(*list); it != ctx.rich_maps.end()) return it->second.get();
    bool incomplete = false;
    auto lookup = read_lookup_list(ctx.map, list, ctx, incomplete);
    if (!lookup) return fail(std::move(lookup.error()));
    auto m = std::make_unique<NumbersContext::TextMap>();
    // Each entry resolves through field 9 to a reference, then an object whose field 1 references
    // a storage object of type 2001 or 2005. An entry that fails any step is skipped, and an
    // object missing from the document marks the list incomplete.
    for (const auto& [key, entry] : *lookup) {
        auto ref = first_message(entry, 9);
        if (!ref) continue;
        auto payload_id = reference_id(*ref);
        if (!payload_id) continue;
        const IwaObject* payload = ctx.map.find(*payload_id);
        incomplete = incomplete || !payload;
        if (!payload) continue;
        auto inner = first_message(payload->payload, 1);
        if (!inner) continue;
        auto storage_id = reference_id(*inner);
        if (!storage_id) continue;
        const IwaObject* storage = ctx.map.find(*storage_id);
        incomplete = incomplete || !storage;
        if (!storage || (storage->type != 2001 && storage->type != 2005)) continue;
        // One decoded text per storage, however many keys name it.
        auto [it, fresh] = ctx.texts.try_emplace(*storage_id);
        if (fresh) {
            it->second = string_field_3(storage->payload);
            // Stored texts lose their trailing white space once, at decode time.
            trim_end(it->second);
        }
        m->emplace(key, it->second);
    }
    // The list is registered only after the loop, because any entry can make it incomplete.
    if (incomplete) ctx.incomplete.insert(m.get());
    auto* raw = m.get();
    ctx.rich_maps.emplace(*list, std::move(m));
    return raw;
}

// Copies the texts that cells still use into a fresh arena.
void compact(std::vector<NumbersCell>& cells, std::string& arena) {
    // Only cells with in_arena set are copied, in cell order, and each gets its new offset; text
    // cells keep their addresses.
    std::string fresh;
    for (NumbersCell& c : cells) {
        if (!c.in_arena) continue;
        std::size_t at = fresh.size();
        fresh.append(arena, c.where, c.length);
        c.where = at;
    }
    arena = std::move(fresh);
}

Result<NumbersTable> read_table(const IwaObject& model, NumbersContext& ctx) {
    NumbersTable t;
    // The name is field 8, the columns field 7 and the rows field 6, each clamped to its maximum.
    t.name = first_string_field(model.payload, 8);
    const std::uint64_t C =
        std::min<std::uint64_t>(first_number(model.payload, 7).value_or(0), k_max_columns);
    const std::uint64_t R =
        std::min<std::uint64_t>(first_number(model.payload, 6).value_or(0), k_max_rows);
    t.rows = static_cast<std::uint32_t>(R);
    t.columns = static_cast<std::uint32_t>(C);

    // R * C is at most 16,384 x 1,048,576 = 2^34, so it cannot overflow. The full grid is charged
    // to the cell budget before any tile is read, however few cells are filled.
    if (R * C > remaining(ctx.cells_used, k_cell_limit))
        return fail(fmt::format("iwork: table {}: document exceeds the {} cell limit", t.name,
                                k_cell_limit));
    ctx.cells_used += R * C;
    // 9 bytes per row ("<tr></tr>") and per cell ("<td></td>"), plus the escaped name and 24 bytes
    // for "<h2></h2><table></table>". For 2 rows, 3 columns and the name "T", that is 9 x 8 + 1 +
    // 24 = 97. Cell texts are charged later.
    std::uint64_t estimate = 9 * (R + R * C) + escaped_name_length(t.name) + 24;
    if (estimate > remaining(ctx.output_used, k_output_limit)) return fail(output_limit_text());
    ctx.output_used += estimate;

    auto store = first_message(model.payload, 4);
    if (!store) return fail(fmt::format("iwork: table {}: no data store", t.name));

    std::optional<std::uint64_t> strings_id, rich_id;
    // The string list's identifier is field 1 of store field 4, and the rich-text list's is field
    // 1 of store field 17.
    if (auto s = first_message(*store, 4)) strings_id = first_number(*s, 1);
    if (auto s = first_message(*store, 17)) rich_id = first_number(*s, 1);
    auto strings = string_map(ctx, strings_id);
    if (!strings) return fail(std::move(strings.error()));
    auto rich = rich_map(ctx, rich_id);
    if (!rich) return fail(std::move(rich.error()));

    Grid grid;
    // The reservation is capped at 2^22 cells, so a huge declared grid does not allocate before
    // any cell is found.
    grid.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(R * C, 1u << 22)));
    std::string& arena = t.arena;
    std::uint64_t arena_live = 0;  // arena bytes that cells still use
    std::string_view tiles = first_message(*store, 3).value_or(std::string_view());
    // Rows per tile come from field 2 and default to 256. A tile entry's field 1 times this value
    // gives the tile's first row.
    const std::uint64_t per_tile = first_number(tiles, 2).value_or(256);
    ProtoCursor tc{tiles, 0};
    while (auto entry = read_proto_field(tc)) {
        if (entry->number != 1 || !entry->bytes) continue;
        if (auto r = ctx.step(); !r) return fail(std::move(r.error()));
        std::uint64_t base = sat_mul(first_number(*entry->bytes, 1).value_or(0), per_tile);
        auto ref = first_message(*entry->bytes, 2);
        if (!ref) continue;
        auto tile_id = reference_id(*ref);
        if (!tile_id) continue;
        const IwaObject* tile = ctx.find(*tile_id);
        if (!tile || tile->type != 6002) continue;
        ProtoCursor rc{tile->payload, 0};
        while (auto rec = read_proto_field(rc)) {
            // Row records are field 5 of a type-6002 tile; field 1 is the row within the tile.
            if (rec->number != 5 || !rec->bytes) continue;
            if (auto r = ctx.step(); !r) return fail(std::move(r.error()));
            std::string_view msg = *rec->bytes;
            std::uint64_t row = sat_add(base, first_number(msg, 1).value_or(0));
            auto storage = first_message(msg, 6);
            auto offsets = first_message(msg, 7);
            bool wide = first_number(msg, 8) == std::optional<std::uint64_t>(1);
            if (!offsets || offsets->empty()) {
                // Written before version 5 (Numbers 3): only the older storage holds the cells,
                // and its offsets are never wide. Later files keep placeholders there.
                storage = first_message(msg, 3);
                offsets = first_message(msg, 4);
                wide = false;
            }
            // Rows at or past the declared row count are dropped.
            if (!offsets || !storage || row >= R) continue;
            // One little-endian 16-bit offset per column; the 0x8000 bit marks an empty column.
            // Only the first C columns are read.
            const std::size_t n = offsets->size() / 2;
            const std::size_t limit = std::min<std::size_t>(n, C);
            // Wide offsets count 4-byte units, so they are shifted left by 2.
            const unsigned shift = wide ? 2 : 0;
            auto entry_at = [&](std::size_t k) { return util::load_le16(offsets->data() + 2 * k); };
            std::size_t k = 0;
            while (k < limit && (entry_at(k) & 0x8000)) ++k;
            while (k < limit) {
                if (auto r = ctx.step(); !r) return fail(std::move(r.error()));
                std::uint64_t off = entry_at(k) << shift;
                std::size_t next = k + 1;
                while (next < n && (entry_at(next) & 0x8000)) ++next;
                std::uint64_t end = next < n ? entry_at(next) << shift : storage->size();
                // A record whose end precedes its start or passes the storage is skipped.
                if (end >= off && end <= storage->size()) {
                    std::string_view record = storage->substr(off, end - off);
                    std::string_view text;
                    bool rendered = false;
                    std::size_t at = arena.size();
                    if (auto v = read_cell(record)) {
                        // Type 3 takes its text from the string list and type 9 from the rich-text
                        // list. Every other type is rendered into the arena, and counts as
                        // rendered only if it appended bytes.
                        if (v->type == 3) {
                            text = list_text(ctx, *strings, v->string_key);
                        } else if (v->type == 9) {
                            text = list_text(ctx, *rich, v->rich_key);
                        } else {
                            render_values(*v, arena);
                            rendered = arena.size() > at;
                        }
                    }
                    // Value texts need no escaping.
                    std::uint64_t escaped =
                        rendered ? arena.size() - at : escaped_cell_length(text);
                    bool added = false;
                    NumbersCell* cell = grid.find_or_add(static_cast<std::uint32_t>(row),
                                                         static_cast<std::uint32_t>(k), added);
                    // A rewritten cell charges only its growth and gives back any shrinkage.
                    std::uint64_t old = cell->escaped;
                    if (escaped > old && escaped - old > remaining(ctx.output_used, k_output_limit))
                        return fail(output_limit_text());
                    ctx.output_used = ctx.output_used + escaped - old;
                    // The cell's previous arena text stops counting as live.
                    if (cell->in_arena) arena_live -= cell->length;
                    cell->escaped = static_cast<std::uint32_t>(escaped);
                    cell->in_arena = rendered;
                    if (rendered) {
                        cell->where = at;
                        cell->length = static_cast<std::uint32_t>(arena.size() - at);
                        arena_live += cell->length;
                        // Compacts only on a rewrite, when the arena exceeds twice the live bytes
                        // plus 1 MiB. For example, with 100 live bytes it compacts at 1,048,777.
                        if (!added && arena.size() > 2 * arena_live + (1u << 20))
                            compact(grid.cells(), arena);
                    } else {
                        // The address points into strings owned by ctx, so it is valid only while
                        // ctx lives.
                        cell->where = reinterpret_cast<std::uintptr_t>(text.data());
                        cell->length = static_cast<std::uint32_t>(text.size());
                    }
                }
                k = next;
            }
        }
    }
    t.cells = grid.finish();
    return t;
}

}  // namespace

// For example, "a&b\n" counts 4 + 4 + 3 = 11.
std::uint64_t escaped_cell_length(std::string_view text) {
    std::uint64_t n = text.size();
    for (char c : text) {
        if (c == '&')
            n += 4;
        else if (c == '<' || c == '>' || c == '\n')
            n += 3;
    }
    return n;
}

Result<LookupMap> read_lookup_list(const IwaObjectMap& map, std::optional<std::uint64_t> id,
                                   NumbersContext& ctx, bool& incomplete) {
    LookupMap out;
    // No identifier gives an empty map and does not mark the list incomplete.
    if (!id) return out;
    const IwaObject* list = map.find(*id);
    incomplete = incomplete || !list;
    if (!list) return out;
    // Entries are field 3 and keys their field 1. insert_or_assign lets a later entry for the same
    // key win: the list's own payload first, then each segment in order.
    auto read_entries = [&](std::string_view payload) -> Result<void> {
        ProtoCursor c{payload, 0};
        while (auto f = read_proto_field(c)) {
            if (f->number != 3 || !f->bytes) continue;
            if (auto r = ctx.step(); !r) return r;
            if (auto key = first_number(*f->bytes, 1)) out.insert_or_assign(*key, *f->bytes);
        }
        return {};
    };
    if (auto r = read_entries(list->payload); !r) return fail(std::move(r.error()));
    // Segments are the references in field 4; a segment named again is read again and counted
    // again against the step budget.
    ReferenceIter segments(list->payload, 4);
    while (auto seg = segments.next()) {
        if (auto r = ctx.step(); !r) return fail(std::move(r.error()));
        const IwaObject* s = map.find(*seg);
        incomplete = incomplete || !s;
        if (s)
            if (auto r = read_entries(s->payload); !r) return fail(std::move(r.error()));
    }
    return out;
}

Result<std::vector<NumbersTable>> numbers_table_html(const std::vector<std::uint64_t>& ids,
                                                     NumbersContext& ctx) {
    std::vector<NumbersTable> tables;
    for (std::uint64_t id : ids) {
        const IwaObject* model = ctx.find(id);
        // Identifiers that are absent or of another type are skipped; find marks an absent one as
        // missed.
        if (!model || model->type != 6001) continue;
        auto t = read_table(*model, ctx);
        if (!t) return fail(std::move(t.error()));
        tables.push_back(std::move(*t));
    }
    return tables;
}

Result<std::vector<std::uint64_t>> numbers_table_ids(
    const IwaObjectMap& map, NumbersContext& ctx,
    std::unordered_map<std::uint64_t, std::string>* sheet_of) {
    std::vector<std::uint64_t> ids;
    std::unordered_set<std::uint64_t> listed;
    const IwaObject* doc = nullptr;
    // The first type-1 object in map order serves as the root; without one, only the fallback scan
    // below finds tables.
    for (std::uint64_t id : map.order) {
        const IwaObject& o = map.objects.at(id);
        if (o.type == 1) {
            doc = &o;
            break;
        }
    }
    if (!doc) ctx.missed = true;
    if (doc) {
        // A sheet named twice adds nothing new, so each is read once.
        std::unordered_set<std::uint64_t> sheets_seen;
        ReferenceIter sheets(doc->payload, 1);
        while (auto sheet_id = sheets.next()) {
            if (auto r = ctx.step(); !r) return fail(std::move(r.error()));
            const IwaObject* sheet = ctx.find(*sheet_id);
            // Only type-2 sheets are walked, and each sheet only once.
            if (!sheet || sheet->type != 2 || !sheets_seen.insert(*sheet_id).second) continue;
            ReferenceIter drawables(sheet->payload, 2);
            while (auto id = drawables.next()) {
                if (auto r = ctx.step(); !r) return fail(std::move(r.error()));
                const IwaObject* info = ctx.find(*id);
                // A type-6000 drawable names its table model through field 2.
                if (!info || info->type != 6000) continue;
                auto ref = first_message(info->payload, 2);
                if (!ref) continue;
                auto model = reference_id(*ref);
                // A model is listed once, under the first sheet that places it; that sheet's name
                // is field 1.
                if (model && listed.insert(*model).second) {
                    ids.push_back(*model);
                    if (sheet_of) (*sheet_of)[*model] = first_string_field(sheet->payload, 1);
                }
            }
        }
    }
    for (std::uint64_t id : map.order)
        if (map.objects.at(id).type == 6001 && listed.insert(id).second) ids.push_back(id);
    return ids;
}

Result<std::vector<NumbersTableInfo>> list_numbers_tables(const IwaObjectMap& map,
                                                          NumbersContext& ctx) {
    std::unordered_map<std::uint64_t, std::string> sheet_of;
    auto ids = numbers_table_ids(map, ctx, &sheet_of);
    if (!ids) return fail(std::move(ids.error()));
    std::vector<NumbersTableInfo> out;
    for (std::uint64_t id : *ids) {
        const IwaObject* model = ctx.find(id);
        if (!model || model->type != 6001) continue;
        NumbersTableInfo t;
        t.id = id;
        t.name = first_string_field(model->payload, 8);
        // Header rows and columns stay in view in Numbers itself.
        t.header_rows = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(first_number(model->payload, 9).value_or(0), k_max_rows));
        t.header_columns = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(first_number(model->payload, 10).value_or(0), k_max_columns));
        out.push_back(std::move(t));
    }
    // Every new sheet starts with a "Table 1": a name found twice is told apart by its sheet's.
    std::unordered_map<std::string, int> uses;
    // Names are counted before any renaming, so every copy of a shared name gets its sheet's name
    // as a prefix.
    for (const auto& t : out) ++uses[t.name];
    for (auto& t : out) {
        auto sheet = sheet_of.find(t.id);
        // For example, two "Table 1" on sheets "A" and "B" become "A: Table 1" and "B: Table 1". A
        // table without a known, non-empty sheet name keeps its own name.
        if (uses[t.name] > 1 && sheet != sheet_of.end() && !sheet->second.empty())
            t.name = sheet->second + ": " + t.name;
    }
    return out;
}

void write_numbers_tables(const std::vector<NumbersTable>& tables, std::string& out) {
    // Runs of empty cells go out 64 at a time.
    static const std::string k_empty = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "<td></td>";
        return s;
    }();
    auto empty_cells = [&](std::uint32_t n) {
        while (n > 0) {
            std::uint32_t k = std::min<std::uint32_t>(n, 64);
            // Each "<td></td>" is 9 bytes, so a prefix of 9 x k bytes is exactly k cells.
            out.append(k_empty.data(), 9 * static_cast<std::size_t>(k));
            n -= k;
        }
    };
    for (const NumbersTable& t : tables) {
        out += "<h2>";
        xml::append_html_text(out, t.name);
        out += "</h2><table>";
        // One iterator serves all rows because the cells are row-major; each row consumes only its
        // own cells.
        auto cell = t.cells.begin();
        for (std::uint32_t r = 0; r < t.rows; ++r) {
            out += "<tr>";
            std::uint32_t c = 0;
            for (; cell != t.cells.end() && cell->row == r; ++cell) {
                // Columns rise within a row, so this gap is never negative.
                empty_cells(cell->column - c);
                out += "<td>";
                // Arena texts are written as they are; list texts are escaped here, matching
                // escaped_cell_length.
                if (cell->in_arena)
                    out += t.text(*cell);
                else
                    util::append_html_escaped(out, t.text(*cell), util::HtmlEscape::cell_text);
                out += "</td>";
                c = cell->column + 1;
            }
            // The row is padded to the table's width; every stored column is below it, since
            // read_table reads at most C columns.
            empty_cells(t.columns - c);
            out += "</tr>";
        }
        out += "</table>";
    }
}

void render_decimal(unsigned __int128 bits, std::string& out) {
    // The low 113 bits hold the coefficient, the next 14 bits the exponent with a bias of 6176,
    // and the top bit the sign.
    const unsigned __int128 coeff = bits & ((static_cast<unsigned __int128>(1) << 113) - 1);
    const auto exp = static_cast<int>((bits >> 113) & 0x3FFF);
    const bool negative = (bits >> 127) != 0;
    if (coeff == 0) {
        // Zero at any exponent is "0": no sign, no run of zeros, no NaN from 0 x infinity.
        out += '0';
        return;
    }
    char buf[40];
    int n = 0;
    // Digits come out least significant first. A coefficient below 2^113 has at most 35 digits, so
    // buf fits them.
    for (unsigned __int128 c = coeff; c != 0; c /= 10) buf[n++] = static_cast<char>('0' + c % 10);
    std::string digits(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
    // A negative scale puts 6176 - exp digits after the point. For example, 12345 at exp 6173
    // gives "12.345", and 5 at exp 6174 gives "0.05".
    if (exp < 6176) {
        std::size_t places = static_cast<std::size_t>(6176 - exp);
        std::string text;
        if (places < digits.size()) {
            text = digits.substr(0, digits.size() - places) + "." +
                   digits.substr(digits.size() - places);
        } else {
            text = "0.";
            text.append(places - digits.size(), '0');
            text += digits;
        }
        while (!text.empty() && text.back() == '0') text.pop_back();
        while (!text.empty() && text.back() == '.') text.pop_back();
        if (negative) out += '-';
        out += text;
    } else if (exp <= 6216) {
        if (negative) out += '-';
        out += digits;
        out.append(static_cast<std::size_t>(exp - 6176), '0');
    } else {
        double v = static_cast<double>(coeff) * std::pow(10.0, exp - 6176);
        numfmt::append_general(out, negative ? -v : v);
    }
}

void render_date(double seconds, std::string& out) {
    std::int64_t s = round_seconds(seconds);
    // Division truncates toward zero; the adjustment below turns it into a floor. For example, -1
    // gives day -1 at 86399 seconds, which is "2000-12-31 23:59:59".
    std::int64_t days = s / 86400;
    std::int64_t secs = s % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    // Civil from days, counted from 0000-03-01 (2001-01-01 is 730,791 days after it).
    std::int64_t z = days + 730791;
    // An era is 400 years of 146097 days, and the negative case floors.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Months are counted from March, so January and February belong to the next year. For example,
    // day 0 gives mp 10, m 1 and y 2000 + 1, which is "2001-01-01".
    if (m <= 2) ++y;
    if (y < 0)
        fmt::format_to(std::back_inserter(out), "-{:04}-{:02}-{:02}", -y, m, d);
    else
        fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", y, m, d);
    // Midnight shows no time, and a whole minute shows no seconds. For example, 3600 gives
    // "2001-01-01 01:00".
    if (secs != 0) {
        fmt::format_to(std::back_inserter(out), " {:02}:{:02}", secs / 3600, secs / 60 % 60);
        if (secs % 60 != 0) fmt::format_to(std::back_inserter(out), ":{:02}", secs % 60);
    }
}

void render_duration(double seconds, std::string& out) {
    // Hours are not wrapped into days. For example, 3725.4 gives "1:02:05" and -90 gives
    // "-0:01:30".
    if (seconds < 0) out += '-';
    double r = std::round(std::fabs(seconds));
    std::uint64_t n =
        r >= 1.8446744073709552e19 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(r);
    fmt::format_to(std::back_inserter(out), "{}:{:02}:{:02}", n / 3600, n / 60 % 60, n % 60);
}

void render_record(std::string_view record, std::string& out) {
    // A record that cannot be read appends nothing.
    if (auto v = read_cell(record)) render_values(*v, out);
}

namespace {

void render_values(const CellValues& cv, std::string& out) {
    const CellValues* v = &cv;
    switch (v->type) {
        // A decimal takes precedence over a double.
        case 2:
        case 10:
            if (v->decimal)
                render_decimal(*v->decimal, out);
            else if (v->number)
                numfmt::append_general(out, *v->number);
            break;
        case 5:
            if (v->date && std::isfinite(*v->date)) render_date(*v->date, out);
            break;
        case 6:
            // A missing or non-positive number reads as FALSE.
            out += v->number && *v->number > 0 ? "TRUE" : "FALSE";
            break;
        case 7:
            if (v->number && std::isfinite(*v->number)) render_duration(*v->number, out);
            break;
        case 8:
            out += "#ERROR";
            break;
        default:
            break;
    }
}

}  // namespace
}  // namespace kiv::iwork
