/*
 * Splits a request target at its first "?" into an undecoded path and a map of decoded query keys
 * to values, where a later duplicate key overwrites the earlier one; query_u64 joins a lookup with
 * a strict decimal reader and a caller's fallback.
 */
#include "server/url.h"

#include "util/encode.h"

namespace kiv::server {

bool is_path_key(std::string_view key) {
    return key == "p" || key == "d" || key == "e" || key == "m";
}

ParsedUrl parse_request_url(std::string_view target) {
    ParsedUrl out;
    std::size_t q = target.find('?');
    out.path = target.substr(0, q);
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        // Without another "&" the rest becomes empty, and the loop ends after this piece.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string key = util::decode_query_value(piece.substr(0, eq));
        std::string value;
        if (eq != std::string_view::npos) {
            std::string_view coded = piece.substr(eq + 1);
            // The test runs on the decoded key, so "%70" counts as the path key "p" and keeps its
            // bytes.
            value = is_path_key(key) ? util::decode_query_bytes(coded)
                                     : util::decode_query_value(coded);
        }
        out.query.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

const std::string* query_get(const QueryMap& query, std::string_view key) {
    auto it = query.find(std::string(key));
    return it == query.end() ? nullptr : &it->second;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        std::uint64_t d = std::uint64_t(c - '0');
        // v*10+d fits only while v <= (UINT64_MAX-d)/10: with v = 1844674407370955161, d = 5
        // passes and gives UINT64_MAX, while d = 6 fails.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

std::uint64_t query_u64(const QueryMap& query, std::string_view key, std::uint64_t fallback) {
    const std::string* v = query_get(query, key);
    std::uint64_t n = 0;
    if (!v || !parse_u64(*v, n)) return fallback;
    return n;
}

}  // namespace kiv::server
