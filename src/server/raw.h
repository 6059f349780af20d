// /api/raw: a file's bytes unchanged, whole or one byte range, streamed from the open file by
// the connection thread (nothing is read into memory here).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http.h"
#include "util/result.h"

namespace kiv::server {

// What a Range header asks of a file of `size` bytes. Malformed, multiple and foreign-unit
// ranges serve the whole file; a range that starts at or past the end is unsatisfiable.
struct RangeAsk {
    enum Kind { whole, unsatisfiable, range } kind = whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};
RangeAsk parse_range(std::string_view value, std::uint64_t size);

// 200 (whole file), 206 (one range) or 416, with Accept-Ranges, Content-Type and, for svg,
// htm, xml and html, k_document_csp. Errors: "raw: path is a directory", "raw: {os
// error}", "raw: seek: {os error}".
Result<Response> api_raw(std::string_view path, const std::string* range_value);

// The size from the path's status (links followed), or -1.
std::int64_t file_size(std::string_view path);

std::string raw_seek_error(int err);

}  // namespace kiv::server
