/*
 * Routes each request taken from the HTTP queue. The long poll and its WebSocket form branch off
 * before any URL parsing. Every other request is checked for an allowed Host, then served as the
 * page, the icon, a gzipped vendor file or, with a valid token, an API route; anything else gets
 * 404. Answers made here end in finish_response, which adds timing and cache headers, logs and
 * sends; the long poll's callback adds its own headers instead. API routes may keep the responder
 * and answer later from a job, so the request's path and Range header are copied first. The page
 * is rebuilt only when the settings text changes, under page_lock.
 */
#include "server/router.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "server/dispatch.h"
#include "server/reply.h"
#include "server/url.h"
#include "server/watch_socket.h"
#include "util/ascii.h"
#include "util/encode.h"
#include "util/panic.h"
#include "util/path.h"
#include "web/page.h"

namespace kiv::server {

namespace {

constexpr std::string_view k_icon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">"
    "<rect x=\"4\" y=\"4\" width=\"56\" height=\"56\" rx=\"12\" fill=\"#2f6fdf\"/>"
    "<path d=\"M18 16h28v6H18zM18 29h28v6H18zM18 42h18v6H18z\" fill=\"#fff\"/></svg>";

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A start later than the end gives 0 ms rather than a negative time.
double ms_between(Instant start, Instant end) {
    if (end < start) return 0;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The route text of a usage event: the path with its leading "/api/" removed (repeatedly).
std::string_view event_route(std::string_view path) {
    while (starts_with(path, "/api/")) path.remove_prefix(5);
    return path;
}

// A query without a "t" parameter fails at once. Otherwise the value is compared with secret_equal
// against the run's token.
bool token_in(const QueryMap& query, std::string_view token) {
    const std::string* t = query_get(query, "t");
    return t && util::secret_equal(*t, token);
}

bool token_ok(const ServerState& state, const QueryMap& query) {
    return token_in(query, state.token);
}

// The name is matched ignoring ASCII case, and the first match wins. Later headers of the same
// name are not looked at.
const std::string* first_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (util::ascii_iequal(h.name, name)) return &h.value;
    return nullptr;
}

std::string replace_lt(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

// The long poll: checks, then the hand-off to the watcher thread, which answers it later.
void handle_watch(ServerState& state, PendingRequest pending, Instant start) {
    // A copy, because pending is moved into the reply callback below, and the callback parses this
    // text again for its log line.
    const std::string target = pending.request().target;
    ParsedUrl url = parse_request_url(target);
    // The long poll skips handle_request's checks, so Host and token are checked here, Host first.
    if (!host_allowed(state.port, pending.request().headers))
        return finish_response(state, std::move(pending), error_reply(403, "bad host"), start);
    if (!token_ok(state, url.query))
        return finish_response(state, std::move(pending),
                               error_reply(403, "missing or wrong token"), start);
    auto file = watch::watch_target_param(url.query, "p", "v");
    if (!file)
        return finish_response(state, std::move(pending), error_reply(422, file.error()), start);
    auto folder = watch::watch_target_param(url.query, "d", "dv");
    if (!folder)
        return finish_response(state, std::move(pending), error_reply(422, folder.error()), start);
    // Each parameter pair may be absent, but at least one of the file and folder targets must be
    // given.
    if (!*file && !*folder)
        return finish_response(state, std::move(pending),
                               error_reply(422, "watch: nothing to watch"), start);

    // The reply callback owns the request from here on and adds its own headers (no X-KIV-Ms:
    // a poll's time is the watcher's waiting, not work).
    watch::WatchReply reply = [pending = std::move(pending), target, start, marks = state.marks,
                               log = state.log_requests](std::uint16_t status,
                                                         std::string body) mutable {
        // A body holding a "v" member records a watch mark for tracing; other bodies leave no
        // mark.
        if (body.find("\"v\"") != std::string::npos) trace::push_mark(*marks, "\"ev\":\"watch\"");
        Response r = json_reply(std::move(body));
        r.status = status;
        r.add_header("Cache-Control", "no-store");
        r.add_header("X-Content-Type-Options", "nosniff");
        if (log) {
            // The callback captures only copies (target, start, marks, the log flag) and never
            // ServerState, so it can run on the watcher thread after this function has returned.
            ParsedUrl u = parse_request_url(target);
            const std::string* p = query_get(u.query, "p");
            std::fprintf(stderr, "%s",
                         fmt::format("kiv: GET /api/watch {} {:.3f}ms {}\n", status,
                                     ms_between(start, std::chrono::steady_clock::now()),
                                     util::lossy_utf8(p ? *p : std::string()))
                             .c_str());
        }
        pending.send(std::move(r));
    };
    const std::string* client = query_get(url.query, "c");
    watch::WatchRequest request{client ? *client : std::string(), std::move(*file),
                                std::move(*folder), std::move(reply)};
    // The send happens under watch_lock. When it fails, request still holds the callback, which is
    // used below.
    bool sent = false;
    {
        auto g = state.watch_lock.lock();
        if (g.poisoned()) return;  // the poll is dropped; its connection closes
        sent = state.watch_tx.send(request);
    }
    if (sent) {
        // The watcher is woken only after the lock is released.
        watch::wake_watcher(state.watch_kq);
        return;
    }
    // When the watcher channel refuses the request, the poll is answered at once with 503 through
    // the same callback. It still gets the no-store headers and the log line.
    std::string off = "{\"error\":";
    util::append_json_string(off, "live reload is off");
    off += '}';
    request.reply(503, std::move(off));
}

// An /api/ route. One whose answer needs a converter job takes the responder and returns at once;
// the job's end sends the answer, so this thread goes on serving others meanwhile.
void handle_api(ServerState& state, PendingRequest pending, const ParsedUrl& url, Instant start) {
    // Copies: the request goes with the responder, which may answer before the dispatcher returns.
    const std::string path(url.path);
    // The header lives in the request, which moves into the responder. The pointer is therefore
    // re-aimed at a local copy, and a missing header stays null.
    const std::string* range = first_header(pending.request().headers, "range");
    std::string range_value = range ? *range : std::string();
    if (range) range = &range_value;
    Later later;
    // Read before the next line moves pending into the responder.
    later.wanted = pending.client_waiting();
    later.respond = [&state, pending = std::move(pending), start](Response r) mutable {
        finish_response(state, std::move(pending), std::move(r), start);
    };
    // A panic gives an empty outer result and becomes a 500. An empty inner result means the route
    // keeps the responder and will answer from its job.
    auto r = util::catch_panic([&] { return api_dispatch(state, path, url.query, range, &later); });
    if (!r)
        r = error_reply(500, "internal error: handler panicked");
    else if (!*r)
        return;  // answered later, by the route's job
    // A route that took the responder answers through it, also when it failed after taking it.
    if (later.respond) later.respond(std::move(**r));
}

}  // namespace

std::string_view icon_svg() {
    return k_icon;
}

// The nonce is put inside 'nonce-…' in script-src. frame-ancestors 'none' keeps the page out of
// any frame.
std::string page_csp(std::string_view nonce) {
    return fmt::format(
        "default-src 'self'; script-src 'self' 'nonce-{}'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; media-src 'self'; frame-src 'self' about: data: blob:; "
        "object-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'",
        nonce);
}

bool shows_token(std::string_view token, const Request& request) {
    return token_in(parse_request_url(request.target).query, token);
}

bool host_allowed(std::uint16_t port, const std::vector<Header>& headers) {
    const std::string a = fmt::format("127.0.0.1:{}", port);
    const std::string b = fmt::format("localhost:{}", port);
    for (const auto& h : headers)
        if (util::ascii_iequal(h.name, "host") && (h.value == a || h.value == b)) return true;
    return false;
}

util::SharedText build_page(ServerState& state) {
    // The settings are read before page_lock is taken. The cache key is this exact text, and an
    // equal text returns the same shared page without rebuilding it.
    std::string settings = util::read_settings(state.state_dir);
    auto g = state.page_lock.lock();
    if (state.page_cache && state.page_cache->first == settings) return state.page_cache->second;

    const char* home = std::getenv("HOME");
    // HOME that is unset or not valid UTF-8 becomes the JSON string "".
    std::string h = util::json_string(home && util::is_valid_utf8(home) ? home : "");
    std::string block = "<script type=\"application/json\" id=\"kiv-s\">" + replace_lt(settings) +
                        "</script><script type=\"application/json\" id=\"kiv-h\">" + replace_lt(h) +
                        "</script></head>";
    std::string page(web::page_html());
    // The page has one inline script (the build checks it), after "</head>".
    if (std::size_t at = page.find("<script>"); at != std::string::npos)
        page.replace(at, 8, "<script nonce=\"" + state.nonce + "\">");
    // The block ends with "</head>", so replacing the first "</head>" puts both JSON blocks just
    // before it. A page without "</head>" gets no blocks.
    if (std::size_t at = page.find("</head>"); at != std::string::npos) page.replace(at, 7, block);
    auto shared = std::make_shared<const std::string>(std::move(page));
    // emplace replaces any previous entry, so only the latest settings' page is kept.
    state.page_cache.emplace(std::move(settings), shared);
    return shared;
}

void finish_response(ServerState& state, PendingRequest pending, Response response, Instant start) {
    const Request& req = pending.request();
    // This time goes into X-KIV-Ms. The slow check below takes a second reading that also covers
    // header building.
    const double ms = ms_between(start, std::chrono::steady_clock::now());
    const std::string ms_text = fmt::format("{:.3f}", ms);
    response.add_header("X-KIV-Ms", ms_text);
    // The test is on the raw target, so only targets starting "/vendor/" are cached for a year;
    // everything else, errors included, is no-store.
    response.add_header("Cache-Control", starts_with(req.target, "/vendor/")
                                             ? "private, max-age=31536000, immutable"
                                             : "no-store");
    response.add_header("X-Content-Type-Options", "nosniff");

    const double ms2 = ms_between(start, std::chrono::steady_clock::now());
    // A "slow" event needs a target under /api/, more than 100 ms, and a logger. The route is
    // given without its "/api/" prefixes, and the extension comes from the "p" parameter.
    if (ms2 > 100.0 && starts_with(req.target, "/api/") && state.logger) {
        ParsedUrl url = parse_request_url(req.target);
        const std::string* p = query_get(url.query, "p");
        std::string_view pv = p ? std::string_view(*p) : std::string_view();
        trace::log_event(*state.logger, "slow",
                         {{"route", util::json_string(event_route(url.path))},
                          {"ext", util::json_string(util::lower_extension(pv))},
                          {"ms", fmt::format("{:.1f}", ms2)},
                          {"p", trace::path_field(*state.logger, pv)}});
    }
    if (state.log_requests) {
        ParsedUrl url = parse_request_url(req.target);
        const std::string* p = query_get(url.query, "p");
        std::string line =
            fmt::format("kiv: {} {} {} {}ms {}\n", req.method, url.path, response.status, ms_text,
                        util::lossy_utf8(p ? *p : std::string()));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    pending.send(std::move(response));
}

void handle_request(ServerState& state, PendingRequest pending) {
    const Instant start = std::chrono::steady_clock::now();
    const Request& req = pending.request();
    // The prefix includes '?', so "/api/watch" without a query goes on to the API dispatcher
    // instead.
    if (starts_with(req.target, "/api/watch?")) {
        if (wants_websocket(req)) return handle_watch_socket(state, std::move(pending), start);
        return handle_watch(state, std::move(pending), start);
    }

    ParsedUrl url = parse_request_url(req.target);
    Response response;
    // Applies to every route below, including the page and the icon.
    if (!host_allowed(state.port, req.headers)) {
        response = error_reply(403, "bad host");
    } else if (url.path == "/") {
        response.add_header("Content-Type", "text/html; charset=utf-8");
        response.body = build_page(state);
        response.add_header("Content-Security-Policy", page_csp(state.nonce));
    } else if (url.path == "/favicon.ico" || url.path == "/logo.svg") {
        response.add_header("Content-Type", "image/svg+xml");
        response.body = StaticBody{k_icon};
    } else if (starts_with(url.path, "/vendor/")) {
        // The 8 characters of "/vendor/" are removed, so "/vendor/x.js" looks up "x.js".
        auto file = web::vendor_file(url.path.substr(8));
        if (file) {
            response.add_header("Content-Type", std::string(web::vendor_content_type));
            response.body = StaticBody{*file};
            // The stored files are already gzip data and are sent as they are.
            response.add_header("Content-Encoding", "gzip");
        } else {
            response = error_reply(404, "no such vendor file");
        }
    } else if (starts_with(url.path, "/api/")) {
        if (!token_ok(state, url.query)) {
            response = error_reply(403, "missing or wrong token");
        } else {
            // handle_api sends its own answer, so this returns without the finish_response below.
            return handle_api(state, std::move(pending), url, start);
        }
    } else {
        response = error_reply(404, "no such route");
    }
    finish_response(state, std::move(pending), std::move(response), start);
}

void serve_requests(std::shared_ptr<HttpServer> server, std::shared_ptr<ServerState> state) {
    for (;;) {
        std::optional<PendingRequest> next = server->next_request();
        // An empty result means the queue is shut, which ends this thread.
        if (!next) return;
        // A failure outside the dispatcher's own guard (the page build, say) drops this one
        // request (its connection closes) and keeps the thread serving.
        (void)util::catch_panic([&] { handle_request(*state, std::move(*next)); });
    }
}

}  // namespace kiv::server
