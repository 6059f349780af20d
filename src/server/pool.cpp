// The served connections: their phases as the accept thread sees them, the pool of those without
// the credential, and the order in which connections are closed to make room for others.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "server/http_internal.h"

namespace kiv::server {

void HttpServer::Impl::wake() const {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

bool HttpServer::Impl::hand_back(Conn* c) {
    {
        std::lock_guard<std::mutex> g(conn_m);
        if (c->evicted) return false;
        std::erase(conns, c);
        c->handed_back = true;
        std::lock_guard<std::mutex> r(returned_m);
        returned.push_back(c->fd);
    }
    conn_cv.notify_all();
    wake();
    return true;
}

void HttpServer::Impl::add(Conn* c) {
    {
        std::lock_guard<std::mutex> g(conn_m);
        conns.push_back(c);
    }
    conn_cv.notify_all();
}

void HttpServer::Impl::remove(Conn* c) {
    bool left;
    {
        std::lock_guard<std::mutex> g(conn_m);
        left = std::erase(conns, c) != 0;
        if (left && c->evicted) --leaving;
    }
    conn_cv.notify_all();
    if (left && !c->trusted) wake();
}

bool HttpServer::Impl::set_phase(Conn& c, Conn::Phase phase) {
    {
        std::lock_guard<std::mutex> g(conn_m);
        if (c.evicted) return false;
        if (c.phase == Conn::Phase::busy && phase == Conn::Phase::waiting) c.answered = true;
        if (phase == Conn::Phase::waiting) c.receiving.store(false);
        c.phase = phase;
        c.since = now_ms();
    }
    // A client waiting for room may have this connection closed for it at once (it went
    // idle, or its request was cut short).
    conn_cv.notify_all();
    return true;
}

void HttpServer::Impl::evict(Conn* pick) {
    pick->evicted = true;
    ++leaving;
    ::shutdown(pick->fd, SHUT_RDWR);
}

template <class KeyOf>
bool HttpServer::Impl::evict_lowest(KeyOf key_of) {
    const std::int64_t now = now_ms();
    Conn* pick = nullptr;
    EvictKey pick_key;
    for (Conn* c : conns) {
        if (c->evicted) continue;
        const std::optional<EvictKey> key = key_of(c, now);
        if (key && (!pick || *key < pick_key)) {
            pick = c;
            pick_key = *key;
        }
    }
    if (!pick) return false;
    evict(pick);
    return true;
}

std::optional<double> HttpServer::Impl::stalled_rate(const Conn* c, std::int64_t now) const {
    const std::int64_t began = c->write_since.load();
    if (began == 0 || !c->stalled.load()) return std::nullopt;
    const std::int64_t age = now - began;
    if (age < limits.evict_writer_after.count()) return std::nullopt;
    return double(c->written.load()) / double(std::max<std::int64_t>(age, 1));
}

bool HttpServer::Impl::evict_one(const Conn* spare) {
    return evict_lowest([&](const Conn* c, std::int64_t now) -> std::optional<EvictKey> {
        if (!c->trusted || c == spare) return std::nullopt;
        if (c->phase == Conn::Phase::busy) {
            // Being answered: only a write the client has stopped keeping up with goes.
            const auto rate = stalled_rate(c, now);
            if (!rate) return std::nullopt;
            return EvictKey{1, *rate};
        }
        const bool fresh = c->phase == Conn::Phase::waiting && !c->answered;
        const int rank = fresh ? 3 : c->phase == Conn::Phase::reading ? 2 : 0;
        const auto min_age = fresh ? limits.evict_new_after : limits.evict_after;
        if (now - c->since < min_age.count()) return std::nullopt;
        const bool begun = c->phase == Conn::Phase::waiting && c->receiving.load();
        if (begun || fd_has_unread(c->fd)) return std::nullopt;
        return EvictKey{rank, double(c->since)};
    });
}

bool HttpServer::Impl::evict_untrusted() {
    return evict_lowest([&](const Conn* c, std::int64_t now) -> std::optional<EvictKey> {
        if (c->trusted) return std::nullopt;
        if (c->phase == Conn::Phase::busy) {
            // Only an answer the client has stopped taking in; one it keeps up with ends by
            // its deadline.
            const auto rate = stalled_rate(c, now);
            if (!rate) return std::nullopt;
            return EvictKey{3, *rate};
        }
        // A connection has its thread only once its whole head has come, so one whose
        // thread waits for more is sending a body or a pipelined head too slowly. A thread
        // that has not yet read what came (a loaded machine may keep it waiting for
        // longer than any grace) is not the client's doing: that connection stays.
        if (!c->awaiting.load() || fd_has_unread(c->fd)) return std::nullopt;
        if (now - c->since < limits.evict_after.count()) return std::nullopt;
        const bool idle = c->phase == Conn::Phase::waiting && c->answered;
        return EvictKey{idle ? 1 : 2, double(c->since)};
    });
}

std::size_t HttpServer::Impl::live(bool trusted) const {
    std::size_t n = 0;
    for (const Conn* c : conns) n += !c->evicted && c->trusted == trusted;
    return n;
}

bool HttpServer::Impl::make_room() {
    std::lock_guard<std::mutex> g(conn_m);
    return live(false) < pool_size() || evict_untrusted();
}

std::size_t HttpServer::Impl::pool_size() const {
    return std::max<std::size_t>(1, std::min(limits.max_untrusted, limits.max_connections));
}

bool HttpServer::Impl::wait_for_room() {
    std::unique_lock<std::mutex> g(conn_m);
    for (;;) {
        if (closing.load()) return false;
        if (live(true) < limits.max_connections) return true;
        pollfd p{listener, POLLIN, 0};
        bool someone_waits = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
        if (someone_waits && evict_one()) continue;
        // Waiting connections age into candidates, and ending ones notify.
        conn_cv.wait_for(g, std::chrono::milliseconds(20));
    }
}

bool HttpServer::Impl::trust(Conn& c) {
    {
        std::lock_guard<std::mutex> g(conn_m);
        if (c.evicted) return false;
        c.trusted = true;
        keep_trusted_cap(c);
    }
    conn_cv.notify_all();  // a place in the pool is free
    wake();
    return true;
}

void HttpServer::Impl::keep_trusted_cap(const Conn& c) {
    if (live(true) > limits.max_connections) evict_one(&c);
}

}  // namespace kiv::server
