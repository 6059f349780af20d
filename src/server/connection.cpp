// A connection's own thread: reads its requests (the first one's head may have been taken in by
// the accept thread), hands them to the queue, and writes their answers. The sockets, deadlines
// and file bodies are our own: Beast 1.74's file body cannot serve a range and its asio sockets
// cannot time out a blocking read; Beast parses request heads and writes response heads.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>

#include "server/http_beast.h"
#include "util/thread.h"

namespace kiv::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;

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

}  // namespace

std::string response_head(const Response& res, unsigned version, bool keep_alive,
                          std::optional<std::uint64_t> length) {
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

    if (length) msg.set(http::field::content_length, fmt::format("{}", *length));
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
        if (ec) return {};
    } while (!sr.is_header_done());

    return head;
}

namespace {

// The head of a 101 answer: its status line and its own headers, nothing about a body (a 101
// has none, and a client may refuse one that declares a length).
std::string upgrade_head(const Response& res) {
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& h : res.headers) {
        if (h.name.find_first_of("\r\n:", 0) != std::string::npos ||
            h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            continue;
        head += h.name + ": " + h.value + "\r\n";
    }
    return head + "\r\n";
}

// Writes one response; false when the connection must close afterwards. `trusted`: the client
// has shown the credential, and its answer has no deadline but the progress time.
bool write_response(SocketStream& stream, Response& res, unsigned version, bool keep_alive,
                    bool head_only, const HttpLimits& limits, bool trusted = false) {
    std::optional<std::uint64_t> length;
    FileBody* file = std::get_if<FileBody>(&res.body);
    if (file)
        length = file->length;
    else
        length = body_bytes(res.body).size();
    if (!length) keep_alive = false;  // the body ends where the connection does
    const std::string head = response_head(res, version, keep_alive, length);
    if (head.empty()) return false;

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

// An answer of the HTTP layer itself, for a request it cannot take. Closing with unread input
// would reset the connection and could destroy the answer on its way: the connection stops
// sending and goes to the refusals, which drop what the client still sends for a while, once
// it has left the list (its thread is free at once).
void refuse(SocketStream& stream, Conn& conn, const Refusal& refusal, const HttpLimits& limits) {
    Response r = refusal_response(refusal);
    write_response(stream, r, 11, false, false, limits);
    ::shutdown(stream.fd(), SHUT_WR);
    conn.refused = true;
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

// `taken`: bytes of the connection that the accept thread has taken in already (a whole head,
// or one only this thread can judge), read before anything of the socket.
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
            // A declared Content-Length past the limit is seen with the head.
            if (auto r = head_refusal(ec)) refuse(stream, conn, *r, limits);
            return;  // timeouts and socket errors close silently
        }

        // The head as the request threads see it. A head that shows the credential takes its
        // connection out of the untrusted pool before anything else is read.
        auto& msg = parser.get();
        auto exchange = std::make_shared<detail::Exchange>();
        exchange->fd = conn.fd;
        exchange->request = make_request(msg.base());
        const unsigned version = msg.version();
        const bool keep_alive = msg.keep_alive();
        // Any other method is refused, and the connection closed, whatever the client makes of
        // the answer.
        const bool head_only = exchange->request.method == "HEAD";
        if (!method_allowed(exchange->request.method)) {
            refuse(stream, conn, method_not_allowed(), limits);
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
                    refuse(stream, conn, body_too_large(), limits);
                else if (is_malformed(ec))
                    refuse(stream, conn, malformed_request(), limits);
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
        if (response->upgrade && response->status == 101 && !head_only) {
            // The connection leaves HTTP: the 101 head, then the handler owns the socket on
            // this thread until it returns. What the client sent after the head is its.
            if (!stream.send_all(upgrade_head(*response))) return;
            std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
            buffer.consume(buffer.size());
            response->upgrade(conn.fd, std::move(rest));
            return;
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

}  // namespace

bool serve_in_thread(const std::shared_ptr<HttpServer::Impl>& impl, int fd, bool trusted,
                     std::string taken) {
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
        {
            // Leaves the list before the descriptor is closed or given away: the accept thread
            // may shut down any descriptor the list names.
            struct Leave {
                HttpServer::Impl* impl;
                Conn* conn;
                ~Leave() { impl->remove(conn); }
            } leave{impl.get(), conn.get()};
            serve_connection(*impl, *conn, std::move(taken));
        }
        if (conn->handed_back)
            owned.release();
        else if (conn->refused)
            impl->refusals->take(owned.release());
    });
    if (started) return true;
    impl->remove(conn.get());
    ::close(fd);
    return false;
}

}  // namespace kiv::server
