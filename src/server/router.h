// The request threads: each takes the next request from the HTTP layer's queue, checks Host and
// token, routes it (the long poll, the page, the icon, the vendor scripts, the API dispatcher
// under a panic guard, 404 otherwise) and finishes the answer with the common headers.
// Every method is routed alike.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "server/state.h"

namespace kiv::server {

using Instant = std::chrono::steady_clock::time_point;

// Body of each request thread; returns only when the queue reports that it is shut.
void serve_requests(std::shared_ptr<HttpServer> server, std::shared_ptr<ServerState> state);

// Handles one request: routes it and sends the answer (or hands a long poll to the watcher).
void handle_request(ServerState& state, PendingRequest pending);

// A Host header whose whole value is "127.0.0.1:<port>" or "localhost:<port>" (the name is
// compared ignoring ASCII case, the value exactly); one match among several is enough.
bool host_allowed(std::uint16_t port, const std::vector<Header>& headers);

// Whether the request's query carries the token as t (compared in constant time): the HTTP
// layer trusts a connection that has shown it.
bool shows_token(std::string_view token, const Request& request);

// The page with the settings (kiv-s) and home folder (kiv-h) blocks in front of its first
// "</head>" and the run's nonce on its script, rebuilt only when the settings text changed.
util::SharedText build_page(ServerState& state);

// Adds X-KIV-Ms, Cache-Control and X-Content-Type-Options, writes the "slow" event and the
// request log line, and sends.
void finish_response(ServerState& state, PendingRequest pending, Response response, Instant start);

// The icon: an SVG document with a 64 by 64 view box.
std::string_view icon_svg();

// The page's Content-Security-Policy: script only from the server's own files and the page's
// one inline script, which carries the run's nonce; so markup that reaches the page by some
// path (a copied document, say) cannot run a handler or an injected script.
std::string page_csp(std::string_view nonce);

}  // namespace kiv::server
