// Windows of rows read out of a SheetStore and turned into the texts the grid shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sheet/store.h"

namespace kiv::sheet {

struct RenderedExtra {
    uint64_t row = 0;  // offset within the window
    uint64_t column = 0;
    std::string text;
    bool operator==(const RenderedExtra&) const = default;
};

struct RenderedRows {
    std::vector<std::vector<std::string>> rows;
    std::vector<RenderedExtra> extras;
};

// Rows start .. start+count-1 (cut to what is stored). Takes the store's lock for the whole
// call, so writers wait; never fails: what cannot be read is left out.
RenderedRows render_rows(const SheetStore& store, uint64_t start, uint64_t count);

// The same for a caller that already holds store.mu.
RenderedRows render_rows_locked(const SheetStore& store, uint64_t start, uint64_t count);

// The JSON text one window of rows may take (as a CSV window's), about.
inline constexpr uint64_t k_window_json_bytes = 16u << 20;

// The same rows written straight as JSON arrays of texts, separated by "," (no outer brackets):
// a wide row of empty cells costs its JSON text only, never one string per cell. The window ends
// before the row that would take the text past `budget` bytes, so it may hold fewer rows than
// asked (the page asks for the rest next); its first row always comes, and only when that row
// alone passes the budget are its texts cut there (each ending in k_cut_mark; `cut_row` names it).
struct RenderedJson {
    std::string rows;
    std::vector<RenderedExtra> extras;
    std::optional<uint64_t> cut_row;
};
RenderedJson render_rows_json_locked(const SheetStore& store, uint64_t start, uint64_t count,
                                     uint64_t budget = k_window_json_bytes);

}  // namespace kiv::sheet
