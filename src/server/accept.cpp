// The accept thread. Without a trust check it takes connections in while the cap allows, each on
// a thread of its own. With one it holds every connection as a bare descriptor until a whole
// head has come, and looks at what comes as it comes: a head that shows the credential has its
// thread at once, any other whole head waits for the untrusted pool, and a head the layer refuses
// (too large, malformed, another method) goes to the refusals with its answer, so that neither a
// thread nor a place in the pool is spent on it.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <list>

#include "server/http_internal.h"

namespace kiv::server {

namespace {

// How much of a held connection is read at a time before the others have their turn.
constexpr std::size_t k_turn_bytes = 16 * 1024;
// How long the turns of heads with more to read may go on before new connections and events
// are seen to again.
constexpr std::int64_t k_turns_ms = 2;
// How many batches of events are heard at a time at most.
constexpr int k_event_batches = 16;

// Without a trust check: one connection after another, each on its thread, while the cap
// allows; the others wait in the listen backlog.
void accept_capped(const std::shared_ptr<HttpServer::Impl>& impl) {
    for (;;) {
        if (!impl->wait_for_room()) return;
        int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (impl->closing.load()) return;
            // Out of descriptors or memory: let the system breathe and try again.
            ::usleep(10'000);
            continue;
        }
        if (!serve_in_thread(impl, fd, true)) ::usleep(10'000);
    }
}

// With a trust check: everything the system has is accepted at once. Connections without a
// thread wait here as bare descriptors: new ones, idle keep-alive ones given back by their
// threads, and heads still coming in, taken in and looked at (only what is new) whenever bytes
// arrive; a connection's thread reads what was taken in first. A whole head that shows the
// credential has its thread at once, wherever in the head it stands; any other waits for a
// place in the untrusted pool, the oldest first, so that the pool's threads only ever serve
// whole requests; a head the layer refuses goes to the refusals with its answer. Heads are read
// a turn at a time, round robin, so many large ones cost a small one a turn of each. Past
// `max_silent` held, the one taken in longest ago is closed, whatever it
// has sent (whole requests waiting for the pool go last): a client that sends its request soon
// after connecting is looked at long before its turn comes.
void accept_pooled(const std::shared_ptr<HttpServer::Impl>& impl) {
    enum State { fresh, idle, reading, complete, k_states };
    struct Held;
    using List = std::list<Held>;
    struct Held {
        int fd;
        std::int64_t at;         // taken in, or given back
        std::int64_t began = 0;  // reading: its first bytes came
        State state;
        List::iterator self;
        HeldHead head;
        bool trickle = false;  // watched by `trickle_ep`
        bool queued = false;   // in `turns`
        std::list<Held*>::iterator turn{};
    };
    List waiting;  // fresh, idle and reading, in the order they were taken in
    List ready;    // whole requests waiting for the pool, the oldest first
    std::array<std::size_t, k_states> count{};
    const auto list_of = [&](State s) -> List& { return s == complete ? ready : waiting; };
    // Connections that had more to read than one turn, the next to go on first. A head is read
    // a turn at a time: a small one (the owner's) is looked at after one turn of each connection
    // before it, not after every head before it has been read to the limit.
    std::list<Held*> turns;

    const int listener = impl->listener;
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    char listener_tag = 0, wake_tag = 0;
    {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = &listener_tag;
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, listener, &e);
        e.data.ptr = &wake_tag;
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, impl->wake_fd, &e);
    }
    // Heads still coming in after a while (sent in many small pieces) wake nobody: they are
    // looked at together every few milliseconds, each at all that came since, and so cost
    // little however small their pieces.
    UniqueFd trickle_ep(::epoll_create1(EPOLL_CLOEXEC));
    std::size_t trickling = 0;
    std::int64_t next_sweep = 0;
    constexpr std::int64_t k_trickle_after_ms = 50, k_sweep_ms = 10;
    const HttpLimits& limits = impl->limits;
    const std::size_t max_held = std::max(1u, limits.max_silent);
    const std::int64_t idle_ms = limits.idle_timeout.count();
    const std::int64_t head_ms = limits.head_timeout.count();
    // Room for a head at its limit and the empty lines before it.
    const std::size_t max_taken = limits.max_head_bytes + 4096;
    std::vector<char> scratch(k_turn_bytes);

