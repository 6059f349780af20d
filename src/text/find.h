// /api/find: the next (or previous) line holding a piece of text, from a given line, wrapping
// around the file once, plus the number of matches for files of at most 64 MiB. Reads bounded
// windows (1 MiB plus the needle, one per search thread), so memory stays small whatever the
// file's size; a span of 8 MiB or more is searched by several threads.
//
// Thread-safety: any request thread may call it; only the line index cache is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/line_index.h"
#include "util/result.h"

namespace kiv::text {

inline constexpr std::uint64_t k_find_window = 1ull << 20;
inline constexpr std::uint64_t k_parallel_find_from = 8ull << 20;
inline constexpr std::uint64_t k_count_limit = 64ull << 20;

struct FindQuery {
    std::string_view path;
    std::string_view q;       // the needle, percent-decoded bytes
    std::string_view s;       // start line as given: digits with an optional "+", else 0
    bool rev = false;         // exactly "1"
    bool exact_case = false;  // exactly "1"; otherwise smart case
};

// Fills a FindQuery from a query map (any map of string keys to string values).
template <class Map>
FindQuery find_query_from(std::string_view path, const Map& query) {
    auto get = [&](const char* key) -> std::string_view {
        auto it = query.find(key);
        return it == query.end() ? std::string_view{} : std::string_view(it->second);
    };
    return FindQuery{path, get("q"), get("s"), get("rev") == "1", get("case") == "1"};
}

// {"line":L,"wrapped":W,"count":C} or {"line":null,"count":C}; C is null for an empty needle or
// a file over 64 MiB. Errors: "stat {}: {}", "lines: index: {}", "find: {}", the changed text.
kiv::Result<std::string> api_find(LineIndexCache& indexes, const FindQuery& query);

// The start line parameter: decimal digits with one optional leading "+"; anything else is 0.
std::uint64_t parse_start_line(std::string_view s);
// True when the needle asks for exact case: it holds A-Z or any Unicode upper-case letter.
bool needle_has_uppercase(std::string_view needle);
bool is_uppercase(char32_t c);

// The first (forwards) or last (backwards) match lying wholly inside [start, end), searched in
// windows of `window` match starts that overlap by the needle's length less one. The needle is
// already folded when `ignore_case` (A-Z to a-z); the file's bytes compare folded the same way.
// `threads` 0 chooses by the span's size (one thread below 8 MiB); the answer never depends on
// it, and a read error counts only when no match lies before the failed window.
ReadResult<std::optional<std::uint64_t>> find_in_range(const File& file, std::uint64_t start,
                                                       std::uint64_t end, std::string_view needle,
                                                       bool ignore_case, bool backwards,
                                                       std::uint64_t window = k_find_window,
                                                       unsigned threads = 0);

// The number of non-overlapping matches in the first `size` bytes, counted from the start (each
// search resumes after the match), reading windows of `window` bytes plus the needle's length.
ReadResult<std::uint64_t> count_matches(const File& file, std::uint64_t size,
                                        std::string_view needle, bool ignore_case,
                                        std::uint64_t window = k_find_window);

// The number of the line holding byte `offset`.
ReadResult<std::uint64_t> line_of_offset(const File& file, const LineIndex& index,
                                         std::uint64_t offset);

}  // namespace kiv::text
