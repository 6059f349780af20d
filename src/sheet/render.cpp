#include "sheet/render.h"

#include <algorithm>

#include "numfmt/render.h"
#include "util/encode.h"

namespace kiv::sheet {

namespace {

// Walks the stored rows of a window and hands each row's cell texts to `sink`: begin_row(),
// then cell(text) or empties(n) in column order, then end_row(). Runs of empty cells arrive as
// one empties(n), so a sink can keep a wide, mostly empty row cheaply.
template <class Sink>
void walk_rows(const SheetStore& store, uint64_t start, uint64_t count, Sink& sink,
               std::vector<RenderedExtra>& extras) {
    using K = DecodedCell::Kind;
    const SheetState& st = store.state;
    const uint64_t first = std::min(start, st.rows);
    const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    const uint64_t last = std::min(end, st.rows);
    if (first >= last) return;
    const uint64_t k = first / k_index_every;
    if (k >= st.index.size()) return;
    size_t chunk = st.index[k].chunk;
    size_t off = st.index[k].offset;
    std::string text;
    for (uint64_t row = k * k_index_every; row < last; ++row) {
        while (chunk < st.chunks.size() && off >= st.chunks[chunk].size()) {
            ++chunk;
            off = 0;
        }
        if (chunk >= st.chunks.size()) break;
        const std::string_view bytes = st.chunks[chunk];
        auto width = read_varint(bytes, off);
        // Rows are never wider than the sheet; a wider one is damage, and its runs could ask
        // for billions of empty texts.
        if (!width || width->value > k_max_columns) break;
        off = width->next;
        if (row < first) {
            for (uint64_t i = 0; i < width->value;) {
                DecodedCell c = decode_cell(bytes, off);
                if (c.next == std::string_view::npos || c.repeat > width->value - i) return;
                off = c.next;
                i += c.repeat;
            }
            continue;
        }
        sink.begin_row();
        bool row_ended = false;
        for (uint64_t i = 0; i < width->value;) {
            DecodedCell c = decode_cell(bytes, off);
            if (c.next == std::string_view::npos || c.repeat > width->value - i) {
                // The row's structure is broken: keep what was read and stop the walk.
                sink.end_row();
                return;
            }
            off = c.next;
            const uint64_t column = i;
            i += c.repeat;
            if (row_ended) continue;  // only skipping to the next row
            text.clear();
            switch (c.kind) {
                case K::Empty:
                    if (c.repeat > 1) {
                        sink.empties(c.repeat);
                        continue;
                    }
                    break;
                case K::Shared:
                    text = store.strings.get(c.index);
                    break;
                case K::Text:
                    text = c.text;
                    break;
                case K::Bool:
                    text = c.boolean ? "TRUE" : "FALSE";
                    break;
                case K::Number:
                    numfmt::append_cell_number(text, store.formats, c.number, c.style);
                    break;
                case K::Malformed:
                    row_ended = true;
                    continue;
            }
            if (c.extra) extras.push_back({row - first, column, std::string(*c.extra)});
            sink.cell(text);
            if (sink.over()) {
                // This row does not fit: the window ends before it.
                while (!extras.empty() && extras.back().row == row - first) extras.pop_back();
                sink.drop_row();
                return;
            }
        }
        sink.end_row();
        if (sink.full()) return;
    }
}

struct VectorSink {
    std::vector<std::vector<std::string>>& rows;
    void begin_row() { rows.emplace_back(); }
    void cell(const std::string& text) { rows.back().push_back(text); }
    void empties(uint64_t n) { rows.back().resize(rows.back().size() + n); }
    void end_row() {}
    bool over() const { return false; }
    bool full() const { return false; }
    void drop_row() {}
};

struct JsonSink {
    std::string& out;
    uint64_t budget;
    bool first_row = true, first_cell = true;
    bool cut = false;
    size_t row_start = 0;
    void begin_row() {
        row_start = out.size();
        if (!first_row) out += ',';
        first_cell = true;
        out += '[';
    }
    void cell(const std::string& text) {
        if (!first_cell) out += ',';
        first_cell = false;
        if (!first_row || text.empty() || out.size() + text.size() <= budget) {
            util::append_json_string(out, text);
            return;
        }
        // The first row alone passes the budget: its texts are cut where the budget ends.
        size_t keep = budget > out.size() ? std::min<size_t>(budget - out.size(), text.size()) : 0;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
        util::append_json_string(out, std::string(text, 0, keep).append(k_cut_mark));
        cut = true;
    }
    void empties(uint64_t n) {
        for (uint64_t k = 0; k < n; ++k) {
            if (!first_cell) out += ',';
            first_cell = false;
            out += "\"\"";
        }
    }
    void end_row() {
        out += ']';
        first_row = false;
    }
    // A later row took the text past the budget.
    bool over() const { return !first_row && out.size() > budget; }
    bool full() const { return out.size() >= budget; }
    void drop_row() { out.resize(row_start); }
};

}  // namespace

RenderedRows render_rows(const SheetStore& store, uint64_t start, uint64_t count) {
    std::lock_guard lock(store.mu);
    return render_rows_locked(store, start, count);
}

RenderedRows render_rows_locked(const SheetStore& store, uint64_t start, uint64_t count) {
    RenderedRows out;
    VectorSink sink{out.rows};
    walk_rows(store, start, count, sink, out.extras);
    return out;
}

RenderedJson render_rows_json_locked(const SheetStore& store, uint64_t start, uint64_t count,
                                     uint64_t budget) {
    RenderedJson out;
    JsonSink sink{out.rows, budget};
    walk_rows(store, start, count, sink, out.extras);
    if (sink.cut) out.cut_row = start;
    return out;
}

}  // namespace kiv::sheet
