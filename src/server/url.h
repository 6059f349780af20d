// Splitting a request target into its path and its decoded query. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv::server {

using QueryMap = std::unordered_map<std::string, std::string>;

struct ParsedUrl {
    std::string_view path;  // the bytes before the first "?", not percent-decoded
    // Keys and values decoded by util::decode_query_value, except the values of the path keys
    // (is_path_key), which keep their exact bytes (util::decode_query_bytes): a file name need
    // not be UTF-8, and made valid it would name no file. Write those through lossy_utf8 into
    // any JSON or text a person reads.
    QueryMap query;
};

// "p" (the file of every route, and the watched file), "d" (the watched folder), "e" (an
// archive entry, its nested levels joined by "!/": a member's name is the archive's bytes) and
// "m" (the same address in the exact form, archive::exact_address).
bool is_path_key(std::string_view key);

// Pieces are split at "&" (empty pieces skipped), each at its first "=" (a piece without "="
// is a key with the empty value); a key that comes again replaces the earlier value.
// The path borrows from `target`.
ParsedUrl parse_request_url(std::string_view target);

// The value of `key`, or nullptr.
const std::string* query_get(const QueryMap& query, std::string_view key);

// An unsigned decimal number: one leading "+" allowed, digits only, no white space, no
// overflow; anything else is nothing.
bool parse_u64(std::string_view text, std::uint64_t& out);

// The number under `key` read by parse_u64, or `fallback` when the key is absent or the value
// does not read.
std::uint64_t query_u64(const QueryMap& query, std::string_view key, std::uint64_t fallback);

}  // namespace kiv::server
