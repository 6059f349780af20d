// The API dispatcher: every /api/ route but the long poll. One table row per route (name, whether
// it needs p, handler, reply kind) chooses the route by the exact path; p is checked, the handler
// reads its parameters and runs, and the row's reply kind turns its result into an answer. A
// failure carries its status from where it is made: a path the system will not let us read is
// 403 with the permission text whichever step was refused (its status read before the handler;
// its open or its listing, asked of the system again once a handler failed), naming the place
// that is closed (the folder on the way, or the path itself) in its text and as "closed"; a
// handler's error text becomes 409 when the file changed while it was read, and otherwise 422
// with an "error" usage event. The status never depends on how an error text ends: parts of
// those texts come from the files themselves (entry names, for one).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"
#include "server/state.h"
#include "server/url.h"

namespace kiv::server {

// Sends an answer that a route gives after the dispatcher has returned.
using Responder = std::move_only_function<void(Response)>;

// How a route may answer after the dispatcher has returned: a route whose answer needs a
// converter job takes `respond` (leaving it empty) and hands it to the job, whose end calls it,
// on whichever thread; `wanted` tells the job whether the client is still there.
struct Later {
    Responder respond;
    std::function<bool()> wanted;
};

// Runs on a request thread and never sends itself: gives the answer (an error is an answer too),
// or nothing when a route has taken `later->respond` to answer when its job ends. Without
// `later` every route answers before it returns.
std::optional<Response> api_dispatch(ServerState& state, std::string_view path,
                                     const QueryMap& query, const std::string* range_value,
                                     Later* later = nullptr);

// The answer for a failed handler of a route that needs p: 409 for the changed-file text; 403
// "open {path}: {os error}" (denied_reply) when the system refuses to let the route read p (for
// ls, the folder it lists); else an "error" usage event (the path hidden as "<file>") and 422.
Response handler_error(ServerState& state, std::string_view path, std::string_view p,
                       std::string_view error);

// /api/openurl's check: http, https or mailto (letter case ignored), at most 4096 bytes, no
// control character (below U+0020, or U+007F to U+009F).
bool openurl_allowed(std::string_view url);

// The link handed to the desktop's opener. A mailto link keeps only the parameters a mail link
// needs (to, cc, bcc, subject, body, in-reply-to; names judged after percent-decoding, any
// letter case) and loses its fragment, so that no mail program, however it reads the rest, can
// be told to attach a file. An address list or value whose decoding would read as further
// parameters ("x%26amp;attach=/etc/passwd") keeps only its safe beginning, re-encoded. Safe
// parts are kept exactly as they came; every other link is returned unchanged.
std::string mail_link_to_open(std::string_view url);

}  // namespace kiv::server
