#pragma once
// The page every window shows, and the vendor scripts it loads, as built into the program.
// Both are immutable bytes with static storage; safe to read from any thread.
#include <optional>
#include <string_view>

namespace kiv::web {

// The page as one HTML document (one style sheet, one inline strict-mode script). The server
// puts the kiv-s and kiv-h JSON blocks in front of its one "</head>" before sending it.
std::string_view page_html();

// The gzip member of a vendor script ("katex.min.js", "mermaid.min.js", "pdf.min.mjs",
// "pdf.worker.min.mjs"), sent as stored with Content-Encoding gzip; nullopt for any other
// name, and for every name in a build made without node_modules.
std::optional<std::string_view> vendor_file(std::string_view name);

// The page's background colour ("#rrggbb" or "#rgb", as theme.css writes it) in the theme
// "night", "light" or "mono"; any other name gives night's.
std::string_view theme_background(std::string_view theme);

// The Content-Type of every vendor script.
inline constexpr std::string_view vendor_content_type = "text/javascript";

}  // namespace kiv::web
