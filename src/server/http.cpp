// The HTTP layer's face to its users: the request queue that request threads take from, the
// meeting point of a request and its answer, and the server's start and stop. The accept side
// and a connection's own side live in accept.cpp and connection.cpp (see http_internal.h).
#include "server/http.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "server/http_internal.h"
#include "server/peer.h"
#include "util/ascii.h"
#include "util/thread.h"

namespace kiv::server {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

bool fd_has_unread(int fd) {
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

const std::string* Response::find_header(std::string_view name) const {
    for (const auto& h : headers)
        if (util::ascii_iequal(h.name, name)) return &h.value;
    return nullptr;
}

std::string http_date(std::int64_t unix_seconds) {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = time_t(unix_seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday % 7], tm.tm_mday,
                       months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---------------------------------------------------------------------------------------------
// The meeting point of one request and its answer.

namespace detail {

bool Exchange::client_waiting() {
    std::lock_guard<std::mutex> g(m);
    if (response || abandoned || fd < 0) return false;
    // A client that pipelines its next request is still there; one that reset is not. One
    // that has sent its end may only have shut its sending side and still wait for the
    // answer: it has left only when it closed its socket.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if (p.revents & (POLLHUP | POLLERR)) return false;
    return !(p.revents & POLLRDHUP) || !peer_has_closed(fd);
}

void Exchange::finish(std::optional<Response> r) {
    {
        std::lock_guard<std::mutex> g(m);
        if (response || abandoned) return;  // answered once only
        if (r)
            response = std::move(r);
        else
            abandoned = true;
    }
    cv.notify_one();
}

}  // namespace detail

PendingRequest::PendingRequest(std::shared_ptr<detail::Exchange> exchange)
    : exchange_(std::move(exchange)) {}
PendingRequest::PendingRequest(PendingRequest&&) noexcept = default;
PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
    if (this != &other) {
        if (exchange_) exchange_->finish(std::nullopt);
        exchange_ = std::move(other.exchange_);
    }
    return *this;
}
PendingRequest::~PendingRequest() {
    if (exchange_) exchange_->finish(std::nullopt);
}

const Request& PendingRequest::request() const {
    return exchange_->request;
}

std::function<bool()> PendingRequest::client_waiting() const {
    std::weak_ptr<detail::Exchange> ex = exchange_;
    return [ex] {
        auto e = ex.lock();
        return e && e->client_waiting();
    };
}

void PendingRequest::send(Response response) {
    if (!exchange_) return;
    auto ex = std::move(exchange_);
    ex->finish(std::move(response));
}

// ---------------------------------------------------------------------------------------------
// The queue, and the server's start and stop.

HttpServer::Impl::~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
}

void HttpServer::Impl::push(PendingRequest r, bool trusted) {
    std::lock_guard<std::mutex> g(m);
    if (shut) return;  // r is dropped (after the lock): its connection closes
    if (idle.empty()) {
        if (trusted) {
            queue.insert(queue.begin() + std::ptrdiff_t(queued_trusted), std::move(r));
            ++queued_trusted;
        } else {
            queue.push_back(std::move(r));
        }
        return;
    }
    Waiter* w = idle.back();
    idle.pop_back();
    w->handed.emplace(std::move(r));
    // Under the lock: the waiter lives on its thread's stack and may leave as soon as it
    // sees the request.
    w->cv.notify_one();
}

Result<std::shared_ptr<HttpServer>> HttpServer::start(int listener, HttpLimits limits,
                                                      TrustCheck trusted) {
    // Clients past the connection cap wait in the listen backlog: a deep one keeps a burst of
    // connections there instead of dropping their handshakes into the client's retry backoff
    // (one second, then three, seven...). Linux takes a second listen() as a new backlog.
    ::listen(listener, SOMAXCONN);
    auto impl = std::make_shared<Impl>();
    impl->listener = listener;
    impl->limits = limits;
    impl->trust_check = std::move(trusted);
    if (impl->trust_check) {
        impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (impl->wake_fd < 0) {
            ::close(listener);
            return fail(fmt::format("start accept thread: eventfd: {}", std::strerror(errno)));
        }
    }
    // Refused connections are drained on a thread of their own, never the accept thread's.
    auto refusals = Refusals::start(impl->limits);
    if (!refusals) {
        ::close(listener);
        return fail("start accept thread: " + refusals.error());
    }
    impl->refusals = std::move(*refusals);
    auto started = util::spawn_thread("kiv-http-accept", [impl] { accept_loop(impl); });
    if (!started) {
        impl->refusals->stop();
        ::close(listener);
        return fail("start accept thread: " + started.error());
    }
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() = default;

std::optional<PendingRequest> HttpServer::next_request() {
    std::unique_lock<std::mutex> g(impl_->m);
    if (!impl_->queue.empty()) {
        PendingRequest r = std::move(impl_->queue.front());
        impl_->queue.pop_front();
        if (impl_->queued_trusted > 0) --impl_->queued_trusted;
        return r;
    }
    if (impl_->shut) return std::nullopt;
    Impl::Waiter w;
    impl_->idle.push_back(&w);
    w.cv.wait(g, [&] { return w.handed.has_value() || impl_->shut; });
    if (!w.handed) {
        std::erase(impl_->idle, &w);
        return std::nullopt;
    }
    return std::move(w.handed);
}

bool HttpServer::wait_for_connections(const std::function<bool(const ConnectionCounts&)>& ok,
                                      std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> g(impl_->conn_m);
    return impl_->conn_cv.wait_for(g, within, [&] {
        ConnectionCounts n;
        n.fresh = impl_->held_fresh.load();
        n.idle = impl_->held_idle.load();
        n.reading = impl_->held_reading.load();
        for (const Conn* c : impl_->conns) {
            if (c->evicted) continue;
            n.trusted += c->trusted;
            switch (c->phase) {
                case Conn::Phase::waiting:
                    ++(c->answered ? n.idle : n.fresh);
                    break;
                case Conn::Phase::reading:
                    ++n.reading;
                    break;
                case Conn::Phase::busy:
                    ++n.busy;
                    if (c->write_since.load() != 0 && c->stalled.load()) ++n.stalled;
                    break;
            }
        }
        return ok(n);
    });
}

void HttpServer::shutdown() {
    std::deque<PendingRequest> dropped;
    std::vector<Impl::Waiter*> waiters;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        impl_->shut = true;
        dropped.swap(impl_->queue);
        impl_->queued_trusted = 0;
        waiters = impl_->idle;
        // Each waiter is notified under the lock: it cannot leave (and destroy its condition
        // variable) before the lock is let go.
        for (auto* w : waiters) w->cv.notify_one();
    }
    impl_->closing.store(true);
    impl_->conn_cv.notify_all();
    ::shutdown(impl_->listener, SHUT_RDWR);
    impl_->refusals->stop();
}

}  // namespace kiv::server
