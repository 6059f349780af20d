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

// 200 (whole file), 206 (one range) or 416, with Accept-Ranges, Content-Disposition
// (inline_disposition), Content-Type and, for svg, htm, xml and html, k_document_csp. Errors: "raw:
// path is a directory", "raw: {os error}", "raw: seek: {os error}".
Result<Response> api_raw(std::string_view path, const std::string* range_value);

// The size from the path's status (links followed), or -1.
std::int64_t file_size(std::string_view path);

std::string raw_seek_error(int err);

// `inline; filename="{ascii}"; filename*=UTF-8''{percent-encoded}` for the path's last
// component (invalid UTF-8 as U+FFFD): the quoted name keeps printable ASCII but '"', '\' and
// '%', each other character one '_'; the encoded one keeps the attribute characters of HTTP
// parameters. Plain "inline" for a path without a name. Never a control character.
std::string inline_disposition(std::string_view path);

}  // namespace kiv::server
