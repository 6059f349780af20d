// Excel 97-2003 workbooks (BIFF5 and BIFF8): one sheet read whole into a finished SheetStore.
// The workbook stream comes out of the OLE2 container (cfb/cfb.h); its records are walked twice,
// once for the workbook-wide records (formats, shared strings, date system, sheet list) and once
// for the chosen sheet's cells and layout. Formulas keep only their cached results. Encrypted
// workbooks are recognised and refused, never decrypted. Damaged data inside the stream is
// tolerated: a truncated record ends its pass and an unreadable string drops only its cell.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sheet/store.h"
#include "util/result.h"

namespace kiv::xls {

inline constexpr std::uint64_t k_max_file_bytes = 536870912;
inline constexpr std::uint64_t k_max_shared_text = 268435456;
// No sheet can show more distinct strings than its cell limit allows; the cap keeps a table of
// millions of empty strings from costing gigabytes of bookkeeping.
inline constexpr std::uint64_t k_max_shared_strings = 16777216;

// Reads the file at `path` (at most 512 MiB) and loads sheet `sheet` (the last sheet when past
// the end). Errors: "xls: stat: {}", "xls: read: {}", "xls: file is {} bytes, over the {} byte
// limit", and those of read_xls_bytes.
Result<std::unique_ptr<sheet::SheetStore>> read_xls_sheet(const std::string& path,
                                                          std::uint64_t sheet);

// read_xls_sheet for the workbook opener, which shares the store.
Result<std::shared_ptr<sheet::SheetStore>> load_xls_workbook(const std::string& path,
                                                             std::uint64_t sheet);

// The same over the whole file in memory. Errors: "xls: not an Excel 97-2003 file (no OLE2
// header; it may be HTML or CSV renamed to .xls)", the OLE2 texts with the label "xls", "xls: no
// Workbook stream (not an Excel file?)", "xls: empty workbook stream", "xls: unsupported Excel
// version (only Excel 5.0 and later are supported)", "xls: file is password-protected", "xls:
// workbook has no sheets", "xls: corrupt file (sheet offset past end of stream)", the cell-limit
// text of sheet::store_cell.
Result<std::unique_ptr<sheet::SheetStore>> read_xls_bytes(std::string_view file,
                                                          std::uint64_t sheet);

// Reads across the pieces of a record continued by CONTINUE records (the SST body, then the
// bodies of its CONTINUEs), moving to the next piece when one is used up.
class PieceCursor {
  public:
    explicit PieceCursor(std::span<const std::string_view> pieces) : pieces_(pieces) {}
    // n bytes, or nothing when the pieces run out first.
    std::optional<std::string> read_continued(std::size_t n);
    // Skips n bytes the same way; false when the pieces run out first.
    bool skip(std::uint64_t n);
    // What is left of the current piece.
    std::string_view rest() const;
    void advance(std::size_t n) { offset_ += n; }
    // Moves to the start of the next piece; false when there is none.
    bool next_piece();

  private:
    std::span<const std::string_view> pieces_;
    std::size_t piece_ = 0;
    std::size_t offset_ = 0;
};

// The shared strings of an SST record body (from offset 8 on, as the first piece) and its
// CONTINUE bodies. Stops at the first damaged string, after the text passes k_max_shared_text
// bytes, or at k_max_shared_strings strings.
std::vector<std::string> read_sst(std::span<const std::string_view> pieces);

// An RK number: a 30-bit integer or the high bits of a binary64, optionally divided by 100.
double decode_rk(std::uint32_t rk);

// The Text cell "TRUE" or "FALSE".
sheet::CellValue bool_text(bool value);

}  // namespace kiv::xls
