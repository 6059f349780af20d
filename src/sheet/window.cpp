#include "sheet/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "util/encode.h"

namespace kiv::sheet {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::uint64_t sheet_weight(const SheetStore& store, std::uint64_t file_size) {
    std::uint64_t w = 0;
    for (const std::string& name : store.names) w = saturating_add(w, name.size() + 24);
    w = saturating_add(w, store.strings.bytes().size() + 4 * std::uint64_t(store.strings.size()));
    {
        std::lock_guard<std::mutex> g(store.mu);
        for (const ChunkBytes& chunk : store.state.chunks) w = saturating_add(w, chunk.capacity());
        w = saturating_add(w, 8 * std::uint64_t(store.state.index.size()));
    }
    return std::max(w, file_size);
}

std::string sheet_answer_locked(const SheetStore& store, const RenderedJson& window) {
    const SheetState& st = store.state;
    const std::uint64_t total = st.done ? st.rows : std::max(st.rows, st.row_cap);
    std::string out = "{\"sheets\":";
    out += util::json_string_array(store.names);
    out += fmt::format(",\"total\":{},\"cols\":{},\"done\":{},\"rows\":[", total, st.columns,
                       st.done ? "true" : "false");
    out += window.rows;
    const SheetHeader& h = st.header;
    out += fmt::format("],\"frozen\":[{},{}],\"defw\":{},\"widths\":[", h.frozen_rows,
                       h.frozen_columns, h.default_width);
    const std::uint64_t widths = std::min<std::uint64_t>(st.columns, h.widths.size());
    for (std::uint64_t i = 0; i < widths; ++i) {
        if (i) out += ',';
        out += fmt::format("{}", h.widths[i]);
    }
    out += "],\"f\":[";
    for (std::size_t i = 0; i < window.extras.size(); ++i) {
        const RenderedExtra& e = window.extras[i];
        if (i) out += ',';
        out += fmt::format("[{},{},", e.row, e.column);
        util::append_json_string(out, e.text);
        out += ']';
    }
    out += ']';
    if (st.final_status) {
        out += ",\"warn\":";
        util::append_json_string(out, *st.final_status);
    } else if (window.cut_row) {
        out += ",\"warn\":";
        util::append_json_string(
            out, fmt::format("sheet: row {} holds more than {} MiB of text and is shown cut",
                             *window.cut_row + 1, k_window_json_bytes >> 20));
    }
    out += '}';
    return out;
}

}  // namespace kiv::sheet
