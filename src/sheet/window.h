// The answer to a window of rows of a workbook sheet (the /api/sheet JSON around the rendered
// rows), and the cache weight of a store. The route itself is workbook/service.h.
#pragma once

#include <cstdint>
#include <string>

#include "sheet/render.h"
#include "sheet/store.h"

namespace kiv::sheet {

// The cache weight of a store: chunk capacities, names (bytes + 24 each), 8 per index entry,
// pool bytes and 4 per pooled string; at least the file size. Takes the store's lock.
std::uint64_t sheet_weight(const SheetStore& store, std::uint64_t file_size);

// The workbook answer for a window already rendered, from the store's state (the caller holds
// store.mu).
std::string sheet_answer_locked(const SheetStore& store, const RenderedJson& window);

}  // namespace kiv::sheet
