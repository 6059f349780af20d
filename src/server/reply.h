// The reply builders: every answer of the server is made by one of these. None sends anything;
// the request thread finishes and sends the response (router.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/http.h"

namespace kiv::server {

using SharedText = std::shared_ptr<const std::string>;

inline constexpr std::string_view k_json_type = "application/json";
inline constexpr std::string_view k_text_type = "text/plain; charset=utf-8";
// For bytes a browser could run as a document (an SVG, an HTML page, an archive's entry) when
// they are opened outside the page: no script, and nothing fetched (an SVG's external images
// would tell a server that the file was opened).
inline constexpr std::string_view k_document_csp = "default-src 'none'; sandbox";

Response typed_reply(unsigned status, std::string bytes, std::string_view type);
// {"error":M} with M = json_string(message), Content-Type application/json.
Response error_reply(unsigned status, std::string_view message);
// 403 for a place the system closes to us: {"error":"{step} {closed}: {os error}","closed":
// closed}, with "xclosed", its bytes, when they are not UTF-8; the page names the place from it.
Response denied_reply(std::string_view step, std::string_view closed, int err);
Response json_reply(std::string text);
// Sent from the shared copy, never copied.
Response text_reply(SharedText text);
// Sent from the shared copy as well: the listing stays alive while it is written.
Response shared_json_reply(SharedText text);
Response empty_json_reply();
// "image/gif" for bytes starting "GIF", else "image/webp"; sandboxed.
Response image_reply(std::string bytes);
// Content-Type from the extension of the last "!/" level of the entry path; k_document_csp.
Response entry_reply(std::string_view entry_path, std::string bytes);

}  // namespace kiv::server
