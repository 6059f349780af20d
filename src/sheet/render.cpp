#include "sheet/render.h"

#include "numfmt/render.h"

namespace kiv::sheet {

RenderedRows render_rows(const SheetStore& store, uint64_t start, uint64_t count) {
    std::lock_guard lock(store.mu);
    return render_rows_locked(store, start, count);
}

RenderedRows render_rows_locked(const SheetStore& store, uint64_t start, uint64_t count) {
    using K = DecodedCell::Kind;
    RenderedRows out;
    const SheetState& st = store.state;
    const uint64_t first = std::min(start, st.rows);
    const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    const uint64_t last = std::min(end, st.rows);
    if (first >= last) return out;
    const uint64_t k = first / k_index_every;
    if (k >= st.index.size()) return out;
    size_t chunk = st.index[k].chunk;
    size_t off = st.index[k].offset;
    out.rows.reserve(last - first);
    for (uint64_t row = k * k_index_every; row < last; ++row) {
        while (chunk < st.chunks.size() && off >= st.chunks[chunk].size()) {
            ++chunk;
            off = 0;
        }
        if (chunk >= st.chunks.size()) break;
        const std::string_view bytes = st.chunks[chunk];
        auto width = read_varint(bytes, off);
        if (!width) break;
        off = width->next;
        if (row < first) {
            for (uint64_t i = 0; i < width->value; ++i) {
                DecodedCell c = decode_cell(bytes, off);
                if (c.next == std::string_view::npos) return out;
                off = c.next;
            }
            continue;
        }
        std::vector<std::string> cells;
        cells.reserve(std::min<uint64_t>(width->value, k_max_columns));
        bool row_ended = false;
        for (uint64_t i = 0; i < width->value; ++i) {
            DecodedCell c = decode_cell(bytes, off);
            if (c.next == std::string_view::npos) {
                // The row's structure is broken: keep what was read and stop the walk.
                out.rows.push_back(std::move(cells));
                return out;
            }
            off = c.next;
            if (row_ended) continue;  // only skipping to the next row
            std::string text;
            switch (c.kind) {
            case K::Empty: break;
            case K::Shared: text = store.strings.get(c.index); break;
            case K::Text: text = c.text; break;
            case K::Bool: text = c.boolean ? "TRUE" : "FALSE"; break;
            case K::Number: numfmt::append_cell_number(text, store.formats, c.number, c.style); break;
            case K::Malformed: row_ended = true; continue;
            }
            if (c.extra) out.extras.push_back({row - first, i, std::string(*c.extra)});
            cells.push_back(std::move(text));
        }
        out.rows.push_back(std::move(cells));
    }
    return out;
}

}  // namespace kiv::sheet