    const auto set_state = [&](Held& h, State to) {
        if (to == complete) ready.splice(ready.end(), waiting, h.self);
        --count[h.state];
        ++count[to];
        h.state = to;
    };
    const auto queue_turn = [&](Held& h, bool more) {
        if (more && !h.queued) {
            h.turn = turns.insert(turns.end(), &h);
            h.queued = true;
        } else if (!more && h.queued) {
            turns.erase(h.turn);
            h.queued = false;
        }
    };
    const auto release = [&](Held& h) {
        ::epoll_ctl(h.trickle ? trickle_ep.get() : ep.get(), EPOLL_CTL_DEL, h.fd, nullptr);
        trickling -= h.trickle;
        queue_turn(h, false);
        const int fd = h.fd;
        --count[h.state];
        list_of(h.state).erase(h.self);
        return fd;
    };
    const auto drop = [&](Held& h) { ::close(release(h)); };
    // What the bytes taken in so far show; false when `h` has left (to its thread or the
    // refusals).
    const auto judge = [&](Held& h) {
        HeldHead::Look seen = h.head.look(*impl, h.head.bytes.size() == max_taken);
        switch (seen.kind) {
            case HeldHead::Look::incomplete:
                if (h.state != reading) {
                    h.began = now_ms();
                    set_state(h, reading);
                }
                return true;
            case HeldHead::Look::trusted: {
                std::string taken = std::move(h.head.bytes);
                serve_in_thread(impl, release(h), true, std::move(taken));
                return false;
            }
            case HeldHead::Look::untrusted:
                set_state(h, complete);
                return true;
            case HeldHead::Look::refused:
                impl->refusals->take(release(h), refusal_bytes(seen.refusal));
                return false;
        }
        return true;
    };
    // Takes in what has come, one turn's worth at most, and looks at it; false when `h` has
    // left (to its thread or the refusals, or closed: a head the client has ended unfinished).
    // Only the new bytes are looked at: a head sent in many small pieces costs no more than one
    // sent at once.
    const auto look = [&](Held& h) {
        std::string& bytes = h.head.bytes;
        std::size_t got = 0;
        bool more = false, ended = false;
        while (bytes.size() < max_taken) {
            if (got >= k_turn_bytes) {
                more = true;
                break;
            }
            const std::size_t want = std::min(k_turn_bytes - got, max_taken - bytes.size());
            const ssize_t n = ::recv(h.fd, scratch.data(), want, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                break;  // all there was, or the client has gone
            }
            // Twice the room each time, and never more than the limit.
            const std::size_t need = bytes.size() + std::size_t(n);
            if (need > bytes.capacity()) {
                std::string room;
                room.reserve(std::min(max_taken, std::max(need, 2 * bytes.capacity())));
                room.append(bytes);
                bytes.swap(room);
            }
            bytes.append(scratch.data(), std::size_t(n));
            got += std::size_t(n);
            if (std::size_t(n) < want) break;  // all there was
        }
        queue_turn(h, more);
        if (got > 0 && !judge(h)) return false;
        // What follows a whole head (a body, the next request) is its thread's to read.
        if (h.state == complete) queue_turn(h, false);
        // The head can no longer be finished.
        if (ended && h.state != complete) {
            drop(h);
            return false;
        }
        return true;
    };
    const auto hold = [&](int fd, State state) {
        waiting.push_back({fd, now_ms(), 0, state, {}, {}});
        Held& h = waiting.back();
        h.self = std::prev(waiting.end());
        ++count[state];
        epoll_event e{};
        // Edge-triggered: what is left in the socket behind a whole head wakes nobody until
        // more comes.
        e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        e.data.ptr = &h;
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &e);
        look(h);
    };
    // What an event on a held connection leads to.
    const auto on_event = [&](Held& h, std::uint32_t ev) {
        const bool gone = (ev & (EPOLLHUP | EPOLLERR)) != 0;
        if (h.state == complete) {
            // A client that only shut its sending side still gets its answer.
            if (gone) drop(h);
            return;
        }
        // Still waiting for its turn: what came is read then. A connection that keeps sending
        // costs nothing here, so others' events are reached at once however many there are.
        if (h.queued) return;
        if (!look(h)) return;
        // The head can no longer be finished (once all that came has been read).
        if (h.state != complete && !h.queued && (gone || (ev & EPOLLRDHUP))) {
            drop(h);
            return;
        }
        if (h.state == reading && !h.trickle && now_ms() - h.began >= k_trickle_after_ms &&
            trickle_ep) {
            epoll_event e{};
            e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            e.data.ptr = &h;
            ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, h.fd, nullptr);
            if (::epoll_ctl(trickle_ep.get(), EPOLL_CTL_ADD, h.fd, &e) == 0) {
                h.trickle = true;
                ++trickling;
            } else {
                ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, h.fd, &e);
            }
        }
    };
    const auto make_space = [&] {
        if (waiting.size() + ready.size() < max_held) return;
        drop(!waiting.empty() ? waiting.front() : ready.front());
    };

    std::array<epoll_event, 256> events;
    std::array<std::size_t, 3> shown{};
    std::int64_t next_expiry = 0;
    std::vector<int> back;
    while (!impl->closing.load()) {
        // Out of time: closed, as its thread would have.
        const std::int64_t now = now_ms();
        if (now >= next_expiry) {
            next_expiry = now + 250;
            for (auto it = waiting.begin(); it != waiting.end();) {
                Held& h = *it++;
                if (h.state == reading ? now - h.began >= head_ms : now - h.at >= idle_ms) drop(h);
            }
        }
        if (trickling > 0 && now >= next_sweep) {
            next_sweep = now + k_sweep_ms;
            for (int n = int(events.size()); n == int(events.size());) {
                n = ::epoll_wait(trickle_ep.get(), events.data(), int(events.size()), 0);
                for (int i = 0; i < n; ++i)
                    on_event(*static_cast<Held*>(events[std::size_t(i)].data.ptr),
                             events[std::size_t(i)].events);
            }
        }
        // Heads with more to read go on, a turn each in the order they came to it, for a
        // moment at most.
        if (!turns.empty()) {
            const std::int64_t until = now + k_turns_ms;
            for (std::size_t left = turns.size(); left > 0 && !turns.empty(); --left) {
                Held& h = *turns.front();
                queue_turn(h, false);
                look(h);
                if (now_ms() >= until) break;
            }
        }
        // Whole requests go to their threads, the oldest first, while the pool has room (or
        // makes it).
        while (!ready.empty() && impl->make_room()) {
            std::string taken = std::move(ready.front().head.bytes);
            serve_in_thread(impl, release(ready.front()), false, std::move(taken));
        }
        const std::array<std::size_t, 3> counts{count[fresh], count[idle],
                                                count[reading] + count[complete]};
        if (counts != shown) {
            shown = counts;
            impl->held_fresh.store(counts[0]);
            impl->held_idle.store(counts[1]);
            impl->held_reading.store(counts[2]);
            impl->conn_cv.notify_all();
        }

        // A shutdown and the ends of waits are seen within a moment; a request waiting for a
        // place looks for one again soon, since connections age into candidates for closing.
        std::int64_t timeout = std::min<std::int64_t>(ready.empty() ? 250 : 20, next_expiry - now);
        if (trickling > 0) timeout = std::min(timeout, next_sweep - now);
        if (!turns.empty()) timeout = 0;
        int n = ::epoll_wait(ep.get(), events.data(), int(events.size()),
                             int(std::max<std::int64_t>(timeout, 0)));
        if (n < 0) {
            if (errno != EINTR) ::usleep(10'000);
            continue;
        }
        // Every event is heard before the turns go on (a few batches at most), so that a new
        // request is not left behind those of many connections that keep sending.
        bool take_new = false, take_back = false;
        for (int batch = 1;; ++batch) {
            for (int i = 0; i < n; ++i) {
                void* tag = events[std::size_t(i)].data.ptr;
                const std::uint32_t ev = events[std::size_t(i)].events;
                if (tag == &listener_tag) {
                    take_new = true;
                } else if (tag == &wake_tag) {
                    take_back = true;
                } else {
                    on_event(*static_cast<Held*>(tag), ev);
                }
            }
            if (n < int(events.size()) || batch == k_event_batches) break;
            n = ::epoll_wait(ep.get(), events.data(), int(events.size()), 0);
            if (n <= 0) break;
        }
        // Only now may held connections be closed for others: the events above named them.
        if (take_back) {
            std::uint64_t wakes;
            [[maybe_unused]] auto r = ::read(impl->wake_fd, &wakes, sizeof wakes);
            {
                std::lock_guard<std::mutex> g(impl->returned_m);
                back.swap(impl->returned);
            }
            for (int fd : back) {
                make_space();
                hold(fd, idle);
            }
            back.clear();
        }
        if (!take_new) continue;
        // What the backlog holds, a bounded batch at a time so that held connections are
        // looked at in between.
        for (int taken = 0; taken < 1024; ++taken) {
            make_space();
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) ::usleep(10'000);
                break;
            }
            hold(fd, fresh);
        }
    }
    for (List* l : {&waiting, &ready})
        for (auto& h : *l) ::close(h.fd);
    std::lock_guard<std::mutex> g(impl->returned_m);
    for (int fd : impl->returned) ::close(fd);
    impl->returned.clear();
    impl->held_fresh.store(0);
    impl->held_idle.store(0);
    impl->held_reading.store(0);
}

}  // namespace

void accept_loop(const std::shared_ptr<HttpServer::Impl>& impl) {
    if (impl->trust_check)
        accept_pooled(impl);
    else
        accept_capped(impl);
}

}  // namespace kiv::server
