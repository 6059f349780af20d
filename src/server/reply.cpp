/*
 * Builds every Response the server sends: a status, a Content-Type header and a body. JSON error
 * bodies are written through util's JSON string writer, and any text that may hold raw path bytes
 * goes through lossy_utf8 first. The image and entry builders also add a Content-Security-Policy,
 * so bytes opened outside the page cannot run script or fetch anything.
 */
#include "server/reply.h"

#include "kind/kind.h"
#include "util/encode.h"
#include "util/path.h"

namespace kiv::server {

Response typed_reply(unsigned status, std::string bytes, std::string_view type) {
    Response r;
    r.status = status;
    r.add_header("Content-Type", std::string(type));
    r.body = std::move(bytes);
    return r;
}

Response error_reply(unsigned status, std::string_view message) {
    std::string body = "{\"error\":";
    // Error texts may carry a path's bytes (a name that is not UTF-8); the answer stays valid.
    util::append_json_string(body, util::lossy_utf8(message));
    body += '}';
    return typed_reply(status, std::move(body), k_json_type);
}

// The closed place appears twice. It goes lossily into "closed" for display, and
// append_exact_member may add it as "xclosed" with its exact bytes. The status is always 403.
Response denied_reply(std::string_view step, std::string_view closed, int err) {
    const std::string text =
        util::io_error_text(std::string(step) + " " + std::string(closed), err);
    std::string body = "{\"error\":";
    util::append_json_string(body, util::lossy_utf8(text));
    body += ",\"closed\":";
    util::append_json_string(body, util::lossy_utf8(closed));
    util::append_exact_member(body, "xclosed", closed);
    body += '}';
    return typed_reply(403, std::move(body), k_json_type);
}

Response json_reply(std::string text) {
    return typed_reply(200, std::move(text), k_json_type);
}

Response text_reply(SharedText text) {
    Response r;
    r.add_header("Content-Type", std::string(k_text_type));
    r.body = std::move(text);
    return r;
}

Response shared_json_reply(SharedText text) {
    Response r;
    r.add_header("Content-Type", std::string(k_json_type));
    r.body = std::move(text);
    return r;
}

Response empty_json_reply() {
    return json_reply("{}");
}

Response image_reply(std::string bytes) {
    // Only the first three bytes are checked. An empty, short or non-"GIF" body is labelled WebP.
    bool gif = bytes.size() >= 3 && bytes.compare(0, 3, "GIF") == 0;
    Response r = typed_reply(200, std::move(bytes), gif ? "image/gif" : "image/webp");
    r.add_header("Content-Security-Policy", "sandbox");
    return r;
}

Response entry_reply(std::string_view entry_path, std::string bytes) {
    std::string_view name = entry_path;
    // For "a.zip!/b.tar!/c.svg" the cut lands at the last "!/", so name is "c.svg" and the type
    // comes from ".svg". A path without "!/" uses its whole text.
    if (std::size_t cut = entry_path.rfind("!/"); cut != std::string_view::npos)
        name = entry_path.substr(cut + 2);
    Response r = typed_reply(200, std::move(bytes), kind::mime_type(util::lower_extension(name)));
    r.add_header("Content-Security-Policy", std::string(k_document_csp));
    return r;
}

}  // namespace kiv::server
