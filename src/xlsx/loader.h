// Progressive loading of one xlsx-family sheet: a "kiv-xlsx" thread per sheet inflates the
// sheet's zip entry on a scoped helper thread into a bounded channel of 256 KiB chunks and parses
// it as the chunks arrive, publishing rows into the shared SheetStore in batches, so a sheet of
// any size loads in constant memory apart from the rows stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sheet/store.h"
#include "util/result.h"
#include "zip/zip.h"

namespace kiv::xlsx {

inline constexpr std::size_t k_chunk_bytes = 262144;
inline constexpr std::size_t k_channel_slots = 4;
inline constexpr std::uint64_t k_max_sheet_bytes = 4294967296;  // decompressed; then input ends
inline constexpr std::uint64_t k_relief_above = 16777216;

// What the "kiv-xlsx" thread owns.
struct XlsxJob {
    std::string entry;  // the sheet's zip entry name
    zip::Archive package;
    std::shared_ptr<sheet::SheetStore> store;
    std::uint64_t entry_size = 0;  // declared uncompressed size, 0 when unknown
};

// Loads the sheet's rows into the store (does not finish it). Errors: "xlsx: zip: entry not
// found: {}", "xlsx: sheet xml: {}", "xlsx: inflate thread panicked", "xlsx: the sheet parser
// panicked" (the inflate thread could not be started), and "xlsx: the sheet was cut at the size
// limit of {cap} bytes" when the sheet XML goes on past `cap` (the rows before the cut stay).
// `store` must be the caller's only reference that the parser may use to see whether anybody
// else still wants the rows. `cap` is lowered by tests only.
Result<void> load_xlsx_sheet(const zip::Archive& package, std::string_view entry,
                             const std::shared_ptr<sheet::SheetStore>& store,
                             std::uint64_t cap = k_max_sheet_bytes);

// The thread body: load_xlsx_sheet under a panic guard, then finish_sheet with none, the error
// text, or "xlsx: the sheet parser panicked"; then the package is closed, the store let go, and
// after an entry over 16 MiB the allocator is asked to return free memory.
void xlsx_parser_thread(XlsxJob job);

// The request side of a progressive load: opens the package, reads the workbook, makes the store
// and starts its "kiv-xlsx" thread; returns the store while it fills. Errors: open_ooxml_zip's
// texts, "xlsx: {}" around the package layer's texts, "xlsx: start parser thread: {}".
Result<std::shared_ptr<sheet::SheetStore>> start_xlsx_sheet(const std::string& path,
                                                            std::uint64_t sheet);

// True when an entry of this declared size earns a memory relief after its load.
inline bool wants_memory_relief(std::uint64_t entry_size) {
    return entry_size > k_relief_above;
}

// A finished store of one sheet of an xlsx-family file, loaded whole on the calling thread (the
// workbook opener's xlsx branch). Errors: open_ooxml_zip's texts, "xlsx: {}" around the package
// layer's texts, or a failed load's final status when it stored no row.
Result<std::shared_ptr<sheet::SheetStore>> load_xlsx_workbook(const std::string& path,
                                                              std::uint64_t sheet);

}  // namespace kiv::xlsx
