// What the server sends for "/" and "/vendor/": the page and the vendor scripts, as built into
// the program by the web module. Immutable bytes with static storage; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace kiv::server {

// The page: one HTML document with one "</head>", in front of which the server puts the
// settings and home-folder blocks.
std::string_view page_html();

// The stored gzip member of a vendor script, or nothing for any other name.
std::optional<std::string_view> vendor_file(std::string_view name);

inline constexpr std::string_view k_vendor_content_type = "text/javascript";

}  // namespace kiv::server
