#include "server/watch_socket.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "server/reply.h"
#include "server/url.h"
#include "server/websocket.h"
#include "util/ascii.h"
#include "util/encode.h"
#include "util/panic.h"

namespace kiv::server {

namespace {

// A watch request is a query of a few paths: a path is at most a few KiB, three times that
// percent-encoded. Anything larger is no watch request.
constexpr std::size_t k_max_message = 64 * 1024;
// Answers are small; a client that lets this much pile up unread is not reading at all.
constexpr std::size_t k_max_unsent = 4u << 20;
// A client that takes no byte of a pending answer for this long has gone.
constexpr std::int64_t k_write_stall_ms = 60'000;
// After our close frame, how long the client may take to close its side.
constexpr std::int64_t k_close_wait_ms = 2'000;

std::int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Whether a comma-separated header list holds `token` (ASCII case ignored).
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (util::ascii_iequal(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool any_header_has(const std::vector<Header>& headers, std::string_view name,
                    std::string_view token) {
    for (const auto& h : headers)
        if (util::ascii_iequal(h.name, name) && has_token(h.value, token)) return true;
    return false;
}

std::vector<const std::string*> headers_named(const std::vector<Header>& headers,
                                              std::string_view name) {
    std::vector<const std::string*> out;
    for (const auto& h : headers)
        if (util::ascii_iequal(h.name, name)) out.push_back(&h.value);
    return out;
}

bool token_ok(const ServerState& state, const QueryMap& query) {
    const std::string* t = query_get(query, "t");
    return t && util::secret_equal(*t, state.token);
}

// The answers of the watcher for one socket, handed from the watcher thread (the reply
// callbacks) to the socket's thread, which writes them. Shared by both; the eventfd wakes the
// socket's thread.
struct Outbox {
    std::mutex m;
    std::deque<std::pair<std::uint64_t, std::string>> answers;  // (serial, message)
    std::uint64_t latest = 0;  // the serial of the newest request handed to the watcher
    bool open = true;
    bool going_away = false;  // the program ends: close the socket
    int wake = -1;

    Outbox() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Outbox() {
        if (wake >= 0) ::close(wake);
    }
    // From any thread; never blocks. An answer to a request that a newer one replaced is
    // dropped: the page no longer waits for it.
    void post(std::uint64_t serial, std::string message) {
        {
            std::lock_guard<std::mutex> g(m);
            if (!open || serial != latest) return;
            answers.emplace_back(serial, std::move(message));
        }
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
};

// The open sockets, so that the end of the program can close them; a session is here from its
// start until its close has been written (or it ended).
struct Sockets {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Outbox>> open;
    bool stopping = false;   // the program is ending: a socket that starts now goes away at once
    unsigned upgrading = 0;  // 101 answers on their way, whose sessions have not ended yet
};
// Never destroyed: sessions may still end while the program exits.
Sockets& sockets() {
    static auto* s = new Sockets;
    return *s;
}
void forget_socket(const std::shared_ptr<Outbox>& box) {
    Sockets& s = sockets();
    {
        std::lock_guard<std::mutex> g(s.m);
        std::erase(s.open, box);
    }
    s.cv.notify_all();
}

// The socket's side: reads the page's frames, hands its requests to the watcher and writes the
// answers. Runs on the connection's own thread until the page or the client goes.
class Session {
  public:
    Session(ServerState& state, int fd) : state_(state), fd_(fd), reader_(k_max_message) {
        static std::atomic<std::uint64_t> next_id{1};
        // The watcher replaces a pending request by its client id: one id per socket makes a
        // newer request of the socket replace its older one. A "\xff" never comes out of a
        // query's decoded c (made valid UTF-8), so no long poll shares it.
        client_ = fmt::format("\xffws{}", next_id.fetch_add(1));
        Sockets& s = sockets();
        std::lock_guard<std::mutex> g(s.m);
        s.open.push_back(box_);
        // Its 101 may have gone out just as the program began to end.
        if (s.stopping) {
            {
                std::lock_guard<std::mutex> b(box_->m);
                box_->going_away = true;
            }
            const std::uint64_t one = 1;
            if (box_->wake >= 0) (void)!::write(box_->wake, &one, sizeof one);
        }
    }
    ~Session() {
        {
            std::lock_guard<std::mutex> g(box_->m);
            box_->open = false;
            box_->answers.clear();
        }
        forget_socket(box_);
    }

    void run(std::string taken) {
        if (box_->wake < 0) {
            queue_close(k_ws_going_away, "watch: no event descriptor");
        } else if (!taken.empty()) {
            take(taken);
        }
        char buf[16 * 1024];
        for (;;) {
            if (closing_ && out_.empty()) {
                // Our close is out: the client closes its side next (reading what it still
                // sends), or we stop waiting.
                forget_socket(box_);
                ::shutdown(fd_, SHUT_WR);
                linger_until_closed();
                return;
            }
            pollfd p[2] = {{fd_, short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0},
                           {box_->wake, POLLIN, 0}};
            const int n = ::poll(p, box_->wake >= 0 ? 2 : 1, out_.empty() ? -1 : 1000);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents & POLLIN) drain_outbox();
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
                if (got == 0) return;  // the page went away
                if (got < 0 && errno != EAGAIN && errno != EINTR) return;
                if (got > 0 && !closing_) take(std::string_view(buf, std::size_t(got)));
            }
            if (!flush()) return;
            if (out_.size() > k_max_unsent) return;
        }
    }

  private:
    void take(std::string_view bytes) {
        for (WsEvent& ev : reader_.feed(bytes)) {
            switch (ev.kind) {
                case WsEvent::text:
                    on_request(ev.data);
                    break;
                case WsEvent::ping:
                    out_ += ws_frame(0xa, ev.data);
                    break;
                case WsEvent::pong:
                    break;
                case WsEvent::close:
                    queue_close(ev.code == 0 ? k_ws_normal : ev.code, {});
                    break;
                case WsEvent::fail:
                    queue_close(ev.code, ev.data);
                    break;
            }
            if (closing_) break;
        }
    }

    void queue_close(std::uint16_t code, std::string_view reason) {
        if (closing_) return;
        closing_ = true;
        out_ += ws_close(code, reason);
        std::lock_guard<std::mutex> g(box_->m);
        box_->open = false;
        box_->answers.clear();
    }

    // One watch request: the long poll's query, checked as the long poll checks it.
    void on_request(const std::string& text) {
        const std::string target = "?" + text;
        ParsedUrl url = parse_request_url(target);
        const std::uint64_t n = query_u64(url.query, "n", 0);
        std::uint64_t serial;
        {
            std::lock_guard<std::mutex> g(box_->m);
            serial = ++box_->latest;
            box_->answers.clear();  // answers to older requests are stale now
        }
        auto answer_now = [&](std::uint16_t status, std::string_view error) {
            std::string body = "{\"error\":";
            util::append_json_string(body, error);
            body += '}';
            out_ += ws_text(message(n, status, body));
        };
        auto file = watch::watch_target_param(url.query, "p", "v");
        if (!file) return answer_now(422, file.error());
        auto folder = watch::watch_target_param(url.query, "d", "dv");
        if (!folder) return answer_now(422, folder.error());
        if (!*file && !*folder) return answer_now(422, "watch: nothing to watch");

        std::weak_ptr<Outbox> box = box_;
        watch::WatchReply reply = [box, serial, n, marks = state_.marks](std::uint16_t status,
                                                                         std::string body) {
            if (body.find("\"v\"") != std::string::npos)
                trace::push_mark(*marks, "\"ev\":\"watch\"");
            if (auto b = box.lock()) b->post(serial, message(n, status, body));
        };
        watch::WatchRequest request{client_, std::move(*file), std::move(*folder),
                                    std::move(reply)};
        bool sent = false;
        {
            auto g = state_.watch_lock.lock();
            if (!g.poisoned()) sent = state_.watch_tx.send(request);
        }
        if (sent) {
            watch::wake_watcher(state_.watch_kq);
            return;
        }
        answer_now(503, "live reload is off");
    }

    static std::string message(std::uint64_t n, std::uint16_t status, std::string_view body) {
        return fmt::format("{{\"n\":{},\"status\":{},\"answer\":{}}}", n, status, body);
    }

    void drain_outbox() {
        std::uint64_t count = 0;
        (void)!::read(box_->wake, &count, sizeof count);
        std::deque<std::pair<std::uint64_t, std::string>> got;
        bool going_away = false;
        {
            std::lock_guard<std::mutex> g(box_->m);
            got.swap(box_->answers);
            going_away = box_->going_away;
        }
        if (going_away) queue_close(k_ws_going_away, "kiv is stopping");
        if (closing_) return;
        for (auto& [serial, text] : got) out_ += ws_text(text);
    }

    // Writes what it can without waiting; false when the client has gone or stopped reading.
    bool flush() {
        while (!out_.empty()) {
            const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
            if (n > 0) {
                out_.erase(0, std::size_t(n));
                stalled_since_ = 0;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const std::int64_t now = mono_ms();
                if (stalled_since_ == 0) stalled_since_ = now;
                return now - stalled_since_ < k_write_stall_ms;
            }
            return false;
        }
        return true;
    }

    // Reads and drops until the client closes, for a short while: closing with unread input
    // would reset the connection and could destroy our close frame on its way.
    void linger_until_closed() {
        const std::int64_t until = mono_ms() + k_close_wait_ms;
        char buf[4096];
        for (;;) {
            const std::int64_t left = until - mono_ms();
            if (left <= 0) return;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got == 0) return;
            if (got < 0 && errno != EAGAIN && errno != EINTR) return;
        }
    }

    ServerState& state_;
    int fd_;
    FrameReader reader_;
    std::shared_ptr<Outbox> box_ = std::make_shared<Outbox>();
    std::string client_;
    std::string out_;  // frames not yet written
    bool closing_ = false;
    std::int64_t stalled_since_ = 0;
};

}  // namespace

void close_watch_sockets(std::chrono::milliseconds wait) {
    Sockets& s = sockets();
    std::unique_lock<std::mutex> g(s.m);
    s.stopping = true;
    for (const auto& box : s.open) {
        {
            std::lock_guard<std::mutex> b(box->m);
            box->going_away = true;
        }
        const std::uint64_t one = 1;
        if (box->wake >= 0) (void)!::write(box->wake, &one, sizeof one);
    }
    s.cv.wait_for(g, wait, [&] { return s.open.empty() && s.upgrading == 0; });
}

namespace {

// Counts a 101 answer from before it is written until its session has ended (or it was never
// used), so that a program ending meanwhile waits to close that socket too.
struct Upgrading {
    Upgrading() {
        std::lock_guard<std::mutex> g(sockets().m);
        ++sockets().upgrading;
    }
    ~Upgrading() {
        Sockets& s = sockets();
        std::lock_guard<std::mutex> g(s.m);
        --s.upgrading;
        s.cv.notify_all();
    }
    Upgrading(const Upgrading&) = delete;
    Upgrading& operator=(const Upgrading&) = delete;
};

}  // namespace

bool wants_websocket(const Request& request) {
    return any_header_has(request.headers, "upgrade", "websocket");
}

void handle_watch_socket(ServerState& state, PendingRequest pending, Instant start) {
    const Request& req = pending.request();
    const std::string target = req.target;
    ParsedUrl url = parse_request_url(target);
    if (!host_allowed(state.port, req.headers))
        return finish_response(state, std::move(pending), error_reply(403, "bad host"), start);
    if (!token_ok(state, url.query))
        return finish_response(state, std::move(pending),
                               error_reply(403, "missing or wrong token"), start);
    // A page of any site may open a WebSocket to any address, with the user's cookies and no
    // CORS: the Origin is what tells our own pages from others. Clients that are no browser
    // send none.
    const auto origins = headers_named(req.headers, "origin");
    if (!origins.empty()) {
        const std::string a = fmt::format("http://127.0.0.1:{}", state.port);
        const std::string b = fmt::format("http://localhost:{}", state.port);
        if (origins.size() != 1 || (*origins[0] != a && *origins[0] != b))
            return finish_response(state, std::move(pending),
                                   error_reply(403, "watch: foreign origin"), start);
    }
    const auto versions = headers_named(req.headers, "sec-websocket-version");
    if (versions.size() != 1 || *versions[0] != "13") {
        Response r = error_reply(426, "watch: websocket version 13 only");
        r.add_header("Sec-WebSocket-Version", "13");
        return finish_response(state, std::move(pending), std::move(r), start);
    }
    const auto keys = headers_named(req.headers, "sec-websocket-key");
    if (req.method != "GET" || !any_header_has(req.headers, "connection", "upgrade") ||
        keys.size() != 1 || !websocket_key_ok(*keys[0]))
        return finish_response(state, std::move(pending),
                               error_reply(400, "watch: bad websocket handshake"), start);

    Response r;
    r.status = 101;
    r.add_header("Upgrade", "websocket");
    r.add_header("Connection", "Upgrade");
    r.add_header("Sec-WebSocket-Accept", websocket_accept(*keys[0]));
    r.upgrade = [&state, counted = std::make_shared<Upgrading>()](int fd, std::string taken) {
        // A failure in the session ends this socket only; the page opens another.
        (void)util::catch_panic([&] {
            Session session(state, fd);
            session.run(std::move(taken));
        });
    };
    if (state.log_requests) {
        const std::string line = fmt::format("kiv: {} /api/watch 101 websocket\n", req.method);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    pending.send(std::move(r));
}

}  // namespace kiv::server
