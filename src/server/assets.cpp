#include "server/assets.h"

namespace kiv::server {

// A minimal page until the web module's page is linked in.
std::string_view page_html() {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>KIV</title></head>"
           "<body><p>KIV is serving. The page is not part of this build.</p></body></html>";
}

std::optional<std::string_view> vendor_file(std::string_view) { return std::nullopt; }

}  // namespace kiv::server
