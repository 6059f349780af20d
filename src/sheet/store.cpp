#include "sheet/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "util/bytes.h"

namespace kiv::sheet {

namespace {

// Writes v as LEB128 at p (at most 10 bytes); returns the end.
char* write_varint(char* p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

void put_varint(std::string& out, uint64_t v) {
    char buf[10];
    out.append(buf, static_cast<size_t>(write_varint(buf, v) - buf));
}

uint64_t zigzag(int64_t n) {
    return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
int64_t unzigzag(uint64_t u) {
    return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

double pow10(uint8_t e) {
    static constexpr double table[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    return e <= 22 ? table[e] : std::pow(10.0, e);
}

enum Tag : uint8_t {
    TagEmpty = 0,
    TagShared = 1,
    TagInteger = 2,
    TagFloat = 3,
    TagText = 4,
    TagDecimal = 5,
    TagFalse = 6,
    TagTrue = 7,
    TagEmptyRun = 8,  // varint count of empty cells
    TagExtra = 0x80,
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

size_t cell_text_keep(std::string_view text) {
    // A UTF-8 text never holds more UTF-16 units than bytes.
    if (text.size() <= k_max_cell_chars) return text.size();
    uint64_t units = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80) continue;  // inside a sequence
        units += b >= 0xF0 ? 2 : 1;        // four bytes: a surrogate pair
        if (units > k_max_cell_chars) return i;
    }
    return text.size();
}

void cut_cell_text(std::string& text) {
    const size_t keep = cell_text_keep(text);
    if (keep == text.size()) return;
    text.resize(keep);
    text += k_cut_mark;
}

void StringPool::push(std::string_view text) {
    const size_t keep = cell_text_keep(text);
    const std::string_view mark = keep < text.size() ? k_cut_mark : std::string_view();
    if (bytes_.size() + keep + mark.size() <= max_bytes_) {
        bytes_.append(text.substr(0, keep));
        bytes_.append(mark);
    }
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
}

std::string_view StringPool::get(uint64_t i) const {
    if (i >= ends_.size()) return {};
    uint64_t start = i == 0 ? 0 : ends_[i - 1];
    uint64_t end = ends_[i];
    if (start > end || end > bytes_.size()) return {};
    auto boundary = [&](uint64_t at) {
        return at == bytes_.size() || (static_cast<unsigned char>(bytes_[at]) & 0xC0) != 0x80;
    };
    if (!boundary(start) || !boundary(end)) return {};
    return std::string_view(bytes_).substr(start, end - start);
}

namespace {

void put_cell(std::string& out, const CellValue& cell, const std::string* extra) {
    const uint8_t flag = extra ? TagExtra : 0;
    // All but a text's bytes go through one small buffer: one append per cell.
    char buf[32];
    char* p = buf;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Empty>) {
                *p++ = static_cast<char>(TagEmpty | flag);
            } else if constexpr (std::is_same_v<T, Text>) {
                const size_t keep = cell_text_keep(c.text);
                const std::string_view mark =
                    keep < c.text.size() ? k_cut_mark : std::string_view();
                *p++ = static_cast<char>(TagText | flag);
                p = write_varint(p, keep + mark.size());
                out.append(buf, static_cast<size_t>(p - buf));
                out.append(c.text, 0, keep);
                out += mark;
                p = buf;
            } else if constexpr (std::is_same_v<T, Shared>) {
                *p++ = static_cast<char>(TagShared | flag);
                p = write_varint(p, c.index);
            } else if constexpr (std::is_same_v<T, Number>) {
                // Both bounds keep the conversion defined; NaN fails the first test.
                if (std::fabs(c.value) < 9e15 && c.value - std::trunc(c.value) == 0) {
                    *p++ = static_cast<char>(TagInteger | flag);
                    p = write_varint(p, zigzag(static_cast<int64_t>(c.value)));
                } else {
                    *p++ = static_cast<char>(TagFloat | flag);
                    uint64_t bits = std::bit_cast<uint64_t>(c.value);
                    for (int k = 0; k < 8; ++k) *p++ = static_cast<char>(bits >> (8 * k));
                }
                p = write_varint(p, c.style);
            } else if constexpr (std::is_same_v<T, Decimal>) {
                if (c.scale == 0) {
                    *p++ = static_cast<char>(TagInteger | flag);
                    p = write_varint(p, zigzag(c.mantissa));
                } else {
                    *p++ = static_cast<char>(TagDecimal | flag);
                    p = write_varint(p, zigzag(c.mantissa));
                    *p++ = static_cast<char>(c.scale);
                }
                p = write_varint(p, c.style);
            } else {
                *p++ = static_cast<char>((c.value ? TagTrue : TagFalse) | flag);
            }
        },
        cell);
    if (p > buf) out.append(buf, static_cast<size_t>(p - buf));
    if (extra) {
        put_varint(out, extra->size());
        out += *extra;
    }
}

void put_empty_cells(std::string& out, uint64_t n) {
    if (n == 0) return;
    if (n == 1) {
        out += static_cast<char>(TagEmpty);
        return;
    }
    out += static_cast<char>(TagEmptyRun);
    put_varint(out, n);
}

// Extras by column in ascending order, a later extra for a column replacing an earlier one;
// columns past the sheet are dropped (a hostile column number would otherwise ask for billions
// of empty cells, or wrap to a width of 0). Extras already in that order (the usual case) are
// used as they are: `last` stays empty and the function answers true.
bool sorted_extras(std::span<const CellExtra> extras,
                   std::vector<std::pair<uint64_t, const std::string*>>& last) {
    bool in_order = true;
    for (size_t i = 0; i < extras.size() && in_order; ++i)
        in_order =
            extras[i].column < k_max_columns && (i == 0 || extras[i - 1].column < extras[i].column);
    if (in_order) return true;
    std::vector<std::pair<uint64_t, const std::string*>> out;
    out.reserve(extras.size());
    for (const auto& e : extras)
        if (e.column < k_max_columns) out.emplace_back(e.column, &e.text);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Keep the last of each column.
    last.reserve(out.size());
    for (const auto& e : out) {
        if (!last.empty() && last.back().first == e.first)
            last.back() = e;
        else
            last.push_back(e);
    }
    return false;
}

// Writes a row of `width` cells (widened by its extras) whose cells are given as `count` pairs
// (column, value) in ascending column order by `cell(k)`; columns not given are empty. Empty
// values are skipped, so the gaps around them become runs.
template <class CellAt>
void encode_sparse(RowBatch& batch, uint64_t width, size_t count, std::span<const CellExtra> extras,
                   CellAt cell) {
    std::vector<std::pair<uint64_t, const std::string*>> sorted;
    const bool in_order = sorted_extras(extras, sorted);
    const size_t extra_count = in_order ? extras.size() : sorted.size();
    const auto extra_column = [&](size_t k) {
        return in_order ? extras[k].column : sorted[k].first;
    };
    const auto extra_text = [&](size_t k) { return in_order ? &extras[k].text : sorted[k].second; };
    if (extra_count > 0) width = std::max<uint64_t>(width, extra_column(extra_count - 1) + 1);
    batch.widest = std::max(batch.widest, width);
    std::string& out = batch.bytes;
    put_varint(out, width);
    static const CellValue k_empty = Empty{};
    size_t ci = 0, ei = 0;
    // The next non-empty cell at or after ci, as (column, value); column = width when none.
    auto next_cell = [&]() -> std::pair<uint64_t, const CellValue*> {
        for (; ci < count; ++ci) {
            auto [column, value] = cell(ci);
            if (column >= width) break;
            if (!std::holds_alternative<Empty>(*value)) return {column, value};
        }
        ci = count;
        return {width, nullptr};
    };
    uint64_t at = 0;  // next column to write
    while (at < width) {
        const auto [cell_column, value] = next_cell();
        const uint64_t next_extra = ei < extra_count ? extra_column(ei) : width;
        const uint64_t next = std::min(cell_column, next_extra);
        put_empty_cells(out, next - at);
        at = next;
        if (at >= width) break;
        const CellValue* v = cell_column == at ? value : &k_empty;
        if (cell_column == at) ++ci;
        const std::string* extra = next_extra == at ? extra_text(ei++) : nullptr;
        put_cell(out, *v, extra);
        ++at;
    }
}

}  // namespace

void encode_row(RowBatch& batch, std::span<const CellValue> cells,
                std::span<const CellExtra> extras) {
    batch.offsets.push_back(batch.bytes.size());
    // No row is wider than the sheet, so a reader can trust widths and runs to be small.
    const size_t n = std::min<uint64_t>(cells.size(), k_max_columns);
    encode_sparse(batch, n, n, extras,
                  [&](size_t k) { return std::pair<uint64_t, const CellValue*>(k, &cells[k]); });
}

void encode_placed_row(RowBatch& batch, std::span<const PlacedCell> cells,
                       std::span<const CellExtra> extras) {
    batch.offsets.push_back(batch.bytes.size());
    uint64_t width = 0;
    bool plain = extras.empty();  // and the columns strictly ascending
    for (size_t k = 0; k < cells.size(); ++k) {
        const auto& c = cells[k];
        if (c.column < k_max_columns && !std::holds_alternative<Empty>(c.value))
            width = std::max(width, c.column + 1);
        if (k > 0 && cells[k - 1].column >= c.column) plain = false;
    }
    if (plain) {
        // Most rows: the walk below without extras to merge.
        batch.widest = std::max(batch.widest, width);
        std::string& out = batch.bytes;
        put_varint(out, width);
        uint64_t at = 0;
        for (const auto& c : cells) {
            if (c.column >= width) break;
            if (std::holds_alternative<Empty>(c.value)) continue;
            put_empty_cells(out, c.column - at);
            put_cell(out, c.value, nullptr);
            at = c.column + 1;
        }
        return;
    }
    encode_sparse(batch, width, cells.size(), extras, [&](size_t k) {
        return std::pair<uint64_t, const CellValue*>(cells[k].column, &cells[k].value);
    });
}

namespace {

void append_batch(SheetState& st, const RowBatch& batch) {
    const std::string_view bytes = batch.bytes;
    for (size_t r = 0; r < batch.offsets.size(); ++r) {
        if (st.rows >= k_max_rows) break;
        const size_t begin = batch.offsets[r];
        const size_t end = r + 1 < batch.offsets.size() ? batch.offsets[r + 1] : bytes.size();
        const std::string_view row = bytes.substr(begin, end - begin);
        if (st.chunks.empty() ||
            (!st.chunks.back().empty() && st.chunks.back().size() + row.size() > k_chunk_bytes)) {
            st.chunks.emplace_back();
            st.chunks.back().reserve(std::max<size_t>(k_chunk_bytes, row.size()));
        }
        ChunkBytes& chunk = st.chunks.back();
        if (st.rows % k_index_every == 0)
            st.index.push_back(
                {static_cast<uint32_t>(st.chunks.size() - 1), static_cast<uint32_t>(chunk.size())});
        chunk.append(row);
        ++st.rows;
    }
    st.columns = std::max(st.columns, std::min(batch.widest, k_max_columns));
}

// The watchers whose rows are there (or whose store is done), taken out under the lock.
std::vector<std::move_only_function<void()>> due_watchers_locked(const SheetStore& store) {
    std::vector<std::move_only_function<void()>> due;
    auto& w = store.watchers;
    for (auto it = w.begin(); it != w.end();) {
        if (store.state.done || store.state.rows >= it->first) {
            due.push_back(std::move(it->second));
            it = w.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

}  // namespace

void when_rows(const SheetStore& store, uint64_t want, std::move_only_function<void()> ready) {
    {
        std::lock_guard lock(store.mu);
        if (!store.state.done && store.state.rows < want) {
            store.watchers.emplace_back(want, std::move(ready));
            return;
        }
    }
    ready();
}

void flush_rows(SheetStore& store, RowBatch& batch) {
    if (batch.offsets.empty()) return;
    std::vector<std::move_only_function<void()>> due;
    {
        std::lock_guard lock(store.mu);
        append_batch(store.state, batch);
        if (!store.watchers.empty()) due = due_watchers_locked(store);
    }
    batch.bytes.clear();
    batch.offsets.clear();
    store.cv.notify_all();
    for (auto& ready : due) ready();
}

void append_rows(SheetState& state, RowBatch& batch) {
    if (batch.offsets.empty()) return;
    append_batch(state, batch);
    batch.bytes.clear();
    batch.offsets.clear();
}

void publish_sheet_header(SheetStore& store, SheetHeader header, uint64_t row_cap) {
    {
        std::lock_guard lock(store.mu);
        std::swap(store.state.header, header);
        store.state.row_cap = std::min(row_cap, k_max_rows);
    }
    store.cv.notify_all();
    // The old header is freed here, off the lock.
}

void finish_sheet(SheetStore& store, std::optional<std::string> status) {
    std::vector<std::move_only_function<void()>> due;
    {
        std::lock_guard lock(store.mu);
        store.state.done = true;
        std::swap(store.state.final_status, status);
        due = due_watchers_locked(store);
    }
    store.cv.notify_all();
    for (auto& ready : due) ready();
}

std::unique_ptr<SheetStore> build_sheet(std::vector<std::string> names,
                                        const std::vector<std::vector<CellValue>>& rows,
                                        const std::vector<std::vector<CellExtra>>& extras,
                                        const std::vector<std::string>& strings,
                                        numfmt::NumFmtTable formats) {
    StringPool pool;
    for (const auto& s : strings) pool.push(s);
    auto store =
        std::make_unique<SheetStore>(std::move(names), std::move(pool), std::move(formats));
    RowBatch batch;
    for (size_t i = 0; i < rows.size(); ++i) {
        encode_row(batch, rows[i],
                   i < extras.size() ? std::span<const CellExtra>(extras[i])
                                     : std::span<const CellExtra>());
        if (batch.rows() >= 4096) flush_rows(*store, batch);
    }
    flush_rows(*store, batch);
    finish_sheet(*store, std::nullopt);
    return store;
}

Result<void> store_cell(std::vector<std::vector<CellValue>>& grid, uint64_t& count, uint64_t row,
                        uint64_t column, CellValue value) {
    if (std::holds_alternative<Empty>(value)) return {};
    if (auto* t = std::get_if<Text>(&value); t && t->text.empty()) return {};
    if (row >= k_max_rows || column >= k_max_columns) return {};
    uint64_t fresh;
    if (row >= grid.size())
        fresh = column + 1;
    else
        fresh = column + 1 > grid[row].size() ? column + 1 - grid[row].size() : 0;
    const uint64_t room = count > k_cell_limit ? 0 : k_cell_limit - count;
    if (fresh > room)
        return fail(fmt::format("sheet: allocated cells exceed the {} cell limit", k_cell_limit));
    count += fresh;
    if (grid.size() <= row) grid.resize(row + 1);
    auto& cells = grid[row];
    if (cells.size() <= column) cells.resize(column + 1);
    cells[column] = std::move(value);
    return {};
}

void wait_for_rows(const SheetStore& store, uint64_t want,
                   std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(store.mu);
    while (!store.state.done && store.state.rows < want) {
        if (store.cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
}

std::optional<Varint> read_varint(std::string_view bytes, size_t pos) {
    uint64_t v = 0;
    for (unsigned k = 0; k < 10; ++k) {
        if (pos >= bytes.size()) return std::nullopt;
        auto b = static_cast<unsigned char>(bytes[pos++]);
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
        if (!(b & 0x80)) return Varint{v, pos};
    }
    return std::nullopt;
}

namespace {

// Fills c (which starts as a default, malformed cell) and returns the position after the cell,
// or npos when the bytes do not hold a whole cell. A cell whose only fault is bad UTF-8 comes
// back with its position but kind Malformed. One out-parameter keeps the hot path free of
// struct copies.
size_t decode_into(DecodedCell& c, std::string_view bytes, size_t pos) {
    using K = DecodedCell::Kind;
    constexpr size_t bad = std::string_view::npos;
    if (pos >= bytes.size()) return bad;
    const auto tag = static_cast<unsigned char>(bytes[pos++]);
    bool bad_utf8 = false;
    auto read_text = [&](std::string_view& out) {
        auto len = read_varint(bytes, pos);
        if (!len || len->value > bytes.size() - len->next) return false;
        out = bytes.substr(len->next, len->value);
        pos = len->next + len->value;
        if (!is_valid_utf8(out)) bad_utf8 = true;
        return true;
    };
    auto read_style = [&] {
        auto v = read_varint(bytes, pos);
        if (!v) return false;
        c.style = v->value;
        pos = v->next;
        return true;
    };
    switch (tag & 0x7F) {
        case TagEmpty:
            c.kind = K::Empty;
            break;
        case TagShared: {
            auto v = read_varint(bytes, pos);
            if (!v) return bad;
            c.kind = K::Shared;
            c.index = v->value;
            pos = v->next;
            break;
        }
        case TagInteger: {
            auto v = read_varint(bytes, pos);
            if (!v) return bad;
            pos = v->next;
            c.kind = K::Number;
            c.number = static_cast<double>(unzigzag(v->value));
            if (!read_style()) return bad;
            break;
        }
        case TagFloat: {
            if (bytes.size() - pos < 8) return bad;
            const uint64_t bits = util::load_le64(bytes.data() + pos);
            pos += 8;
            c.kind = K::Number;
            c.number = std::bit_cast<double>(bits);
            if (!read_style()) return bad;
            break;
        }
        case TagText:
            if (!read_text(c.text)) return bad;
            c.kind = K::Text;
            break;
        case TagDecimal: {
            auto v = read_varint(bytes, pos);
            if (!v || v->next >= bytes.size()) return bad;
            auto scale = static_cast<uint8_t>(bytes[v->next]);
            pos = v->next + 1;
            c.kind = K::Number;
            c.number = static_cast<double>(unzigzag(v->value)) / pow10(scale);
            if (!read_style()) return bad;
            break;
        }
        case TagEmptyRun: {
            auto v = read_varint(bytes, pos);
            if (!v || v->value == 0 || v->value > k_max_columns) return bad;
            pos = v->next;
            c.kind = K::Empty;
            c.repeat = v->value;
            break;
        }
        case TagFalse:
        case TagTrue:
            c.kind = K::Bool;
            c.boolean = (tag & 0x7F) == TagTrue;
            break;
        default:
            return bad;
    }
    if (tag & TagExtra) {
        std::string_view extra;
        if (!read_text(extra)) return bad;
        c.extra = extra;
    }
    if (bad_utf8) c.kind = K::Malformed;
    return pos;
}

}  // namespace

DecodedCell decode_cell(std::string_view bytes, size_t pos) {
    DecodedCell c;
    c.next = decode_into(c, bytes, pos);
    if (c.next == std::string_view::npos || c.kind == DecodedCell::Kind::Malformed) {
        const size_t next = c.next;
        c = DecodedCell{};
        c.next = next;  // kept only when the structure was intact (bad UTF-8)
    }
    return c;
}

}  // namespace kiv::sheet
