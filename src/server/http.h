// The HTTP/1.1 layer: an accept thread on a listener that the caller has already bound, one
// thread per connection that reads request heads and writes their answers (without the
// credential, only while a request is read and answered), and one queue from which any number
// of request threads take the requests.
//
// The layer answers nothing for the routes: every well-formed GET or HEAD head reaches the queue
// unchanged (target never normalised, headers in order, duplicates kept), except that an
// absolute-form target ("http://host:port/path") arrives as its path with its authority as the
// one Host, as HTTP has a server read it. Only a head that cannot be parsed or is too large is
// refused here (400, 431, 413), never with a panic, and any other method with 405; empty lines
// before a request line are skipped. It adds Content-Length, Date, Server and Connection,
// answers HEAD with the headers alone, discards request bodies and closes idle keep-alive
// connections.
//
// Bodies are written by the connection's own thread: a request thread only hands over the
// response, so a client that stops reading (a paused video) holds its connection thread and
// nothing else, and only until it stops taking bytes in (or, without the credential, until its
// answer's deadline) or until a new client needs its slot.
// A request may be answered from any thread, at any later time (long polls).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace kiv::server {

struct Header {
    std::string name;
    std::string value;
};

// One request head as the client sent it.
struct Request {
    std::string method;           // "GET", "HEAD", ... as written
    std::string target;           // the raw request target
    std::vector<Header> headers;  // in the order received
};

// An owned file descriptor; closed when dropped.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A body read from an open file: `length` bytes from `offset`. Without a length the file is
// sent to its end and the connection is closed afterwards (no Content-Length can be declared).
struct FileBody {
    UniqueFd fd;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;
};

// Bytes with static storage (the embedded page parts and vendor scripts), sent without a copy.
struct StaticBody {
    std::string_view bytes;
};

using Body = std::variant<std::string, std::shared_ptr<const std::string>, FileBody, StaticBody>;

// A connection that leaves HTTP after its answer (a WebSocket): the connection's own thread runs
// the handler with the socket (non-blocking; the handler must not close it) and the bytes the
// client sent after the request head, and the connection closes when the handler returns.
using Upgrade = std::function<void(int fd, std::string taken)>;

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;  // sent in this order, before Date and Server
    Body body;
    // With status 101: the head alone is written (no Content-Length, Date or Server), then the
    // connection is the handler's.
    Upgrade upgrade;

    void add_header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
    }
    // The first header of that name (ASCII case ignored), or null.
    const std::string* find_header(std::string_view name) const;
};

namespace detail {
struct Exchange;
}

// A request taken from the queue together with the means to answer it. Move-only. `send` may
// be called from any thread, once; dropping it unanswered closes the client's connection.
class PendingRequest {
  public:
    explicit PendingRequest(std::shared_ptr<detail::Exchange> exchange);
    PendingRequest(PendingRequest&&) noexcept;
    PendingRequest& operator=(PendingRequest&&) noexcept;
    ~PendingRequest();

    const Request& request() const;
    // Hands the answer to the connection thread, which writes it. Never blocks on the client.
    void send(Response response);
    // A probe, callable from any thread at any later time, that is false once the client has
    // closed or reset its connection (or the request was answered or dropped): work done only for
    // this answer can be skipped then. A client that only shut its sending side still waits.
    std::function<bool()> client_waiting() const;

  private:
    std::shared_ptr<detail::Exchange> exchange_;
};

// Whether a request shows the credential of the server's owner (the page's token). A connection
// that has shown it once is trusted from then on.
using TrustCheck = std::function<bool(const Request&)>;

