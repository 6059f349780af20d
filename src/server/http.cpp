// The one translation unit that includes Boost.Beast (compile time). Beast parses request heads
// and writes response heads; the sockets, threads, timeouts and file bodies are our own: Beast
// 1.74's file body cannot serve a range and its asio sockets cannot time out a blocking read.
#include "server/http.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>

#include "server/peer.h"
#include "util/ascii.h"
#include "util/encode.h"
#include "util/thread.h"

namespace kiv::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;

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

namespace {

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Whether bytes have come in that nobody has read yet.
bool fd_has_unread(int fd) {
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

}  // namespace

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

struct Exchange {
    Request request;
    std::mutex m;
    std::condition_variable cv;
    std::optional<Response> response;
    bool abandoned = false;  // dropped without an answer
    // The client's socket. Open while no answer is there: its connection thread closes it only
    // after it has taken the answer (or seen the request dropped).
    int fd = -1;

    bool client_waiting() {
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

    void finish(std::optional<Response> r) {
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
};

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
// The server: accept thread, connection threads, queue.

// One served connection as the accept thread sees it when it must make room.
struct Conn {
    enum class Phase {
        waiting,  // for the first byte of a request (a new or an idle keep-alive connection)
        reading,  // the rest of a head, or a body
        busy,     // the request is in the queue or being answered: never closed to make room
    };
    int fd = -1;
    Phase phase = Phase::waiting;
    std::int64_t since = 0;    // monotonic ms when the phase began
    bool answered = false;     // has answered a request (so waiting means idle keep-alive)
    bool evicted = false;      // shut down by the accept thread
    bool handed_back = false;  // its descriptor went back to the accept thread
    // The connection's thread has taken the first bytes of a request in but has not yet moved
    // it to `reading` (it may be waiting for conn_m): not idle, whatever the phase says.
    std::atomic<bool> receiving{false};
    // Its thread waits for the client to send more (it has nothing left to read): a request
    // that has stopped coming in, as opposed to a thread that has not caught up yet.
    std::atomic<bool> awaiting{false};
    // Has shown the credential (or there is no check). Written under conn_m, and only by the
    // connection's own thread once it runs, which may read it without the lock.
    bool trusted = false;
    // The answer being written, kept by the connection's thread without a lock and read by the
    // accept thread when it looks for the slowest reader.
    std::atomic<std::int64_t> write_since{0};  // monotonic ms its writing began; 0: none
    std::atomic<std::uint64_t> written{0};     // its bytes sent so far
    std::atomic<bool> stalled{false};          // waiting for the client to take bytes in
};

struct HttpServer::Impl {
    // A request thread parked in next_request.
    struct Waiter {
        std::condition_variable cv;
        std::optional<PendingRequest> handed;
    };

    int listener = -1;
    HttpLimits limits;
    TrustCheck trust_check;  // empty: every connection is trusted
    std::mutex m;
    std::deque<PendingRequest> queue;  // requests no thread was waiting for
    std::size_t queued_trusted = 0;    // the first of them, which have shown the credential
    // Parked request threads, the most recently parked last. A new request goes to the one that
    // parked last: its processor is the most likely to be awake still, and waking a long-idle
    // one is what costs most on virtual machines.
    std::vector<Waiter*> idle;
    bool shut = false;

    // The served connections. A connection leaves the list before its descriptor is closed, so
    // the accept thread may shut down any descriptor it finds here.
    std::mutex conn_m;
    std::condition_variable conn_cv;  // a connection left
    std::vector<Conn*> conns;
    std::size_t leaving = 0;  // evicted connections still in `conns`
    std::atomic<bool> closing{false};
    // Connections without the credential that the accept thread holds without a thread: new
    // or idle ones that have sent nothing, and unfinished heads.
    std::atomic<std::size_t> held_fresh{0}, held_idle{0}, held_reading{0};
    // With a trust check: wakes the accept thread when a place in the untrusted pool comes
    // free or a connection is handed back to it.
    int wake_fd = -1;
    ~Impl() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    std::mutex returned_m;
    std::vector<int> returned;  // idle keep-alive connections given back by their threads

    void wake() const {
        if (wake_fd < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }
    // Gives an untrusted connection that waits for its next request back to the accept thread,
    // which holds it as a bare descriptor: waiting takes no place in the pool. False when the
    // connection has been closed meanwhile (its thread then closes it as usual).
    bool hand_back(Conn* c) {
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

    // `trusted`: shown the credential. Such a request is taken before every waiting one that
    // has not: clients without it cannot keep the owner's behind theirs.
    void push(PendingRequest r, bool trusted) {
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

    void add(Conn* c) {
        {
            std::lock_guard<std::mutex> g(conn_m);
            conns.push_back(c);
        }
        conn_cv.notify_all();
    }
    void remove(Conn* c) {
        bool left;
        {
            std::lock_guard<std::mutex> g(conn_m);
            left = std::erase(conns, c) != 0;
            if (left && c->evicted) --leaving;
        }
        conn_cv.notify_all();
        if (left && !c->trusted) wake();
    }
    // Moves a connection to `phase`; false when the accept thread has closed it meanwhile.
    bool set_phase(Conn& c, Conn::Phase phase) {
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

    // Marks `pick` closed for another client and wakes its thread, which reads the end of the
    // stream (or fails its write) and leaves. Under conn_m.
    void evict(Conn* pick) {
        pick->evicted = true;
        ++leaving;
        ::shutdown(pick->fd, SHUT_RDWR);
    }

    static bool has_unread(const Conn* c) { return fd_has_unread(c->fd); }

    using EvictKey = std::pair<int, double>;

    // Closes the connection with the lowest key `key_of(c, now)` gives (none: c stays). False
    // when none has a key. Under conn_m.
    template <class KeyOf>
    bool evict_lowest(KeyOf key_of) {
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

    // For a connection being answered whose client has stopped taking the answer in for
    // `evict_writer_after`: the bytes it took per millisecond (the slowest reader goes first).
    // None for one it keeps up with.
    std::optional<double> stalled_rate(const Conn* c, std::int64_t now) const {
        const std::int64_t began = c->write_since.load();
        if (began == 0 || !c->stalled.load()) return std::nullopt;
        const std::int64_t age = now - began;
        if (age < limits.evict_writer_after.count()) return std::nullopt;
        return double(c->written.load()) / double(std::max<std::int64_t>(age, 1));
    }

    // Closes one trusted connection to make room for a client in the backlog (the order is
    // HttpLimits'), never `spare`. Connections whose next request is already in the socket are
    // spared, unless they are stuck writing an answer: pipelined requests must not shield a
    // client that does not read. False when none qualifies. Under conn_m.
    bool evict_one(const Conn* spare = nullptr) {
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
            if (begun || has_unread(c)) return std::nullopt;
            return EvictKey{rank, double(c->since)};
        });
    }

    // Closes one untrusted connection for a new client (the order is HttpLimits'). False when
    // none qualifies. Under conn_m.
    bool evict_untrusted() {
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
            if (!c->awaiting.load() || has_unread(c)) return std::nullopt;
            if (now - c->since < limits.evict_after.count()) return std::nullopt;
            const bool idle = c->phase == Conn::Phase::waiting && c->answered;
            return EvictKey{idle ? 1 : 2, double(c->since)};
        });
    }

    std::size_t live(bool trusted) const {
        std::size_t n = 0;
        for (const Conn* c : conns) n += !c->evicted && c->trusted == trusted;
        return n;
    }
    // A place in the untrusted pool for a connection whose request has begun: free, or made by
    // closing another; false when none can be made yet.
    bool make_room() {
        std::lock_guard<std::mutex> g(conn_m);
        return live(false) < pool_size() || evict_untrusted();
    }
    std::size_t pool_size() const {
        return std::max<std::size_t>(1, std::min(limits.max_untrusted, limits.max_connections));
    }

    // Without a trust check: waits until one more connection may be served. Clients past the
    // cap stay in the listen backlog, where the system keeps them, until a connection ends or
    // is closed for them (an evicted connection counts as gone at once: its thread is on its
    // way out). False once the server shuts down.
    bool wait_for_room() {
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

    // Moves a connection that has shown the credential out of the untrusted pool. At the cap of
    // trusted connections one of them makes room by the usual order; when none can, the owner's
    // client is served all the same. False when the connection has been closed meanwhile.
    bool trust(Conn& c) {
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
    // Under conn_m.
    void keep_trusted_cap(const Conn& c) {
        if (live(true) > limits.max_connections) evict_one(&c);
    }
};

namespace {

// How often a stalled write looks at the kernel's queue for progress.
constexpr std::int64_t k_progress_look_ms = 1000;

// A non-blocking socket with deadlines: every read and write is tried at once and waits in
// poll() only when the socket is not ready. The SyncReadStream that Beast's parser needs.
class SocketStream {
  public:
    // Writes show their progress on `conn` (when given) to the accept thread.
    explicit SocketStream(int fd, Conn* conn = nullptr) : fd_(fd), conn_(conn) {}

    // A new request: its first byte may take until `idle_deadline` (monotonic ms); from that
    // byte on, the whole head must arrive within `head_time`. `on_start` runs at that byte.
    void expect_request(std::int64_t idle_deadline, std::chrono::milliseconds head_time,
                        std::function<void()> on_start) {
        deadline_ = idle_deadline;
        head_time_ = head_time;
        started_ = false;
        on_start_ = std::move(on_start);
    }
    // The request's first byte is here, read now or taken in before: from here its head has
    // the head time, and a body read later keeps its own deadline.
    void begin_request() {
        if (started_) return;
        started_ = true;
        if (conn_) conn_->receiving.store(true);
        deadline_ = now_ms() + head_time_.count();
        if (on_start_) on_start_();
    }
    // Everything further must arrive before `deadline` (monotonic ms): the body.
    void set_read_deadline(std::int64_t deadline) { deadline_ = deadline; }
    // One answer is written from here to end_write: in full before `deadline` (monotonic ms),
    // which progress never moves, and with some progress at least every `progress_time`.
    void begin_write(std::int64_t deadline, std::chrono::milliseconds progress_time) {
        write_deadline_ = deadline;
        write_timeout_ = progress_time;
        if (conn_) {
            conn_->written.store(0);
            conn_->stalled.store(false);
            conn_->write_since.store(now_ms());
        }
    }
    void end_write() {
        write_deadline_ = INT64_MAX;
        if (conn_) {
            conn_->write_since.store(0);
            conn_->stalled.store(false);
        }
    }
    // Waits until the client takes more bytes in; false when it does not in time. The system
    // reports room to write only once a good part of its buffer is free, which a slow steady
    // reader may take longer than the progress time to empty: bytes leaving the kernel's queue
    // are progress too.
    bool wait_writable() {
        if (conn_) conn_->stalled.store(true);
        std::int64_t progress_at = now_ms();
        int queued = unsent();
        bool ok = false;
        for (;;) {
            const std::int64_t limit =
                std::min(progress_at + write_timeout_.count(), write_deadline_);
            if (wait_until(POLLOUT, std::min(limit, now_ms() + k_progress_look_ms))) {
                ok = true;
                break;
            }
            const std::int64_t now = now_ms();
            if (now >= write_deadline_) break;
            if (int q = unsent(); q >= 0 && q < queued) {
                queued = q;
                progress_at = now;
            } else if (now >= progress_at + write_timeout_.count()) {
                break;
            }
        }
        if (conn_) conn_->stalled.store(false);
        if (!ok) write_failed_ = true;
        return ok;
    }
    // Bytes written but not yet taken by the client (-1 when the system cannot tell).
    int unsent() const {
        int n = 0;
        return ::ioctl(fd_, TIOCOUTQ, &n) == 0 ? n : -1;
    }
    // True once a write ran out of time or the client went away.
    bool write_failed() const { return write_failed_; }
    void mark_write_failed() { write_failed_ = true; }
    void wrote(std::size_t n) {
        if (conn_) conn_->written.fetch_add(n, std::memory_order_relaxed);
    }
    int fd() const { return fd_; }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        for (auto b : beast::buffers_range_ref(buffers)) {
            if (b.size() == 0) continue;
            for (;;) {
                ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
                if (n > 0) {
                    begin_request();
                    return std::size_t(n);
                }
                if (n == 0) {
                    ec = http::error::end_of_stream;
                    return 0;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (conn_) conn_->awaiting.store(true);
                    const bool ready = wait_until(POLLIN, deadline_);
                    if (conn_) conn_->awaiting.store(false);
                    if (!ready) {
                        ec = beast::error::timeout;
                        return 0;
                    }
                    continue;
                }
                ec = beast::error_code(errno, boost::system::system_category());
                return 0;
            }
        }
        return 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

    // Sends all of up to two pieces in as few system calls as possible; false when the client
    // went away or stopped reading for longer than the write timeout.
    bool send_all(std::string_view a, std::string_view b = {}) {
        while (!a.empty() || !b.empty()) {
            iovec iov[2];
            int count = 0;
            if (!a.empty()) iov[count++] = {const_cast<char*>(a.data()), a.size()};
            if (!b.empty()) iov[count++] = {const_cast<char*>(b.data()), b.size()};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = std::size_t(count);
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable()) continue;
                write_failed_ = true;
                return false;
            }
            std::size_t sent = std::size_t(n);
            wrote(sent);
            std::size_t from_a = std::min(sent, a.size());
            a.remove_prefix(from_a);
            b.remove_prefix(sent - from_a);
        }
        return true;
    }

    // Waits until the socket is ready for `events`; false on timeout or error.
    bool wait(short events, std::chrono::milliseconds timeout) {
        return wait_until(events, now_ms() + timeout.count());
    }
    bool wait_until(short events, std::int64_t deadline) {
        for (;;) {
            pollfd p{fd_, events, 0};
            std::int64_t left = deadline - now_ms();
            if (left < 0) left = 0;
            int r = ::poll(&p, 1, int(std::min<std::int64_t>(left, 60'000)));
            if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (r == 0) {
                if (now_ms() >= deadline) return false;
                continue;
            }
            if (errno != EINTR) return false;
        }
    }

  private:
    int fd_;
    std::int64_t deadline_ = 0;
    std::chrono::milliseconds head_time_{10'000};
    bool started_ = false;
    std::function<void()> on_start_;
    Conn* conn_ = nullptr;
    bool write_failed_ = false;
    std::int64_t write_deadline_ = INT64_MAX;
    std::chrono::milliseconds write_timeout_{60'000};
};

// Sends `length` bytes of `fd` from `offset` (to the end of the file when there is no length).
// False when the client went away or the file ended early: the connection must close, since
// the declared length can no longer be met.
bool send_file(SocketStream& s, int fd, std::uint64_t offset, std::optional<std::uint64_t> length) {
    std::uint64_t left = length ? *length : UINT64_MAX;
    off_t pos = off_t(offset);
    while (left > 0) {
        std::size_t chunk = std::size_t(std::min<std::uint64_t>(left, 1u << 20));
        ssize_t n = ::sendfile(s.fd(), fd, &pos, chunk);
        if (n > 0) {
            left -= std::uint64_t(n);
            s.wrote(std::size_t(n));
            continue;
        }
        if (n == 0) return !length;  // end of file
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (!s.wait_writable()) return false;
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            // Not a file sendfile can read (some file systems): copy through a buffer.
            std::array<char, 64 * 1024> buf;
            ssize_t r = ::pread(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()), pos);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return r == 0 && !length;
            if (!s.send_all(std::string_view(buf.data(), std::size_t(r)))) return false;
            pos += r;
            left -= std::uint64_t(r);
            continue;
        }
        s.mark_write_failed();
        return false;
    }
    return true;
}

std::string_view body_bytes(const Body& body) {
    if (auto s = std::get_if<std::string>(&body)) return *s;
    if (auto p = std::get_if<std::shared_ptr<const std::string>>(&body))
        return *p ? std::string_view(**p) : std::string_view();
    if (auto v = std::get_if<StaticBody>(&body)) return v->bytes;
    return {};
}

// Writes one response; false when the connection must close afterwards. `trusted`: the client
// has shown the credential, and its answer has no deadline but the progress time.
bool write_response(SocketStream& stream, Response& res, unsigned version, bool keep_alive,
                    bool head_only, const HttpLimits& limits, bool trusted = false) {
    http::response<http::empty_body> msg;
    msg.version(version);
    msg.result(res.status);
    for (const auto& h : res.headers) {
        // A line break in a header would let its value write headers of its own.
        if (h.name.find_first_of("\r\n:", 0) != std::string::npos ||
            h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            continue;
        try {
            msg.insert(h.name, h.value);
        } catch (const std::length_error&) {
            continue;  // Beast holds at most 64 KiB per field
        }
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    msg.set(http::field::date, http_date(now.tv_sec));
    msg.set(http::field::server, "kiv/0.5.0");

    std::optional<std::uint64_t> length;
    FileBody* file = std::get_if<FileBody>(&res.body);
    if (file)
        length = file->length;
    else
        length = body_bytes(res.body).size();
    if (length)
        msg.set(http::field::content_length, fmt::format("{}", *length));
    else
        keep_alive = false;  // the body ends where the connection does
    msg.keep_alive(keep_alive);

    // The head, serialized by Beast into one buffer, goes out together with a memory body.
    std::string head;
    beast::error_code ec;
    http::response_serializer<http::empty_body> sr{msg};
    sr.split(true);
    do {
        sr.next(ec, [&](beast::error_code&, const auto& buffers) {
            for (auto b : beast::buffers_range_ref(buffers))
                head.append(static_cast<const char*>(b.data()), b.size());
            sr.consume(beast::buffer_bytes(buffers));
        });
        if (ec) return false;
    } while (!sr.is_header_done());

    // Without the credential the whole answer has a deadline by its size: a client that keeps
    // taking a trickle in cannot hold its connection (and a place in the pool) for ever. What
    // earlier answers still have in the kernel goes to the client first, so it counts too.
    std::uint64_t size = head.size();
    if (int queued = stream.unsent(); queued > 0) size += std::uint64_t(queued);
    if (trusted) {
        size = UINT64_MAX;
    } else if (!head_only) {
        if (!file) {
            size += body_bytes(res.body).size();
        } else if (length) {
            size += *length;
        } else if (struct stat st; ::fstat(file->fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            size += std::uint64_t(st.st_size) - std::min(std::uint64_t(st.st_size), file->offset);
        } else {
            size = UINT64_MAX;  // no end known: no deadline but the progress time
        }
    }
    const double allowed_ms =
        double(limits.write_grace.count()) +
        double(size) * 1000.0 / double(std::max<std::uint64_t>(limits.min_write_rate, 1));
    const std::int64_t deadline =
        allowed_ms < 1e15 ? now_ms() + std::int64_t(allowed_ms) : INT64_MAX;
    stream.begin_write(deadline, limits.write_timeout);
    struct EndWrite {
        SocketStream& s;
        ~EndWrite() { s.end_write(); }
    } end_write{stream};
    if (head_only) {
        if (!stream.send_all(head)) return false;
    } else if (file) {
        if (!stream.send_all(head)) return false;
        if (!send_file(stream, file->fd.get(), file->offset, file->length)) return false;
    } else if (!stream.send_all(head, body_bytes(res.body))) {
        return false;
    }
    return keep_alive;
}

// An answer of the HTTP layer itself, for heads it cannot take; the connection closes after it.
void refuse(SocketStream& stream, unsigned status, std::string_view message,
            const HttpLimits& limits, std::vector<Header> headers = {}) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.add_header("Content-Type", "application/json");
    r.add_header("Cache-Control", "no-store");
    r.add_header("X-Content-Type-Options", "nosniff");
    r.body = "{\"error\":" + util::json_string(message) + "}";
    write_response(stream, r, 11, false, false, limits);
    // Closing with unread input would reset the connection and could destroy the answer on
    // its way: stop sending, then read and drop what the client still sends, for a moment.
    ::shutdown(stream.fd(), SHUT_WR);
    std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    while (drained < (4u << 20) && stream.wait(POLLIN, std::chrono::milliseconds(500))) {
        ssize_t n = ::recv(stream.fd(), sink.data(), sink.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        drained += std::size_t(n);
    }
}

// Reads a head into `parser`. A field that Beast cannot hold (64 KiB at most, below the head
// limit) throws std::length_error from inside the parser: it is a head too large, like any
// other, and never a panic of the connection thread.
template <class Parser>
beast::error_code read_head(SocketStream& stream, beast::flat_buffer& buffer, Parser& parser) {
    beast::error_code ec;
    try {
        http::read_header(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
        ec = http::error::header_limit;
    } catch (const std::exception&) {
        ec = http::error::bad_value;
    }
    return ec;
}

// A parse error of the client's bytes (a bad head, a bad chunk size, a trailer too large), as
// opposed to a connection that ended or timed out, which closes without an answer.
bool is_malformed(const beast::error_code& ec) {
    return ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec.category() == beast::error_code(http::error::bad_target).category();
}

// How many bytes at the start of `bytes` are empty lines, which a client may send before a
// request line (some end a body with one). A lone "\r" at the end may still begin one.
std::size_t empty_lines(std::string_view bytes) {
    std::size_t i = 0;
    for (;;) {
        if (i < bytes.size() && bytes[i] == '\n')
            i += 1;
        else if (i + 1 < bytes.size() && bytes[i] == '\r' && bytes[i + 1] == '\n')
            i += 2;
        else
            return i;
    }
}

// Reads and drops the empty lines before a request line, until its first byte is in `buffer`.
beast::error_code skip_empty_lines(SocketStream& stream, beast::flat_buffer& buffer,
                                   std::size_t limit) {
    std::size_t skipped = 0;
    for (;;) {
        const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::size_t n = empty_lines(have);
        buffer.consume(n);
        skipped += n;
        if (skipped > limit) return http::error::header_limit;
        const std::size_t left = have.size() - n;
        if (left > 1 || (left == 1 && have[n] != '\r')) return {};
        beast::error_code ec;
        const std::size_t got = stream.read_some(buffer.prepare(4096), ec);
        if (ec) return ec;
        buffer.commit(got);
    }
}

// The request as the request threads see it. An absolute-form target ("http://host:port/path")
// becomes its path, and its authority the one Host, as HTTP has a server read it: Host fields
// sent beside it are ignored.
template <class Message>
Request make_request(const Message& msg) {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    for (const auto& f : msg)
        r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    constexpr std::string_view scheme = "http://";
    if (!util::ascii_istarts_with(r.target, scheme)) return r;
    const std::string_view rest = std::string_view(r.target).substr(scheme.size());
    const std::size_t end = std::min(rest.find('/'), rest.find('?'));
    std::string authority(rest.substr(0, end));
    std::string path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (!path.starts_with('/')) path.insert(0, "/");
    std::erase_if(r.headers, [](const Header& h) { return util::ascii_iequal(h.name, "host"); });
    r.headers.insert(r.headers.begin(), {"Host", std::move(authority)});
    r.target = std::move(path);
    return r;
}

// What the bytes that have come in on a connection (looked at, not taken) show: a whole head,
// and whether it shows the credential. `full`: no more of them can be looked at, so a head
// still unfinished is too large. A head that cannot be parsed is untrusted: its thread
// refuses it.
enum class Head { incomplete, trusted, untrusted };
Head look_at_head(const HttpServer::Impl& impl, std::string_view bytes, bool full) {
    bytes.remove_prefix(empty_lines(bytes));
    http::request_parser<http::empty_body> parser;
    parser.header_limit(std::uint32_t(impl.limits.max_head_bytes));
    parser.body_limit(boost::none);
    beast::error_code ec;
    try {
        parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    } catch (const std::exception&) {
        return Head::untrusted;  // a field too large for Beast
    }
    if (parser.is_header_done())
        return impl.trust_check(make_request(parser.get())) ? Head::trusted : Head::untrusted;
    return ec == http::error::need_more && !full ? Head::incomplete : Head::untrusted;
}

// Follows a head as its pieces come in, keeping nothing of what it parses: Beast's parser is
// given only the bytes it has not taken yet, as when a connection thread reads a head piece by
// piece, so a head sent in many pieces costs what it would cost in one.
class HeadWatch final : public http::basic_parser<true> {
  public:
    explicit HeadWatch(std::size_t limit) {
        header_limit(std::uint32_t(limit));
        body_limit(boost::none);
    }

  private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                         beast::error_code&) override {}
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view, beast::string_view,
                       beast::error_code&) override {}
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

// A connection's bytes taken in before it has a thread, and how far they have been looked at.
struct HeldHead {
    std::string bytes;                 // for its thread, which reads them before its socket
    std::size_t lead = 0;              // empty lines before the request line
    std::size_t fed = 0;               // bytes after them that `watch` has taken
    std::unique_ptr<HeadWatch> watch;  // from the request line's first byte

    // What the bytes show, now that more have come. `full`: no more can be taken in.
    Head look(const HttpServer::Impl& impl, bool full) {
        const std::string_view all(bytes);
        if (!watch) {
            // A lone "\r" may still begin an empty line.
            lead += empty_lines(all.substr(lead));
            const std::size_t left = all.size() - lead;
            if (left == 0 || (left == 1 && all[lead] == '\r'))
                return full ? Head::untrusted : Head::incomplete;
            watch = std::make_unique<HeadWatch>(impl.limits.max_head_bytes);
        }
        beast::error_code ec;
        try {
            fed += watch->put(
                boost::asio::const_buffer(all.data() + lead + fed, all.size() - lead - fed), ec);
        } catch (const std::exception&) {
            return Head::untrusted;
        }
        // The whole head is here: it is read once more, to look for the credential. It is
        // never looked at again: its thread reads it.
        if (watch->is_header_done()) {
            const Head head = look_at_head(impl, all, full);
            return head == Head::incomplete ? Head::untrusted : head;
        }
        return ec == http::error::need_more && !full ? Head::incomplete : Head::untrusted;
    }
};

// `taken`: bytes of the connection that the accept thread has taken in already (the whole
// head, or a head too large), read before anything of the socket.
void serve_connection(HttpServer::Impl& impl, Conn& conn, std::string taken) {
    SocketStream stream(conn.fd, &conn);
    const HttpLimits& limits = impl.limits;
    beast::flat_buffer buffer;
    buffer.max_size(limits.max_head_bytes + 64 * 1024);
    if (!taken.empty()) {
        std::memcpy(buffer.prepare(taken.size()).data(), taken.data(), taken.size());
        buffer.commit(taken.size());
        std::string().swap(taken);
    }
    std::array<char, 16 * 1024> scratch;

    for (;;) {
        // Idle keep-alive: the first byte of the next request may take the idle time; the
        // head then has its own time, counted from that byte and never restarted.
        stream.expect_request(now_ms() + limits.idle_timeout.count(), limits.head_timeout,
                              [&] { impl.set_phase(conn, Conn::Phase::reading); });

        http::request_parser<http::buffer_body> parser;
        parser.header_limit(std::uint32_t(limits.max_head_bytes));
        parser.body_limit(limits.max_body_bytes);
        beast::error_code ec = skip_empty_lines(stream, buffer, limits.max_head_bytes);
        if (!ec) {
            // Its first byte may have come before (taken in, or pipelined behind the last).
            stream.begin_request();
            ec = read_head(stream, buffer, parser);
        }
        if (ec) {
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                refuse(stream, 431, "http: request head too large", limits);
            } else if (ec == http::error::body_limit) {
                // A declared Content-Length past the limit is seen with the head.
                refuse(stream, 413, "http: request body too large", limits);
            } else if (is_malformed(ec)) {
                refuse(stream, 400, "http: malformed request", limits);
            }
            return;  // timeouts and socket errors close silently
        }

        // The head as the request threads see it. A head that shows the credential takes its
        // connection out of the untrusted pool before anything else is read.
        auto& msg = parser.get();
        auto exchange = std::make_shared<detail::Exchange>();
        exchange->fd = conn.fd;
        exchange->request = make_request(msg);
        const unsigned version = msg.version();
        const bool keep_alive = msg.keep_alive();
        // Method names are case-sensitive: "head" is no HEAD, and answering it with a body
        // would leave a client that took it for one reading that body as its next answer.
        // Refused, and the connection closed, whatever the client makes of the answer.
        const std::string& method = exchange->request.method;
        const bool head_only = method == "HEAD";
        if (method != "GET" && !head_only) {
            refuse(stream, 405, "http: method not allowed", limits, {{"Allow", "GET, HEAD"}});
            return;
        }
        if (!conn.trusted && impl.trust_check(exchange->request) && !impl.trust(conn)) return;

        // The body is read and dropped; a client that waits for leave to send it gets it.
        stream.set_read_deadline(now_ms() + limits.body_timeout.count());
        if (!parser.is_done()) {
            auto expect = parser.get()[http::field::expect];
            if (expect.size() == 12 && beast::iequals(expect, "100-continue") &&
                !stream.send_all("HTTP/1.1 100 Continue\r\n\r\n"))
                return;
        }
        while (!parser.is_done()) {
            parser.get().body().data = scratch.data();
            parser.get().body().size = scratch.size();
            try {
                http::read(stream, buffer, parser, ec);
            } catch (const std::exception&) {
                ec = http::error::bad_value;  // a trailer field too large for Beast
            }
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                if (ec == http::error::body_limit)
                    refuse(stream, 413, "http: request body too large", limits);
                else if (is_malformed(ec))
                    refuse(stream, 400, "http: malformed request", limits);
                return;
            }
        }
        if (!impl.set_phase(conn, Conn::Phase::busy)) return;

        impl.push(PendingRequest(exchange), conn.trusted);

        std::optional<Response> response;
        {
            std::unique_lock<std::mutex> g(exchange->m);
            exchange->cv.wait(g, [&] { return exchange->response || exchange->abandoned; });
            if (exchange->abandoned) return;
            response = std::move(exchange->response);
        }
        if (!write_response(stream, *response, version, keep_alive, head_only, limits,
                            conn.trusted)) {
            // What is still queued for a client that would not take it is dropped with a reset
            // (a plain close would have the system go on sending it at the client's pace).
            if (stream.write_failed()) {
                linger off{1, 0};
                ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
            }
            return;
        }
        if (!impl.set_phase(conn, Conn::Phase::waiting)) return;
        // Without the credential, waiting for the next request holds a descriptor and no
        // thread. A request already taken in (pipelined) is served here first.
        if (!conn.trusted && impl.trust_check && buffer.size() == 0 && impl.hand_back(&conn))
            return;
    }
}

// Serves an accepted connection on a thread of its own; false when no thread could start (the
// descriptor is then closed).
bool serve_in_thread(const std::shared_ptr<HttpServer::Impl>& impl, int fd, bool trusted,
                     std::string taken = {}) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->since = now_ms();
    conn->trusted = trusted;
    impl->add(conn.get());
    if (impl->trust_check && trusted) {
        std::lock_guard<std::mutex> g(impl->conn_m);
        impl->keep_trusted_cap(*conn);
    }
    auto started = util::spawn_thread("", [impl, conn, taken = std::move(taken)]() mutable {
        UniqueFd owned(conn->fd);
        // Leaves the list before the descriptor is closed (members go in reverse order).
        struct Leave {
            HttpServer::Impl* impl;
            Conn* conn;
            ~Leave() { impl->remove(conn); }
        } leave{impl.get(), conn.get()};
        serve_connection(*impl, *conn, std::move(taken));
        if (conn->handed_back) owned.release();
    });
    if (started) return true;
    impl->remove(conn.get());
    ::close(fd);
    return false;
}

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
// whole requests. Past `max_silent` held, the one taken in longest ago is closed, whatever it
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
    };
    List waiting;  // fresh, idle and reading, in the order they were taken in
    List ready;    // whole requests waiting for the pool, the oldest first
    std::array<std::size_t, k_states> count{};
    const auto list_of = [&](State s) -> List& { return s == complete ? ready : waiting; };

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
    std::vector<char> scratch(64 * 1024);

    const auto set_state = [&](Held& h, State to) {
        if (to == complete) ready.splice(ready.end(), waiting, h.self);
        --count[h.state];
        ++count[to];
        h.state = to;
    };
    const auto release = [&](Held& h) {
        ::epoll_ctl(h.trickle ? trickle_ep.get() : ep.get(), EPOLL_CTL_DEL, h.fd, nullptr);
        trickling -= h.trickle;
        const int fd = h.fd;
        --count[h.state];
        list_of(h.state).erase(h.self);
        return fd;
    };
    const auto drop = [&](Held& h) { ::close(release(h)); };
    // Takes in what has come and looks at it; false when `h` has left (to its thread). Only
    // the new bytes are looked at: a head sent in many small pieces costs no more than one
    // sent at once.
    const auto look = [&](Held& h) {
        std::string& bytes = h.head.bytes;
        bool got = false;
        while (bytes.size() < max_taken) {
            const std::size_t want = std::min(scratch.size(), max_taken - bytes.size());
            const ssize_t n = ::recv(h.fd, scratch.data(), want, MSG_DONTWAIT);
            if (n <= 0) break;
            // Twice the room each time, and never more than the limit.
            const std::size_t need = bytes.size() + std::size_t(n);
            if (need > bytes.capacity()) {
                std::string more;
                more.reserve(std::min(max_taken, std::max(need, 2 * bytes.capacity())));
                more.append(bytes);
                bytes.swap(more);
            }
            bytes.append(scratch.data(), std::size_t(n));
            got = true;
            if (std::size_t(n) < want) break;  // all there was
        }
        if (!got) return true;
        switch (h.head.look(*impl, bytes.size() == max_taken)) {
            case Head::incomplete:
                if (h.state != reading) {
                    h.began = now_ms();
                    set_state(h, reading);
                }
                return true;
            case Head::trusted: {
                std::string taken = std::move(bytes);
                serve_in_thread(impl, release(h), true, std::move(taken));
                return false;
            }
            case Head::untrusted:
                set_state(h, complete);
                return true;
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
        if (!look(h)) return;
        // The head can no longer be finished.
        if (h.state != complete && (gone || (ev & EPOLLRDHUP))) {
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
        const int n = ::epoll_wait(ep.get(), events.data(), int(events.size()),
                                   int(std::max<std::int64_t>(timeout, 0)));
        if (n < 0) {
            if (errno != EINTR) ::usleep(10'000);
            continue;
        }
        bool take_new = false, take_back = false;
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

void accept_loop(const std::shared_ptr<HttpServer::Impl>& impl) {
    if (impl->trust_check)
        accept_pooled(impl);
    else
        accept_capped(impl);
}

}  // namespace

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
    auto started = util::spawn_thread("kiv-http-accept", [impl] { accept_loop(impl); });
    if (!started) {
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
}

}  // namespace kiv::server
