/*
 * Passes the server's requests for the page and vendor scripts straight to the web module's
 * built-in bytes.
 */
#include "server/assets.h"

#include "web/page.h"

namespace kiv::server {

std::string_view page_html() { return web::page_html(); }

std::optional<std::string_view> vendor_file(std::string_view name) { return web::vendor_file(name); }

}  // namespace kiv::server