// The deadlines of reading are absolute: a client that trickles bytes gets no more time than one
// that sends nothing.
struct HttpLimits {
    std::size_t max_head_bytes = 128 * 1024;          // request line and headers
    std::uint64_t max_body_bytes = 64ull << 20;       // discarded, but bounded
    std::chrono::milliseconds idle_timeout{60'000};   // wait for the first byte of a request
    std::chrono::milliseconds head_timeout{10'000};   // the whole head, from its first byte
    std::chrono::milliseconds body_timeout{60'000};   // the whole body, from the end of the head
    std::chrono::milliseconds write_timeout{60'000};  // without progress while writing
    // On a connection that has not shown the credential, each answer must be written in full
    // within `write_grace` plus its size (and what earlier answers still have in the kernel) at
    // `min_write_rate`, however steadily the client takes it in (a file without a known end has
    // the progress time alone). A trusted reader that keeps taking bytes is served to the end.
    std::chrono::milliseconds write_grace{10'000};
    std::uint64_t min_write_rate = 64 * 1024;  // bytes per second
    // Trusted connections served at once; more wait in the listen backlog. When clients wait
    // there, trusted connections are closed to make room, in this order: idle keep-alive
    // connections that have waited at least `evict_after` (the longest waiting first); answers
    // the client has stopped taking in, once written for `evict_writer_after` (the slowest
    // reader first, in bytes taken per unit of time, whatever requests it has pipelined);
    // unfinished requests (a trickled head) that have waited `evict_after`; then new
    // connections that have sent nothing for `evict_new_after` (a client that connected may
    // still be about to write). A request being answered whose answer the client keeps up with
    // is never closed.
    unsigned max_connections = 512;
    std::chrono::milliseconds evict_after{250};
    std::chrono::milliseconds evict_writer_after{100};
    std::chrono::milliseconds evict_new_after{2'000};
    // With a TrustCheck, connections wait without a thread (a descriptor each, and what has
    // come of its head) until a whole head has come: new ones, idle keep-alive ones and unfinished
    // heads. A head that shows the credential (wherever in it, up to max_head_bytes) has its thread
    // and is trusted at once; any other waits for a place in a pool of its own, at most
    // `max_untrusted` (and no more than max_connections), where it stays while it is read and
    // answered and until a request shows the credential. A client waiting for the pool takes the
    // place of, in this order: a connection that has made its thread wait `evict_after` for the
    // rest of a request (a pipelined head, a body), the oldest first; an answer the client has
    // stopped taking in for `evict_writer_after` (the slowest reader first). A thread that has not
    // yet read what came keeps its place, however long a loaded machine makes it wait. A trusted
    // connection is never closed to make room for an untrusted one.
    unsigned max_untrusted = 64;
    // With a TrustCheck, at most `max_silent` connections are held without a thread: past that
    // the one held longest is closed at once, whatever it has sent (whole requests waiting for
    // the pool go last), so neither a flood of connections that never send nor one of heads
    // that never end delays the owner, and a burst of clients loses nobody.
    unsigned max_silent = 4096;
    // A refused request (a head too large or malformed, a body too large, another method) is
    // answered, and what the client still sends is read and dropped so that closing does not
    // reset the connection under the answer: until it stops sending for a moment, or for at
    // most `refusal_time` in all, however it trickles. Refused connections hold no thread of
    // their own and no place in a pool meanwhile (at most `max_silent` of them; past that the
    // oldest is closed at once), and a head too large costs the accept thread no more than
    // reading it to the limit.
    std::chrono::milliseconds refusal_time{2'000};
};

class HttpServer {
  public:
    // Takes over `listener`, a bound and listening TCP socket, deepens its backlog to the
    // system's maximum (where clients past the connection cap wait) and starts the accept thread.
    // Without `trusted` every connection is trusted. The error text names what failed ("start
    // accept thread: ...").
    static Result<std::shared_ptr<HttpServer>> start(int listener, HttpLimits limits = {},
                                                     TrustCheck trusted = {});

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // The next request, waiting as long as needed. Safe from any number of threads; each
    // request goes to exactly one of them. Nothing once the server has been shut down.
    std::optional<PendingRequest> next_request();

    // Refuses new connections and wakes every waiter of next_request (tests only; the viewer
    // never stops its server).
    void shutdown();

    // The served connections by phase, and a wait until they satisfy `ok` (false after
    // `within`). Tests only: a client sees its answer, or has its bytes sent, before the
    // server's thread moves its connection on.
    struct ConnectionCounts {
        std::size_t fresh = 0;    // nothing received yet
        std::size_t reading = 0;  // part of a request received
        std::size_t busy = 0;     // being answered
        std::size_t stalled = 0;  // of those, writing an answer the client is not taking in
        std::size_t idle = 0;     // waiting for the next request after an answer
        std::size_t trusted = 0;  // of all, those that have shown the credential
    };
    bool wait_for_connections(const std::function<bool(const ConnectionCounts&)>& ok,
                              std::chrono::milliseconds within);

    struct Impl;

  private:
    explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// The IMF-fixdate of a time ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the locale.
std::string http_date(std::int64_t unix_seconds);

}  // namespace kiv::server
