// How the parts of the HTTP layer meet; for its own files only (http*.cpp, pool.cpp, accept.cpp,
// head.cpp, connection.cpp, refusal.cpp), never for its users, who see server/http.h.
//   http.cpp        the request queue, PendingRequest and the server's start and stop
//   pool.cpp        the served connections: their phases, the untrusted pool and eviction
//   accept.cpp      the accept thread and the connections it holds without a thread
//   head.cpp        what a held head shows: whole, trusted, or refused (Beast's parser)
//   connection.cpp  a connection's own thread: reads requests, writes answers (Beast)
//   refusal.cpp     refused connections, drained on one thread of their own until closed
// Beast's headers stay inside head.cpp and connection.cpp (http_beast.h), for compile time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "util/result.h"

namespace kiv::server {

// Monotonic milliseconds.
std::int64_t now_ms();
// Whether bytes have come in that nobody has read yet.
bool fd_has_unread(int fd);

// ---------------------------------------------------------------------------------------------
// The meeting point of one request and its answer (http.cpp).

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

    bool client_waiting();
    void finish(std::optional<Response> r);
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Answers of the layer itself (refusal.cpp).

// A request the layer cannot take, answered with `status` and {"error": message}; the
// connection closes after it.
struct Refusal {
    unsigned status = 0;
    std::string message;
    std::vector<Header> headers;  // before the usual ones
};

Refusal head_too_large();      // 431 "http: request head too large"
Refusal body_too_large();      // 413 "http: request body too large"
Refusal malformed_request();   // 400 "http: malformed request"
Refusal method_not_allowed();  // 405 "http: method not allowed", with Allow

// The answer to a refusal, to be written as any other (JSON body, no-store, nosniff).
Response refusal_response(const Refusal& refusal);
// The whole answer as it goes out (HTTP/1.1, Connection: close), for a connection that has no
// thread to write it.
std::string refusal_bytes(const Refusal& refusal);

// Refused connections after their answer has been written, or handed over with it: one thread
// sends what of the answer is left, shuts the sending side, and reads and drops what the client
// still sends, since closing a socket with unread input resets the connection and can destroy the
// answer on its way. Each is closed once the client has stopped sending for a moment, has sent
// 4 MiB more, or `refusal_time` after it came here, however it trickles: no refused connection
// holds a thread of its own or a place in a pool. Past `max_silent` held, the oldest is closed
// at once. Thread-safe.
class Refusals {
  public:
    // Starts the thread; the error text names what failed.
    static Result<std::shared_ptr<Refusals>> start(const HttpLimits& limits);
    Refusals(const Refusals&) = delete;
    Refusals& operator=(const Refusals&) = delete;
    ~Refusals();

    // Takes over `fd`, a connection that no list of the server names any more (its descriptor
    // may be closed at any time from here). `unsent`: what of its answer is still to be sent.
    void take(int fd, std::string unsent = {});
    // Closes every connection held and ends the thread (tests).
    void stop();

    explicit Refusals(const HttpLimits& limits);

  private:
    void run();

    HttpLimits limits_;
    int wake_fd_ = -1;
    std::mutex m_;
    std::vector<std::pair<int, std::string>> incoming_;
    std::atomic<bool> stopping_{false};
};

// ---------------------------------------------------------------------------------------------
// The served connections (pool.cpp).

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
    // Refused: once the connection has left the list, its descriptor goes to the refusals.
    // Its own thread's alone.
    bool refused = false;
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
    ~Impl();
    std::mutex returned_m;
    std::vector<int> returned;  // idle keep-alive connections given back by their threads
    // Where refused connections go once answered.
    std::shared_ptr<Refusals> refusals;

    void wake() const;

    // `trusted`: shown the credential. Such a request is taken before every waiting one that
    // has not: clients without it cannot keep the owner's behind theirs.
    void push(PendingRequest r, bool trusted);

    // Gives an untrusted connection that waits for its next request back to the accept thread,
    // which holds it as a bare descriptor: waiting takes no place in the pool. False when the
    // connection has been closed meanwhile (its thread then closes it as usual).
    bool hand_back(Conn* c);
    void add(Conn* c);
    void remove(Conn* c);
    // Moves a connection to `phase`; false when the accept thread has closed it meanwhile.
    bool set_phase(Conn& c, Conn::Phase phase);

