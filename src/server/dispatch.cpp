#include "server/dispatch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "archive/archive.h"
#include "convert/conversions.h"
#include "image/exif.h"
#include "image/frames.h"
#include "server/finder.h"
#include "server/listing.h"
#include "server/meta.h"
#include "server/paths.h"
#include "server/raw.h"
#include "server/reply.h"
#include "server/settle.h"
#include "server/spawn.h"
#include "trace/usage_log.h"
#include "util/ascii.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/fingerprint.h"
#include "util/path.h"
#include "util/state.h"
#include "util/thread.h"
#include "workbook/service.h"

namespace kiv::server {

namespace {

constexpr std::size_t k_settings_max = 4096;
constexpr std::uint64_t k_lines_max = 5000;
constexpr std::uint64_t k_sheet_rows_max = 2000;
// The page's frozen rows at most.
constexpr std::uint64_t k_sheet_head_max = 20;

bool query_is(const QueryMap& query, std::string_view key, std::string_view value) {
    const std::string* v = query_get(query, key);
    return v && *v == value;
}

std::string_view route_name(std::string_view path) {
    while (path.size() >= 5 && path.substr(0, 5) == "/api/") path.remove_prefix(5);
    return path;
}

bool path_exists(const std::string& path) {
    auto c = util::to_c_path(path);
    struct stat st {};
    return c && ::stat(c->c_str(), &st) == 0;
}

// --- How a route answers -----------------------------------------------------------------

// A route that has handed its answer to a job: the job's end answers it.
struct Deferred {};

// What a handler hands back on success; the route's reply kind says which builder answers it.
using Payload = std::variant<std::monostate, std::string, util::SharedText, Response, Deferred>;

// A failed route. The status is chosen where the failure is made, never read back from the text:
// parts of these texts come from the files themselves (entry names, for one).
struct ApiError {
    unsigned status = 422;
    std::string text;
    bool logged = false;  // writes the "error" usage event, the path hidden
};

using Outcome = std::expected<Payload, ApiError>;

std::unexpected<ApiError> refusal(unsigned status, std::string text) {
    return std::unexpected(ApiError{status, std::move(text), false});
}

// A handler's own error text. The changed-file text is 409 so the page keeps its old view;
// every other text is 422 and is logged.
ApiError handler_failure(std::string text) {
    if (text == util::k_changed_text) return {409, std::move(text), false};
    return {422, std::move(text), true};
}

template <class T>
Outcome from_handler(Result<T> r) {
    if (!r) return std::unexpected(handler_failure(std::move(r.error())));
    if constexpr (std::is_void_v<T>)
        return Payload{};
    else
        return Payload{std::move(*r)};
}

enum class ReplyKind { json, shared_json, text, as_is, empty, image, entry };

// What a handler is given. `p` is empty for the routes that need none.
struct Call {
    ServerState& state;
    const std::string& p;
    const QueryMap& query;
    const std::string* range;
    std::string_view path;  // the request's path, "/api/..."
    ReplyKind reply;        // the route's
    Later* later;           // null when the answer cannot wait (then nothing is deferred)
    // The version of the regular file p when the request came (else nothing): a failure after
    // it changed is the changed-file answer.
    const util::FileFingerprint* before = nullptr;
};

// The entry a zipentry request names, for its type: the last name of the exact address m, else
// the address e.
std::string entry_name(const QueryMap& query) {
    if (const std::string* m = query_get(query, "m"))
        return std::move(archive::split_exact_address(*m).back());
    return *query_get(query, "e");
}

Response reply(ReplyKind kind, Payload&& value, const Call& c) {
    switch (kind) {
        case ReplyKind::json:
            return json_reply(std::move(std::get<std::string>(value)));
        case ReplyKind::shared_json:
            return shared_json_reply(std::move(std::get<util::SharedText>(value)));
        case ReplyKind::text:
            return text_reply(std::move(std::get<util::SharedText>(value)));
        case ReplyKind::as_is:
            return std::move(std::get<Response>(value));
        case ReplyKind::empty:
            return empty_json_reply();
        case ReplyKind::image:
            return image_reply(std::move(std::get<std::string>(value)));
        case ReplyKind::entry:
            // The zipentry handler refuses a request without m or e before reading anything.
            return entry_reply(entry_name(c.query), std::move(std::get<std::string>(value)));
    }
    return error_reply(500, "internal error: unknown reply kind");
}

Response failure_reply(ServerState& state, std::string_view path, std::string_view p,
                       const ApiError& error, const util::FileFingerprint* before);
void respond_failure(ServerState& state, std::string path, std::string p, ApiError error,
                     std::optional<util::FileFingerprint> before, std::function<bool()> wanted,
                     Responder respond);

// Hands the request to a job: `start` gets the Delivery whose end answers it, with the route's
// reply kind or its failure, from whichever thread ends the job. The request thread goes on
// serving meanwhile; the job is dropped unrun when the client has gone before its turn.
template <class T, class Start>
Outcome answer_later(const Call& c, Start start) {
    auto answer = [&state = c.state, path = std::string(c.path), p = c.p, query = c.query,
                   kind = c.reply,
                   before = c.before ? std::optional(*c.before) : std::nullopt](Result<T> r) {
        Outcome out = from_handler(std::move(r));
        if (!out) return failure_reply(state, path, p, out.error(), before ? &*before : nullptr);
        return reply(kind, std::move(*out), Call{state, p, query, nullptr, path, kind, nullptr});
    };
    if (!c.later) {
        // No one to answer later: wait here.
        auto r = convert::wait_for<T>(start);
        return Payload{answer(std::move(r))};
    }
    Responder respond = std::move(c.later->respond);
    c.later->respond = nullptr;
    start(convert::Delivery<T>{[answer = std::move(answer), respond = std::move(respond),
                                &state = c.state, path = std::string(c.path), p = c.p,
                                before = c.before ? std::optional(*c.before) : std::nullopt,
                                wanted = c.later->wanted](Result<T> r) mutable {
                                   // A client gone before its job's turn gets no answer (and leaves
                                   // no "error" event): its connection just closes.
                                   if (!r && r.error() == convert::k_dropped_text) return;
                                   // A failure may have to wait for its file to settle: not on the
                                   // converter thread.
                                   if (!r)
                                       return respond_failure(state, std::move(path), std::move(p),
                                                              handler_failure(std::move(r.error())),
                                                              std::move(before), std::move(wanted),
                                                              std::move(respond));
                                   respond(answer(std::move(r)));
                               },
                               c.later->wanted});
    return Payload{Deferred{}};
}

std::optional<std::uint64_t> known_size(const std::string& p) {
    std::int64_t size = file_size(p);
    return size < 0 ? std::nullopt : std::optional<std::uint64_t>(size);
}

// --- The routes without p ----------------------------------------------------------------

Outcome route_mark(const Call& c) {
    ServerState& state = c.state;
    trace::push_mark(*state.marks, trace::mark_fields(c.query));
    const std::string* ev = query_get(c.query, "ev");
    if (ev && (*ev == "cmd" || *ev == "open" || *ev == "reload" || *ev == "jserror") &&
        state.logger) {
        auto fields = trace::event_fields(c.query, *state.logger);
        trace::log_event(*state.logger, *ev, fields);
    }
    return Payload{};
}

Outcome route_marks(const Call& c) {
    ServerState& state = c.state;
    {
        auto g = state.marks->lock.lock();
        if (g.poisoned()) return Payload{std::string("[]")};
    }
    std::string joined = trace::marks_joined(*state.marks);
    std::string out;
    out.reserve(joined.size() + 2);
    out += '[';
    out += joined;
    out += ']';
    return Payload{std::move(out)};
}

Outcome route_ready(const Call& c) {
    ServerState& state = c.state;
    std::uint64_t ms = 0;
    const std::string* v = query_get(c.query, "ms");
    if (!v || !parse_u64(*v, ms)) {
        auto g = state.ready_lock.lock();
        if (g.poisoned() || !state.ready_ms) return Payload{std::string("{\"ms\":null}")};
        return Payload{fmt::format("{{\"ms\":{}}}", *state.ready_ms)};
    }
    {
        auto g = state.ready_lock.lock();
        if (!g.poisoned()) state.ready_ms = ms;
    }
    if (state.logger)
        trace::log_event(*state.logger, "launch",
                         {{"content_ms", fmt::format("{:.1f}", trace::ms_since_start())},
                          {"page_ms", fmt::format("{}", ms)},
                          {"phases", trace::timings_json()}});
    return Payload{fmt::format("{{\"ms\":{}}}", ms)};
}

Outcome route_recent(const Call& c) {
    ServerState& state = c.state;
    if (query_is(c.query, "clear", "1")) util::clear_recent(state.recent, state.state_dir);
    std::vector<std::string> files = util::recent_entries(state.recent);
    std::erase_if(files, [](const std::string& p) { return !path_exists(p); });
    // A path that is not UTF-8 is listed as text, its bytes at the same place in xfiles.
    std::vector<std::pair<std::size_t, std::string>> exact;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (util::is_valid_utf8(files[i])) continue;
        exact.emplace_back(i, util::percent_encode(files[i]));
        files[i] = util::lossy_utf8(files[i]);
    }
    std::string out = "{\"files\":" + util::json_string_array(files);
    util::append_exact_items(out, "xfiles", files.size(), exact);
    out += '}';
    return Payload{std::move(out)};
}

Outcome route_settings(const Call& c) {
    ServerState& state = c.state;
    const std::string* v = query_get(c.query, "v");
    if (!v) return Payload{util::read_settings(state.state_dir)};
    if (v->size() > k_settings_max || !util::is_balanced_json_object(*v))
        return refusal(422, "settings: expected a JSON object under 4 KiB");
    if (auto saved = util::save_settings(state.state_dir, *v); !saved)
        return refusal(422, std::move(saved.error()));
    if (state.logger) trace::apply_usage_flags(*state.logger, *v);
    return Payload{std::string("{}")};
}

Outcome route_openurl(const Call& c) {
    const std::string* u = query_get(c.query, "u");
    std::string url = u ? *u : std::string();
    if (!openurl_allowed(url))
        return refusal(422, "openurl: only http, https and mailto links open");
    // A document's mail link must not make the mail program attach a file of ours.
    url = mail_link_to_open(url);
    // gio hands the link to the desktop's handler and returns at once.
    auto run = run_program({"gio", "open", url}, {}, false);
    if (!run) return refusal(422, "openurl: " + run.error());
    if (!run->success) return refusal(422, "openurl: open exited with " + run->status_text);
    return Payload{};
}

// The chooser's answer, made whole on the thread that waited for the dialog.
Response choose_reply(const std::vector<std::string>& argv, const std::string& start) {
    auto run = run_program(argv, {{"KIV_CHOOSE_DIR", start}}, true);
    if (!run) return error_reply(422, "open panel: zenity unavailable: " + run.error());
    if (!run->success) return json_reply(std::string("{\"path\":null}"));
    std::string out = util::lossy_utf8(run->out);
    return json_reply("{\"path\":" + util::json_string(util::trim_white_space(out)) + "}");
}

Outcome route_choose(const Call& c) {
    const std::string* pv = query_get(c.query, "p");
    std::string p = pv ? *pv : std::string();
    std::string start = p;
    auto c_path = util::to_c_path(p);
    struct stat st {};
    if (!(c_path && ::stat(c_path->c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        PathSplit split = split_path(p);
        if (split.parent) start = std::string(*split.parent);
    }
    // The chooser is a program of its own, given its start folder as one argument and in the
    // environment; nothing of the request is ever interpreted as code.
    std::vector<std::string> argv{"zenity", "--file-selection", "--title=Open with KIV"};
    if (!start.empty()) argv.push_back("--filename=" + (start.back() == '/' ? start : start + "/"));
    // The dialog may stay open for minutes: a thread of its own waits for it, not a request
    // thread.
    return answer_later<Response>(c, [&](convert::Delivery<Response> to) {
        auto done = std::make_shared<decltype(to.done)>(std::move(to.done));
        auto spawned = util::spawn_thread(
            "kiv-choose", [argv, start, done] { (*done)(choose_reply(argv, start)); });
        if (!spawned) (*done)(choose_reply(argv, start));
    });
}

// --- The routes with p -------------------------------------------------------------------

Outcome route_ls(const Call& c) {
    return from_handler(api_ls(*c.state.ls_cache, c.p));
}
Outcome route_files(const Call& c) {
    return from_handler(api_files(c.state.files_cache, c.p));
}
Outcome route_raw(const Call& c) {
    return from_handler(api_raw(c.p, c.range));
}
Outcome route_exif(const Call& c) {
    return from_handler(image::read_exif(c.p));
}
Outcome route_frames(const Call& c) {
    return from_handler(image::list_frames(c.p));
}
Outcome route_frame(const Call& c) {
    return from_handler(image::read_frame(c.p, query_u64(c.query, "i", 0)));
}
Outcome route_extract(const Call& c) {
    return from_handler(extract_archive(c.p));
}
Outcome route_reveal(const Call& c) {
    return from_handler(reveal_in_finder(c.p));
}

// The first read of a text file scans all of it for its line index (seconds for gigabytes),
// and a search of a large file may read all of it: those run as jobs on the text pool, side by
// side for different files, the service kept alive by the job. Lines of an indexed file, and
// searches of a small one, are answered here.
template <class Work>
Outcome text_route(const Call& c, bool reads_whole_file, Work work) {
    auto fp = util::stat_fingerprint(c.p);
    const bool quick = !fp || (c.state.text->line_indexes->lookup(*fp) &&
                               !(reads_whole_file && fp->size > convert::k_small_input_limit));
    if (quick) return from_handler(work(*c.state.text, c.p, c.query));
    return answer_later<std::string>(c, [&](convert::Delivery<std::string> to) {
        convert::submit_text<std::string>(
            *c.state.convert, c.p, fp->size,
            [work, text = c.state.text, p = c.p, query = c.query] { return work(*text, p, query); },
            std::move(to));
    });
}

Outcome route_find(const Call& c) {
    return text_route(c, true,
                      [](text::TextService& text, const std::string& p, const QueryMap& query) {
                          return text.find(text::find_query_from(p, query));
                      });
}

// md, docx and pptx get the token for the links their converters write.
using TextDelivery = convert::Delivery<util::SharedText>;

// The version a document is asked for (v), when the asker names one.
convert::Version asked_version(const Call& c) {
    if (const std::string* v = query_get(c.query, "v")) return *v;
    return std::nullopt;
}

Outcome route_md(const Call& c) {
    return answer_later<util::SharedText>(c, [&](TextDelivery to) {
        convert::submit_md(*c.state.convert, c.p, c.state.token, std::move(to), asked_version(c));
    });
}
Outcome route_docx(const Call& c) {
    return answer_later<util::SharedText>(c, [&](TextDelivery to) {
        convert::submit_docx(*c.state.convert, c.p, c.state.token, std::move(to), asked_version(c));
    });
}
Outcome route_pptx(const Call& c) {
    return answer_later<util::SharedText>(c, [&](TextDelivery to) {
        convert::submit_pptx(*c.state.convert, c.p, c.state.token, std::move(to), asked_version(c));
    });
}
Outcome route_iwork(const Call& c) {
    return answer_later<util::SharedText>(c, [&](TextDelivery to) {
        convert::submit_iwork(*c.state.convert, c.p, std::move(to), asked_version(c));
    });
}

Outcome route_meta(const Call& c) {
    auto r = api_meta(c.p);
    if (r)
        util::touch_recent(c.state.recent, c.state.state_dir, c.p, query_is(c.query, "peek", "1"));
    return from_handler(std::move(r));
}

Outcome route_lines(const Call& c) {
    return text_route(c, false,
                      [](text::TextService& text, const std::string& p, const QueryMap& query) {
                          text::LinesQuery q{p, query_u64(query, "s", 0),
                                             std::min(query_u64(query, "n", 200), k_lines_max),
                                             query_is(query, "hl", "1"), std::nullopt};
                          if (const std::string* pv = query_get(query, "pv")) q.pv = *pv;
                          return text.lines(q);
                      });
}

Outcome route_doc(const Call& c) {
    convert::ConvertService& conv = *c.state.convert;
    const bool fast = query_is(c.query, "fast", "1");
    return answer_later<util::SharedText>(c, [&](TextDelivery to) {
        if (fast)
            convert::submit_docfast(conv, c.p, c.state.token, std::move(to), asked_version(c));
        else
            convert::submit_doc(conv, c.p, c.state.token, std::move(to), asked_version(c));
    });
}

Outcome route_sheet(const Call& c) {
    std::uint64_t sheet = query_u64(c.query, "sheet", 0);
    std::uint64_t s = query_u64(c.query, "s", 0);
    std::uint64_t n = std::min(query_u64(c.query, "n", 200), k_sheet_rows_max);
    std::uint64_t h = std::min(query_u64(c.query, "h", 0), k_sheet_head_max);
    return answer_later<std::string>(c, [&](convert::Delivery<std::string> to) {
        workbook::api_sheet(*c.state.sheet, *c.state.convert, c.p, sheet, s, n, h, std::move(to));
    });
}

// The page names every level of an address exactly (m); e is the joined form that addresses
// made before (links, saved pages, other programs) use, resolved by what the archives hold. With
// m, e is not read.

// The outer archive (m or e absent or empty) is listed here; an inner path goes through the
// queues.
Outcome route_zip(const Call& c) {
    convert::ConvertService& conv = *c.state.convert;
    if (const std::string* m = query_get(c.query, "m")) {
        if (m->empty()) return from_handler(conv.converters.list_archive_exact(c.p, *m));
        return answer_later<std::string>(c, [&](convert::Delivery<std::string> to) {
            convert::submit_zip_listing_exact(conv, known_size(c.p), c.p, *m, std::move(to));
        });
    }
    const std::string* e = query_get(c.query, "e");
    if (!e || e->empty()) return from_handler(conv.converters.list_archive(c.p, std::string()));
    return answer_later<std::string>(c, [&](convert::Delivery<std::string> to) {
        convert::submit_zip_listing(conv, known_size(c.p), c.p, *e, std::move(to));
    });
}

// An entry of a nested archive goes through the queues; an entry of the file itself is read here.
Outcome route_zipentry(const Call& c) {
    convert::ConvertService& conv = *c.state.convert;
    if (const std::string* m = query_get(c.query, "m")) {
        if (archive::split_exact_address(*m).size() == 1)
            return from_handler(conv.converters.read_archive_entry_exact(c.p, *m));
        return answer_later<std::string>(c, [&](convert::Delivery<std::string> to) {
            convert::submit_zipentry_exact(conv, known_size(c.p), c.p, *m, std::move(to));
        });
    }
    const std::string* e = query_get(c.query, "e");
    if (!e) return std::unexpected(handler_failure("missing e (entry) parameter"));
    if (e->find("!/") == std::string::npos)
        return from_handler(conv.converters.read_archive_entry(c.p, *e));
    return answer_later<std::string>(c, [&](convert::Delivery<std::string> to) {
        convert::submit_zipentry(conv, known_size(c.p), c.p, *e, std::move(to));
    });
}

// --- The table ---------------------------------------------------------------------------

// What a route reads of p, and so what it cannot do when the system refuses it: the path itself
// (a file's bytes, a folder's listing), the folder a listing shows (p's own, or the one holding
// the file p), or nothing.
enum class Reads { nothing, path, listed };

// A route: its name after "/api/", whether it needs an existing file or folder p (checked before
// the handler runs), what it reads of p, the handler, which reads its other parameters, and how
// success is answered.
struct Route {
    std::string_view name;
    bool needs_p;
    Reads reads;
    Outcome (*handler)(const Call&);
    ReplyKind reply;
};

using enum ReplyKind;
using enum Reads;

constexpr Route k_routes[] = {
    {"mark", false, nothing, route_mark, empty},
    {"marks", false, nothing, route_marks, json},
    {"ready", false, nothing, route_ready, json},
    {"recent", false, nothing, route_recent, json},
    {"settings", false, nothing, route_settings, json},
    {"openurl", false, nothing, route_openurl, empty},
    {"choose", false, nothing, route_choose, as_is},
    {"ls", true, listed, route_ls, shared_json},
    {"files", true, path, route_files, shared_json},
    {"meta", true, path, route_meta, json},
    {"raw", true, path, route_raw, as_is},
    {"lines", true, path, route_lines, json},
    {"find", true, path, route_find, json},
    {"md", true, path, route_md, text},
    {"docx", true, path, route_docx, text},
    {"pptx", true, path, route_pptx, text},
    {"doc", true, path, route_doc, text},
    {"iwork", true, path, route_iwork, text},
    {"sheet", true, path, route_sheet, json},
    {"zip", true, path, route_zip, json},
    {"zipentry", true, path, route_zipentry, entry},
    {"exif", true, path, route_exif, json},
    {"frames", true, path, route_frames, json},
    {"frame", true, path, route_frame, image},
    {"extract", true, path, route_extract, empty},
    {"reveal", true, nothing, route_reveal, empty},
};

const Route* find_route(std::string_view path) {
    if (!path.starts_with("/api/")) return nullptr;
    std::string_view name = path.substr(5);
    for (const Route& route : k_routes)
        if (route.name == name) return &route;
    return nullptr;
}

// A handler that failed on a path the system will not let us open (a folder: list) failed for
// that reason, whatever step it was at and whatever its own text says: 403 naming the place that
// is closed (that path, or the folder listed), as the refused status read has it. The system is
// asked again here, after the failure, so that the status never depends on the handler's text.
std::optional<Response> refused_read(std::string_view route_path, std::string_view p) {
    const Route* route = find_route(route_path);
    if (!route || route->reads == nothing || p.empty()) return std::nullopt;
    const std::string read = route->reads == listed ? listed_folder(p) : std::string(p);
    const int err = util::read_refusal(read);
    if (err == 0) return std::nullopt;
    return denied_reply("open", read, err);
}

// The answer for a failed route once it is known whether p changed since the request came: the
// changed-file answer when it did (a half-written file says nothing of the file: the page keeps
// its view and takes the version the writing leaves); else the "error" usage event when the
// failure asks for one, then the error reply with the failure's own status.
Response settled_failure_reply(ServerState& state, std::string_view path, std::string_view p,
                               const ApiError& error, bool changed) {
    if (changed) return error_reply(409, util::k_changed_text);
    if (error.logged && state.logger) {
        std::string msg(error.text);
        // Texts carry the path as it was given or, when it is not UTF-8, as lossy text.
        auto hide = [&msg](std::string_view shown) {
            if (shown.empty()) return;
            for (std::size_t at = msg.find(shown); at != std::string::npos;
                 at = msg.find(shown, at + 6))
                msg.replace(at, shown.size(), "<file>");
        };
        hide(p);
        if (!util::is_valid_utf8(p)) hide(util::lossy_utf8(p));
        msg = util::lossy_utf8(msg);
        trace::log_event(*state.logger, "error",
                         {{"route", util::json_string(route_name(path))},
                          {"ext", util::json_string(util::lower_extension(p))},
                          {"msg", util::json_string(msg)},
                          {"p", trace::path_field(*state.logger, p)}});
    }
    return error_reply(error.status, error.text);
}

// The answer for a failed route, given now: 403 when the system refused to let it read p; else
// as above, waiting here for a file written moments ago to settle (only where no one can answer
// later).
Response failure_reply(ServerState& state, std::string_view path, std::string_view p,
                       const ApiError& error, const util::FileFingerprint* before) {
    if (error.logged)
        if (auto refused = refused_read(path, p)) return std::move(*refused);
    const bool changed = error.logged && before && util::changed_after_failure(p, *before);
    return settled_failure_reply(state, path, p, error, changed);
}

// The same answer through `respond`. A file written moments ago and unchanged since is held by
// the settling thread until it changes or has been still long enough: no request or converter
// thread waits for it, so nothing another request asks waits behind it.
void respond_failure(ServerState& state, std::string path, std::string p, ApiError error,
                     std::optional<util::FileFingerprint> before, std::function<bool()> wanted,
                     Responder respond) {
    if (error.logged)
        if (auto refused = refused_read(path, p)) return respond(std::move(*refused));
    if (!error.logged || !before)
        return respond(settled_failure_reply(state, path, p, error, false));
    const util::AfterFailure seen = util::look_after_failure(p, *before);
    if (seen.changed || seen.still_left <= std::chrono::nanoseconds::zero())
        return respond(settled_failure_reply(state, path, p, error, seen.changed));
    state.settle->hold(std::move(*before), seen.still_left, std::move(wanted),
                       [&state, path = std::move(path), p = std::move(p), error = std::move(error),
                        respond = std::move(respond)](bool changed) mutable {
                           respond(settled_failure_reply(state, path, p, error, changed));
                       });
}

std::optional<Response> run_route(const Route& route, const Call& c) {
    Outcome out = route.handler(c);
    if (!out && c.later && c.later->respond) {
        Responder respond = std::move(c.later->respond);
        c.later->respond = nullptr;
        respond_failure(c.state, std::string(c.path), c.p, std::move(out.error()),
                        c.before ? std::optional(*c.before) : std::nullopt, c.later->wanted,
                        std::move(respond));
        return std::nullopt;
    }
    if (!out) return failure_reply(c.state, c.path, c.p, out.error(), c.before);
    if (std::holds_alternative<Deferred>(*out)) return std::nullopt;
    return reply(route.reply, std::move(*out), c);
}

}  // namespace

bool openurl_allowed(std::string_view url) {
    std::string lower(url.substr(0, 8));
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
    std::string_view l = lower;
    if (!(l.starts_with("http://") || l.starts_with("https://") || l.starts_with("mailto:")))
        return false;
    if (url.size() > 4096) return false;
    for (std::size_t i = 0; i < url.size(); ++i) {
        unsigned char b = url[i];
        if (b < 0x20 || b == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < url.size()) {
            unsigned char n = url[i + 1];
            if (n >= 0x80 && n <= 0x9F) return false;
        }
    }
    return true;
}

namespace {

// The parameters a mail link needs; anything else (attach, attachment, a name a mail program
// reads its own way) is left out.
bool mail_param_needed(std::string_view name) {
    for (std::string_view keep : {"to", "cc", "bcc", "subject", "body", "in-reply-to"})
        if (util::ascii_iequal(name, keep)) return true;
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoded again and again until nothing changes: a mail program may decode a link more
// than once, so a link is judged by what its deepest decoding says. Each round that changes
// anything shortens the text, so this ends.
std::string decoded_fully(std::string_view text) {
    std::string cur(text);
    for (;;) {
        std::string next;
        next.reserve(cur.size());
        for (std::size_t i = 0; i < cur.size(); ++i) {
            int hi = 0, lo = 0;
            if (cur[i] == '%' && i + 2 < cur.size() && (hi = hex_value(cur[i + 1])) >= 0 &&
                (lo = hex_value(cur[i + 2])) >= 0) {
                next += char(hi * 16 + lo);
                i += 2;
            } else {
                next += cur[i];
            }
        }
        if (next.size() == cur.size()) return cur;
        cur = std::move(next);
    }
}

// Where a decoded address list or value stops being safe: at its first separator ("&", "?",
// "#" or ";", so "&amp;" counts too) when any piece after one would read as a parameter that is
// not needed ("x&amp;attach=/etc/passwd"); npos when it is safe whole. Text like "Q&A" is safe.
std::size_t unsafe_from(std::string_view decoded) {
    constexpr std::string_view separators = "&?#;";
    std::size_t first = decoded.find_first_of(separators);
    for (std::size_t at = first; at != std::string_view::npos;) {
        std::size_t next = decoded.find_first_of(separators, at + 1);
        std::string_view piece = decoded.substr(
            at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos &&
            !mail_param_needed(util::trim_white_space(piece.substr(0, eq))))
            return first;
        at = next;
    }
    return std::string_view::npos;
}

// The raw text when it decodes to something safe, else the safe beginning of its decoding,
// percent-encoded so that no decoding of it makes a separator.
std::string mail_part(std::string_view raw) {
    std::string decoded = decoded_fully(raw);
    std::size_t cut = unsafe_from(decoded);
    if (cut == std::string::npos) return std::string(raw);
    return util::percent_encode(std::string_view(decoded).substr(0, cut), "-._~@!$'()*+,:/");
}

}  // namespace

std::string mail_link_to_open(std::string_view url) {
    if (!util::ascii_istarts_with(url, "mailto:")) return std::string(url);
    // No fragment: a mail program that takes "#" as part of the query would read what follows.
    url = url.substr(0, url.find('#'));
    std::size_t q = url.find('?');
    std::string out(url.substr(0, 7));
    out += mail_part(url.substr(7, q == std::string_view::npos ? std::string_view::npos : q - 7));
    if (q == std::string_view::npos) return out;
    std::string_view query = url.substr(q + 1);
    std::string kept;
    for (std::size_t at = 0; at <= query.size();) {
        std::size_t end = std::min(query.find('&', at), query.size());
        std::string_view piece = query.substr(at, end - at);
        at = end + 1;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string decoded_name = decoded_fully(name);
        if (!mail_param_needed(util::trim_white_space(decoded_name))) continue;
        if (!kept.empty()) kept += '&';
        kept += name;
        if (eq != std::string_view::npos) kept += '=' + mail_part(piece.substr(eq + 1));
    }
    if (!kept.empty()) out += '?' + kept;
    return out;
}

Response handler_error(ServerState& state, std::string_view path, std::string_view p,
                       std::string_view error) {
    return failure_reply(state, path, p, handler_failure(std::string(error)), nullptr);
}

std::optional<Response> api_dispatch(ServerState& state, std::string_view path,
                                     const QueryMap& query, const std::string* range_value,
                                     Later* later) {
    static const std::string no_p;
    const Route* route = find_route(path);
    if (route && !route->needs_p)
        return run_route(*route, Call{state, no_p, query, range_value, path, route->reply, later});

    const std::string* pv = query_get(query, "p");
    if (!pv || pv->empty()) return error_reply(400, "missing p (path) parameter");
    const std::string& p = *pv;
    // One status read: a path without one is 404, one that is neither file nor folder 422.
    auto c = util::to_c_path(p);
    struct stat st {};
    if (!c || ::stat(c->c_str(), &st) != 0) {
        // A path the system will not let us read is there all the same: say so, and not that
        // it is missing (the page tells the two apart, and waits for the one to be readable),
        // naming the folder on the way that is closed to us, not the path behind it.
        const int err = c ? errno : 0;
        if (err == EACCES || err == EPERM) return denied_reply("stat", util::closed_place(p), err);
        return error_reply(404, "no such file: " + p);
    }
    if (auto kind = util::check_file_or_dir(p, st); !kind) return error_reply(422, kind.error());
    if (!route) return error_reply(404, "no such api route");
    std::optional<util::FileFingerprint> before;
    if (S_ISREG(st.st_mode)) before = util::fingerprint_from_stat(p, st);
    return run_route(*route, Call{state, p, query, range_value, path, route->reply, later,
                                  before ? &*before : nullptr});
}

}  // namespace kiv::server
