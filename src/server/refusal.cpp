// The layer's own answers to requests it cannot take, and the refused connections after their
// answer: drained on one thread until the client has stopped sending, sent enough, or had its
// time, then closed.
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <list>

#include "server/http_internal.h"
#include "util/encode.h"
#include "util/thread.h"

namespace kiv::server {

Refusal head_too_large() {
    return {431, "http: request head too large", {}};
}
Refusal body_too_large() {
    return {413, "http: request body too large", {}};
}
Refusal malformed_request() {
    return {400, "http: malformed request", {}};
}
Refusal method_not_allowed() {
    return {405, "http: method not allowed", {{"Allow", "GET, HEAD"}}};
}

Response refusal_response(const Refusal& refusal) {
    Response r;
    r.status = refusal.status;
    r.headers = refusal.headers;
    r.add_header("Content-Type", "application/json");
    r.add_header("Cache-Control", "no-store");
    r.add_header("X-Content-Type-Options", "nosniff");
    r.body = "{\"error\":" + util::json_string(refusal.message) + "}";
    return r;
}

std::string refusal_bytes(const Refusal& refusal) {
    const Response r = refusal_response(refusal);
    const std::string& body = std::get<std::string>(r.body);
    return response_head(r, 11, false, body.size()) + body;
}

namespace {

// A client that has sent nothing for this long is taken to have stopped.
constexpr std::int64_t k_quiet_ms = 500;
// What a refused client may still send before it is closed all the same.
constexpr std::uint64_t k_drain_bytes = 4u << 20;
// How much of one connection is read before the others have their turn.
constexpr std::size_t k_turn_bytes = 256 * 1024;

}  // namespace

Refusals::Refusals(const HttpLimits& limits) : limits_(limits) {}

Refusals::~Refusals() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    for (auto& [fd, unsent] : incoming_) ::close(fd);
}

Result<std::shared_ptr<Refusals>> Refusals::start(const HttpLimits& limits) {
    auto r = std::make_shared<Refusals>(limits);
    r->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->wake_fd_ < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
    auto started = util::spawn_thread("kiv-http-refuse", [r] { r->run(); });
    if (!started) return fail(started.error());
    return r;
}

void Refusals::take(int fd, std::string unsent) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_.load()) {
            ::close(fd);
            return;
        }
        incoming_.emplace_back(fd, std::move(unsent));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Refusals::stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_.store(true);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Refusals::run() {
    struct Held;
    using List = std::list<Held>;
    struct Held {
        int fd;
        std::string unsent;  // of the answer
        std::size_t sent = 0;
        std::int64_t until;  // closed then, whatever it sends
        std::int64_t heard;  // last sent something (or came here)
        std::uint64_t drained = 0;
        List::iterator self;
    };
    List held;  // the oldest first
    UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = nullptr;
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake_fd_, &e);
    }
    const std::size_t max_held = std::max(1u, limits_.max_silent);

    const auto close_held = [&](Held& h) {
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, h.fd, nullptr);
        ::close(h.fd);
        held.erase(h.self);
    };
    const auto watch = [&](Held& h, int op) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP | (h.sent < h.unsent.size() ? EPOLLOUT : 0u);
        e.data.ptr = &h;
        return ::epoll_ctl(ep.get(), op, h.fd, &e) == 0;
    };
    // Sends what it can of the answer; once all is sent the connection stops sending. False
    // when the client has gone.
    const auto send_answer = [&](Held& h) {
        while (h.sent < h.unsent.size()) {
            const ssize_t n = ::send(h.fd, h.unsent.data() + h.sent, h.unsent.size() - h.sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                h.sent += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
        if (!h.unsent.empty()) {
            std::string().swap(h.unsent);
            h.sent = 0;
            ::shutdown(h.fd, SHUT_WR);
            watch(h, EPOLL_CTL_MOD);
        }
        return true;
    };
    // Reads and drops what has come, a turn's worth at most; false when the connection is done.
    const auto drain = [&](Held& h) {
        std::size_t turn = 0;
        while (turn < k_turn_bytes) {
            // Dropped by the system without a copy.
            const ssize_t n = ::recv(h.fd, nullptr, k_turn_bytes - turn, MSG_DONTWAIT | MSG_TRUNC);
            if (n > 0) {
                turn += std::size_t(n);
                h.drained += std::uint64_t(n);
                h.heard = now_ms();
                if (h.drained >= k_drain_bytes) return false;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    };
    const auto admit = [&](int fd, std::string unsent) {
        if (held.size() >= max_held) close_held(held.front());
        const std::int64_t now = now_ms();
        held.push_back({fd, std::move(unsent), 0, now + limits_.refusal_time.count(), now, 0, {}});
        Held& h = held.back();
        h.self = std::prev(held.end());
        if (!watch(h, EPOLL_CTL_ADD) || !send_answer(h)) close_held(h);
    };

    std::array<epoll_event, 256> events;
    std::vector<std::pair<int, std::string>> came;
    std::int64_t next_sweep = 0;
    while (!stopping_.load()) {
        const std::int64_t now = now_ms();
        if (now >= next_sweep) {
            next_sweep = now + 100;
            for (auto it = held.begin(); it != held.end();) {
                Held& h = *it++;
                const bool quiet = h.unsent.empty() && now - h.heard >= k_quiet_ms;
                if (now >= h.until || quiet) close_held(h);
            }
        }
        const int n = ::epoll_wait(ep.get(), events.data(), int(events.size()),
                                   int(std::max<std::int64_t>(next_sweep - now, 0)));
        if (n < 0) {
            if (errno != EINTR) ::usleep(10'000);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const epoll_event& e = events[std::size_t(i)];
            if (!e.data.ptr) {
                std::uint64_t wakes;
                [[maybe_unused]] auto r = ::read(wake_fd_, &wakes, sizeof wakes);
                std::lock_guard<std::mutex> g(m_);
                came.swap(incoming_);
                continue;
            }
            Held& h = *static_cast<Held*>(e.data.ptr);
            bool keep = !(e.events & EPOLLERR);
            if (keep && (e.events & EPOLLOUT)) keep = send_answer(h);
            // A client that has sent its end and read the answer (or reset) is done.
            if (keep && (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) keep = drain(h);
            if (!keep) close_held(h);
        }
        // New ones only after the events above, which may name connections closed to make room.
        for (auto& [fd, unsent] : came) admit(fd, std::move(unsent));
        came.clear();
    }
    for (auto& h : held) ::close(h.fd);
    std::lock_guard<std::mutex> g(m_);
    for (auto& [fd, unsent] : incoming_) ::close(fd);
    incoming_.clear();
}

}  // namespace kiv::server