    // Marks `pick` closed for another client and wakes its thread, which reads the end of the
    // stream (or fails its write) and leaves. Under conn_m.
    void evict(Conn* pick);
    using EvictKey = std::pair<int, double>;
    // Closes the connection with the lowest key `key_of(c, now)` gives (none: c stays). False
    // when none has a key. Under conn_m.
    template <class KeyOf>
    bool evict_lowest(KeyOf key_of);
    // For a connection being answered whose client has stopped taking the answer in for
    // `evict_writer_after`: the bytes it took per millisecond (the slowest reader goes first).
    // None for one it keeps up with.
    std::optional<double> stalled_rate(const Conn* c, std::int64_t now) const;
    // Closes one trusted connection to make room for a client in the backlog (the order is
    // HttpLimits'), never `spare`. Connections whose next request is already in the socket are
    // spared, unless they are stuck writing an answer: pipelined requests must not shield a
    // client that does not read. False when none qualifies. Under conn_m.
    bool evict_one(const Conn* spare = nullptr);
    // Closes one untrusted connection for a new client (the order is HttpLimits'). False when
    // none qualifies. Under conn_m.
    bool evict_untrusted();

    std::size_t live(bool trusted) const;
    // A place in the untrusted pool for a connection whose request has begun: free, or made by
    // closing another; false when none can be made yet.
    bool make_room();
    std::size_t pool_size() const;
    // Without a trust check: waits until one more connection may be served. Clients past the
    // cap stay in the listen backlog, where the system keeps them, until a connection ends or
    // is closed for them (an evicted connection counts as gone at once: its thread is on its
    // way out). False once the server shuts down.
    bool wait_for_room();
    // Moves a connection that has shown the credential out of the untrusted pool. At the cap of
    // trusted connections one of them makes room by the usual order; when none can, the owner's
    // client is served all the same. False when the connection has been closed meanwhile.
    bool trust(Conn& c);
    // Under conn_m.
    void keep_trusted_cap(const Conn& c);
};

// ---------------------------------------------------------------------------------------------
// The accept side (accept.cpp, head.cpp).

// Runs the accept thread until the server shuts down.
void accept_loop(const std::shared_ptr<HttpServer::Impl>& impl);

// How many bytes at the start of `bytes` are empty lines, which a client may send before a
// request line (some end a body with one). A lone "\r" at the end may still begin one.
std::size_t empty_lines(std::string_view bytes);

class HeadWatch;

// A connection's bytes taken in before it has a thread, and how far they have been looked at.
struct HeldHead {
    std::string bytes;                 // for its thread, which reads them before its socket
    std::size_t lead = 0;              // empty lines before the request line
    std::size_t fed = 0;               // bytes after them that `watch` has taken
    std::unique_ptr<HeadWatch> watch;  // from the request line's first byte

    HeldHead();
    HeldHead(HeldHead&&) noexcept;
    ~HeldHead();

    // What the bytes show, now that more have come.
    struct Look {
        enum Kind {
            incomplete,  // more must come
            trusted,     // a whole head that shows the credential
            untrusted,   // a whole head that does not, or one only its thread can judge
            refused,     // a head the layer answers itself (too large, malformed, its method)
        } kind = incomplete;
        Refusal refusal;  // refused: the answer
    };
    // `full`: no more can be taken in. Only what came since the last look is parsed: a head
    // sent in many small pieces costs what it would cost in one.
    Look look(const HttpServer::Impl& impl, bool full);
};

// ---------------------------------------------------------------------------------------------
// A connection's side (connection.cpp).

// The head of an answer as it goes out (Beast's serializer): the answer's own headers, then
// Date, Server, Content-Length (when `length` is known) and Connection. Empty when it cannot be
// written.
std::string response_head(const Response& res, unsigned version, bool keep_alive,
                          std::optional<std::uint64_t> length);

// Serves an accepted connection on a thread of its own; false when no thread could start (the
// descriptor is then closed). `taken`: bytes of the connection that the accept thread has taken
// in already (a whole head), read before anything of the socket.
bool serve_in_thread(const std::shared_ptr<HttpServer::Impl>& impl, int fd, bool trusted,
                     std::string taken = {});

}  // namespace kiv::server
