// The workbook-level parts of an xlsx-family package (xlsx, xlsm, xltx, xltm): sheet names, the
// chosen sheet's entry, shared strings and number formats, read before the sheet's rows stream.
// Pure functions over an open package; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/xml/tokenizer.h"
#include "numfmt/numfmt.h"
#include "sheet/store.h"
#include "util/result.h"
#include "zip/zip.h"

namespace kiv::xlsx {

inline constexpr std::uint64_t k_max_shared_string = 268435456;  // raw bytes of one string
inline constexpr std::uint64_t k_max_shared_total = 268435456;   // decoded bytes of all

struct XlsxWorkbook {
    std::vector<std::string> sheet_names;
    std::string sheet_entry;  // the chosen sheet's zip entry, as stored
    sheet::StringPool strings;
    numfmt::NumFmtTable formats;  // carries the date1904 flag
};

// Reads the workbook, shared-string and styles parts of the package. A sheet index past the end
// chooses the last sheet. Errors: read_part's text for the main part, "xlsx: workbook xml: {}",
// "xlsx: sharedStrings xml: {}", "xlsx: styles xml: {}", "xlsx: workbook has no sheets",
// "zip: entry not found: {}" for a missing sheet part.
Result<XlsxWorkbook> read_xlsx_workbook(const zip::Archive& archive, std::uint64_t sheet);

// Decodes the _xHHHH_ escapes of OOXML text; invalid ones stay as written.
std::string unescape_xstring(std::string_view text);

// The tag's numFmtId as an unsigned 32-bit number (trimmed, "+" accepted), or nothing.
std::optional<std::uint32_t> numfmt_id_attr(const xml::Event& tag);

// Unsigned decimal with white space trimmed and one leading "+" accepted.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace kiv::xlsx
