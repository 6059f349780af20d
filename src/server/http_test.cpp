#include "server/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "util/test_temp_dir.h"

namespace kiv::server {
namespace {

// How long something that is bound to happen is waited for: only a fault comes near it.
constexpr std::chrono::milliseconds k_patience{60'000};

class HttpLayer : public ::testing::Test {
  protected:
    virtual HttpLimits limits() const { return {}; }
    virtual TrustCheck trust() const { return {}; }
    void SetUp() override {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        auto s = HttpServer::start(fd, limits(), trust());
        ASSERT_TRUE(s) << s.error();
        server_ = *s;
    }
    void TearDown() override { server_->shutdown(); }

    int connect_client() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }
    static void send_text(int fd, std::string_view text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    // Everything until the server closes the connection. A server that never closes fails the
    // test after a minute instead of hanging the suite.
    static std::string read_all(int fd) {
        std::string out;
        char buf[4096];
        timeval limit{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                ADD_FAILURE() << "the server kept the connection open for a minute";
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
        }
        ::close(fd);
        return out;
    }

    // Everything until the server closes the connection, or nothing when it is still open
    // after `limit`.
    static std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::string out;
        char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
        }
        ::close(fd);
        return out;
    }
    // The next request, or nothing when none comes within `limit` (the waiting thread is
    // released when the server shuts down).
    std::optional<PendingRequest> next_within(std::chrono::milliseconds limit) {
        auto f = std::async(std::launch::async, [s = server_] { return s->next_request(); });
        if (f.wait_for(limit) != std::future_status::ready) {
            late_.push_back(std::move(f));
            return std::nullopt;
        }
        return f.get();
    }
    // Waits until the connection counts satisfy `ok`. The server wakes such a wait when a
    // connection changes phase but not when its write stalls, so the counts are looked at
    // every 10 ms as well.
    bool counts_reach(const std::function<bool(const HttpServer::ConnectionCounts&)>& ok) {
        const auto give_up = std::chrono::steady_clock::now() + k_patience;
        do {
            if (server_->wait_for_connections(ok, std::chrono::milliseconds(10))) return true;
        } while (std::chrono::steady_clock::now() < give_up);
        return false;
    }
    static Response closing_answer() {
        Response r;
        r.body = std::string("ok");
        return r;
    }

    std::uint16_t port_ = 0;
    std::shared_ptr<HttpServer> server_;
    std::vector<std::future<std::optional<PendingRequest>>> late_;
};

TEST_F(HttpLayer, HandsHeadsOverUnchangedAndAnswersFromAnyThread) {
    int c = connect_client();
    send_text(c,
              "GET /a/../b?x=%2F HTTP/1.1\r\nHost: one\r\nhost: two\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\nabc");
    auto r = server_->next_request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request().method, "GET");
    EXPECT_EQ(r->request().target, "/a/../b?x=%2F");
    ASSERT_EQ(r->request().headers.size(), 4u);
    EXPECT_EQ(r->request().headers[0].name, "Host");
    EXPECT_EQ(r->request().headers[1].name, "host");
    EXPECT_EQ(r->request().headers[1].value, "two");

    std::thread later([req = std::move(*r)]() mutable {
        Response res;
        res.status = 418;
        res.add_header("X-Test", "1");
        res.body = std::string("tea");
        req.send(std::move(res));
    });
    later.join();
    std::string got = read_all(c);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 418 ")) << got;
    EXPECT_NE(got.find("\r\nX-Test: 1\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(got.find("\r\nServer: "), std::string::npos);
    EXPECT_NE(got.find("\r\nContent-Length: 3\r\n"), std::string::npos);
    EXPECT_TRUE(got.ends_with("\r\n\r\ntea")) << got;
}

// Work done only for one answer can be skipped once its client has gone: the probe says so from
// any thread, while a client that pipelines its next request is still waiting.
TEST_F(HttpLayer, ClientWaitingEndsWhenTheClientCloses) {
    int c = connect_client();
    send_text(c, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = server_->next_request();
    ASSERT_TRUE(r);
    auto waiting = r->client_waiting();
    EXPECT_TRUE(waiting());
    send_text(c, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(std::async(std::launch::async, waiting).get());
    ::close(c);
    auto deadline = std::chrono::steady_clock::now() + k_patience;
    while (waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(waiting());
    r->send(Response{});  // goes nowhere, harmlessly

    int d = connect_client();
    send_text(d, "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answered = server_->next_request();
    // The closed client's pipelined request may come first; dropping it closes nothing new.
    while (answered && answered->request().target != "/c") answered = server_->next_request();
    ASSERT_TRUE(answered);
    auto probe = answered->client_waiting();
    answered->send(Response{});
    EXPECT_FALSE(probe());  // answered: nothing more is done for it
    EXPECT_TRUE(read_all(d).starts_with("HTTP/1.1 200 "));
}

// A client that shuts its sending side after its request (HTTP/1.0 tools, `nc -N`) still reads
// the answer: it has not gone.
TEST_F(HttpLayer, ClientWaitingHoldsWhenTheClientOnlyShutsItsSendingSide) {
    int c = connect_client();
    send_text(c, "GET /a HTTP/1.0\r\nHost: x\r\n\r\n");
    ASSERT_EQ(::shutdown(c, SHUT_WR), 0);
    auto r = server_->next_request();
    ASSERT_TRUE(r);
    auto waiting = r->client_waiting();
    // Once the client's end is acknowledged, the server's side has taken it in.
    auto deadline = std::chrono::steady_clock::now() + k_patience;
    tcp_info info{};
    for (;;) {
        socklen_t len = sizeof info;
        ASSERT_EQ(::getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        if (info.tcpi_state == TCP_FIN_WAIT2 || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::yield();
    }
    ASSERT_EQ(info.tcpi_state, TCP_FIN_WAIT2);
    EXPECT_TRUE(waiting());
    Response res;
    res.body = std::string("late");
    r->send(std::move(res));
    std::string got = read_all(c);
    EXPECT_TRUE(got.starts_with("HTTP/1.")) << got;
    EXPECT_NE(got.find(" 200 "), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nlate")) << got;
}

TEST_F(HttpLayer, DroppedRequestClosesTheConnection) {
    int c = connect_client();
    send_text(c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    {
        auto r = server_->next_request();
        ASSERT_TRUE(r);
    }
    EXPECT_EQ(read_all(c), "");
}

TEST_F(HttpLayer, FileBodiesRangesAndHead) {
    util::TempDir tmp;
    std::string name = tmp.write("body", "0123456789");

    int c = connect_client();
    send_text(c,
              "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nHEAD /2 HTTP/1.1\r\nHost: x\r\n\r\n"
              "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
        auto r = server_->next_request();
        ASSERT_TRUE(r);
        Response res;
        std::optional<std::uint64_t> length;
        if (i < 2) length = 4;  // the third one has no length: sent to the end, then closed
        res.body = FileBody{UniqueFd(::open(name.c_str(), O_RDONLY | O_CLOEXEC)), 3, length};
        r->send(std::move(res));
    }
    std::string got = read_all(c);
    // Answers come in order: the range, the HEAD (head only, same length), the rest of the file.
    std::size_t first = got.find("\r\n\r\n3456HTTP/1.1 200 ");
    ASSERT_NE(first, std::string::npos) << got;
    std::size_t head_end = got.find("\r\n\r\nHTTP/1.1 200 ", first + 8);
    ASSERT_NE(head_end, std::string::npos) << got;
    EXPECT_NE(got.substr(first, head_end - first).find("Content-Length: 4"), std::string::npos);
    std::string last = got.substr(head_end + 4);
    EXPECT_EQ(last.find("Content-Length"), std::string::npos) << last;
    EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
    EXPECT_TRUE(last.ends_with("\r\n\r\n3456789")) << last;
}

// Methods are case-sensitive; only GET and HEAD are served, and anything else is refused on a
// connection that then closes, so that no client can take a refusal's body for its next answer.
TEST_F(HttpLayer, OnlyGetAndHeadAreServed) {
    for (const char* method : {"head", "POST", "OPTIONS", "get"}) {
        int c = connect_client();
        send_text(c, std::string(method) +
                         " /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab" +
                         "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string got = read_all(c);  // no request reached the queue: none waits for an answer
        EXPECT_TRUE(got.starts_with("HTTP/1.1 405 ")) << method << ": " << got.substr(0, 40);
        EXPECT_NE(got.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << method;
        EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << method;
        EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << method << ": " << got;
    }

    // HEAD has the headers of its answer alone, and the connection goes on in step.
    int c = connect_client();
    send_text(c,
              "HEAD /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n"
              "Connection: close\r\n\r\n");
    for (const char* target : {"/1", "/2"}) {
        auto r = next_within(k_patience);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->request().target, target);
        Response res;
        res.body = std::string(target == std::string_view("/1") ? "head" : "body");
        r->send(std::move(res));
    }
    std::string got = read_all(c);
    EXPECT_EQ(got.find("head"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nbody")) << got;
    // The HEAD answer declares the length its body would have.
    EXPECT_NE(got.find("Content-Length: 4"), got.rfind("Content-Length: 4")) << got;
}

// An absolute-form target reaches the queue as its path, with its authority as the one Host;
// empty lines before a request line are skipped.
TEST_F(HttpLayer, AbsoluteTargetsAndLeadingEmptyLines) {
    struct Case {
        std::string head;
        const char* target;
        const char* host;
    } cases[] = {
        {"GET http://127.0.0.1:8/api/meta?t=1 HTTP/1.1\r\nHost: elsewhere\r\n", "/api/meta?t=1",
         "127.0.0.1:8"},
        {"GET HTTP://localhost:9?q=1 HTTP/1.1\r\n", "/?q=1", "localhost:9"},
        {"GET http://h HTTP/1.1\r\nhost: a\r\nHost: b\r\n", "/", "h"},
        {"\r\n\n\r\nGET /after-blank HTTP/1.1\r\nHost: x\r\n", "/after-blank", "x"},
    };
    for (const Case& k : cases) {
        int c = connect_client();
        send_text(c, k.head + "Connection: close\r\n\r\n");
        auto r = next_within(k_patience);
        ASSERT_TRUE(r) << k.head;
        EXPECT_EQ(r->request().target, k.target);
        std::vector<std::string> hosts;
        for (const auto& h : r->request().headers)
            if (h.name == "Host" || h.name == "host") hosts.push_back(h.value);
        EXPECT_EQ(hosts, std::vector<std::string>{k.host}) << k.head;
        r->send(closing_answer());
        EXPECT_TRUE(read_all(c).starts_with("HTTP/1.1 200 ")) << k.head;
    }
    // Between kept-alive requests too.
    int c = connect_client();
    send_text(c,
              "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n"
              "Connection: close\r\n\r\n");
    for (const char* target : {"/1", "/2"}) {
        auto r = next_within(k_patience);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->request().target, target);
        r->send(closing_answer());
    }
    EXPECT_TRUE(read_all(c).ends_with("ok")) << "both answered";
}

TEST_F(HttpLayer, RefusesOversizedAndMalformedHeads) {
    int c = connect_client();
    send_text(c, "GET /?" + std::string(200 * 1024, 'a') + " HTTP/1.1\r\n\r\n");
    std::string got = read_all(c);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 40);

    c = connect_client();
    send_text(c, "\x01\x02 nonsense\r\n\r\n");
    got = read_all(c);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got.substr(0, 40);

    // Beast holds a header value of at most 65,533 bytes; a longer one inside the head limit
    // is a head too large like any other, not a failure of the connection.
    for (std::size_t n : {std::size_t(65'534), std::size_t(100'000)}) {
        c = connect_client();
        send_text(c, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(n, 'b') + "\r\n\r\n");
        got = read_all(c);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << n << ": " << got.substr(0, 40);
        EXPECT_NE(got.find("http: request head too large"), std::string::npos) << n;
    }
    c = connect_client();
    send_text(c, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65'533, 'b') + "\r\n\r\n");
    {
        auto r = server_->next_request();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->request().headers.at(1).value.size(), 65'533u);
    }
    ::close(c);

    // A 64 KiB head is fine.
    c = connect_client();
    send_text(c, "GET /?" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = server_->next_request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request().target.size(), 64u * 1024 + 2);
    ::close(c);
}

// Bodies the layer cannot take are answered before the connection closes: a declared length
// past the limit with 413 (seen with the head), a broken chunked body with 400.
TEST_F(HttpLayer, RefusesBodiesWithAnAnswer) {
    struct Case {
        std::string rest;  // after the request line and Host
        const char* status;
        const char* message;
    } cases[] = {
        {"Content-Length: 67108865\r\n\r\n", "413", "http: request body too large"},
        {"Content-Length: 99999999999\r\n\r\nabc", "413", "http: request body too large"},
        {"Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "400",
         "http: malformed request"},
        {"Transfer-Encoding: chunked\r\n\r\n-1\r\nabc\r\n", "400", "http: malformed request"},
    };
    for (const Case& k : cases) {
        int c = connect_client();
        send_text(c, "GET /up HTTP/1.1\r\nHost: x\r\n" + k.rest);
        std::string got = read_all(c);
        EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + k.status + " "))
            << k.rest << ": " << got.substr(0, 40);
        EXPECT_NE(got.find(k.message), std::string::npos) << k.rest;
    }
    // Exactly at the limit the head is taken (the body is then awaited).
    int c = connect_client();
    send_text(c, "GET /up HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\nab");
    EXPECT_FALSE(read_until_closed(c, std::chrono::milliseconds(200)));
    ::close(c);
}

class ShortTimeouts : public HttpLayer {
  protected:
    HttpLimits limits() const override {
        HttpLimits l;
        // The idle time also runs from the connect to the first byte: it must outlast a busy
        // machine's pause between the test's connect and its send.
        l.idle_timeout = std::chrono::milliseconds(1000);
        l.head_timeout = std::chrono::milliseconds(50);
        return l;
    }
};

TEST_F(ShortTimeouts, IdleAndStalledConnectionsAreClosed) {
    // Idle after an answered request (keep-alive): closed once the idle time has passed.
    int c = connect_client();
    send_text(c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = server_->next_request();
    ASSERT_TRUE(r);
    r->send(Response{});
    std::string got = read_all(c);  // returns when the server closes
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos);

    // A head that stops half way is dropped without an answer.
    c = connect_client();
    send_text(c, "GET / HTTP/1.1\r\nHo");
    EXPECT_EQ(read_all(c), "");
}

class TrickledHead : public HttpLayer {
  protected:
    HttpLimits limits() const override {
        HttpLimits l;
        l.head_timeout = std::chrono::milliseconds(300);
        return l;
    }
};

TEST_F(TrickledHead, HeadTimeIsCountedFromItsFirstByteAndNeverRestarted) {
    // One byte every 50 ms keeps every single read short; the head as a whole still runs out.
    int c = connect_client();
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 's');
    std::size_t sent = 0;
    bool closed = false;
    while (sent < head.size() && !closed) {
        if (::send(c, head.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char b;
            closed = ::recv(c, &b, 1, 0) <= 0;
        }
    }
    ::close(c);
    EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
    EXPECT_LT(sent, 60u);  // about six bytes fit in the head time; sixty is three seconds
}

class TwoSlots : public HttpLayer {
  protected:
    HttpLimits limits() const override {
        HttpLimits l;
        l.max_connections = 2;
        l.evict_after = std::chrono::milliseconds(0);
        l.evict_new_after = std::chrono::milliseconds(0);
        return l;
    }
};

TEST_F(TwoSlots, ClientsPastTheCapWaitInTheBacklog) {
    int c1 = connect_client(), c2 = connect_client();
    send_text(c1, "GET /1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    send_text(c2, "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r1 = next_within(k_patience), r2 = next_within(k_patience);
    ASSERT_TRUE(r1 && r2);
    // Both connections are busy: the third waits, neither refused nor closed.
    int c3 = connect_client();
    send_text(c3, "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(read_until_closed(c3, std::chrono::milliseconds(200)));
    // The first answer ends its connection; the third takes its place.
    (r1->request().target == "/1" ? *r1 : *r2).send(closing_answer());
    auto r3 = next_within(k_patience);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->request().target, "/3");
    r3->send(closing_answer());
    auto got = read_until_closed(c3, k_patience);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200 ")) << *got;
    ::close(c1);
    ::close(c2);
}

TEST_F(TwoSlots, AtTheCapIdleThenUnfinishedThenSilentConnectionsMakeRoom) {
    auto request = [](std::string_view target) {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    };
    // An answered keep-alive connection, idle now, and a half-sent head.
    int kept = connect_client();
    send_text(kept, "GET /kept HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = next_within(k_patience);
    ASSERT_TRUE(r);
    r->send(closing_answer());
    std::string answer;
    char buf[512];
    while (!answer.ends_with("ok")) {
        ssize_t n = ::recv(kept, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        answer.append(buf, std::size_t(n));
    }
    using Counts = HttpServer::ConnectionCounts;
    ASSERT_TRUE(counts_reach([](const Counts& n) { return n.idle == 1; }));
    int slow = connect_client();
    send_text(slow, "GET /slow HT");
    ASSERT_TRUE(counts_reach([](const Counts& n) { return n.reading == 1; }));

    // A new client: the idle connection is closed for it, the half-sent head stays.
    int one = connect_client();
    send_text(one, request("/one"));
    auto r1 = next_within(k_patience);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->request().target, "/one");
    EXPECT_EQ(read_until_closed(kept, k_patience), std::optional<std::string>(""));
    r1->send(closing_answer());
    ASSERT_TRUE(read_until_closed(one, k_patience));

    // Beside a connection that has sent nothing, the half-sent head goes first ...
    int silent = connect_client();
    ASSERT_TRUE(counts_reach([](const Counts& n) { return n.fresh == 1 && n.reading == 1; }));
    int two = connect_client();
    send_text(two, request("/two"));
    auto r2 = next_within(k_patience);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->request().target, "/two");
    EXPECT_EQ(read_until_closed(slow, k_patience), std::optional<std::string>(""));

    // ... and the silent one when nothing else is left; a busy connection never goes.
    int three = connect_client();
    send_text(three, request("/three"));
    auto r3 = next_within(k_patience);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->request().target, "/three");
    EXPECT_EQ(read_until_closed(silent, k_patience), std::optional<std::string>(""));
    r2->send(closing_answer());
    r3->send(closing_answer());
    for (int c : {two, three}) {
        auto got = read_until_closed(c, k_patience);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->starts_with("HTTP/1.1 200 ")) << *got;
    }
}

// A connection whose client does not read, with a small receive buffer so that the answer
// stalls soon after it starts.
int connect_slow_reader(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

Response big_answer(std::size_t bytes) {
    Response r;
    r.body = std::make_shared<const std::string>(bytes, 'x');
    return r;
}

// A request shows the credential with "?t=ok".
TrustCheck query_credential() {
    return [](const Request& r) { return r.target.ends_with("?t=ok"); };
}

class WriteDeadline : public HttpLayer {
  protected:
    HttpLimits limits() const override {
        HttpLimits l;
        l.write_grace = std::chrono::milliseconds(0);
        l.min_write_rate = 16u << 20;  // 32 MiB get two seconds, 8 MiB half a second
        return l;
    }
    TrustCheck trust() const override { return query_credential(); }

    struct Read {
        std::size_t bytes = 0;
        bool closed = false;
    };
    // Takes the answer in at the pace of one poll every `pause`, until the server closes the
    // connection, `bytes` have come, or five minutes have passed (a server that never closes;
    // a busy machine stretches each pause, and the reader served to the end needs them all).
    static Read read_paced(int c, std::size_t bytes, std::chrono::milliseconds pause) {
        Read got;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        std::vector<char> buf(16 * 1024);
        while (!got.closed && got.bytes < bytes && std::chrono::steady_clock::now() < give_up) {
            ::poll(nullptr, 0, int(pause.count()));
            ssize_t n = ::recv(c, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) got.closed = true;
            if (n > 0) got.bytes += std::size_t(n);
        }
        ::close(c);
        return got;
    }
};

TEST_F(WriteDeadline, AnAnswerReadAsATrickleIsClosedAtItsDeadline) {
    // The client keeps taking bytes in, about 50 KB/s: the progress time (60 s) never runs
    // out, and the whole answer would take ten minutes. Its deadline closes it.
    constexpr std::size_t k_size = 32u << 20;
    int c = connect_slow_reader(port_);
    send_text(c, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = next_within(k_patience);
    ASSERT_TRUE(r);
    r->send(big_answer(k_size));
    const Read got = read_paced(c, k_size, std::chrono::milliseconds(20));
    EXPECT_TRUE(got.closed) << "still open after " << got.bytes << " bytes";
    EXPECT_LT(got.bytes, k_size);
}

TEST_F(WriteDeadline, AReaderWithTheCredentialIsServedToTheEnd) {
    // Far past its deadline by size, a client that shows the credential and keeps reading gets
    // every byte; the same reader without it is cut off.
    constexpr std::size_t k_size = 8u << 20;  // more than the kernel's buffers take at once
    for (bool trusted : {true, false}) {
        int c = connect_slow_reader(port_);
        send_text(c, std::string("GET /big") + (trusted ? "?t=ok" : "") +
                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto r = next_within(k_patience);
        ASSERT_TRUE(r);
        r->send(big_answer(k_size));
        const Read got = read_paced(c, SIZE_MAX, std::chrono::milliseconds(2));
        EXPECT_TRUE(got.closed);
        if (trusted)
            EXPECT_GT(got.bytes, k_size) << "the head and all of the body";
        else
            EXPECT_LT(got.bytes, k_size);
    }
}

// TwoSlots where a slow reader may be evicted too.
class TwoSlowSlots : public TwoSlots {
  protected:
    HttpLimits limits() const override {
        HttpLimits l = TwoSlots::limits();
        l.evict_writer_after = std::chrono::milliseconds(0);
        return l;
    }
};

TEST_F(TwoSlowSlots, AClientThatStopsReadingMakesRoomWhatEverItPipelined) {
    // One connection has its answer written and reads none of it, with more requests behind;
    // the other waits for its answer. A new client takes the reader's slot, not the other's.
    int reader = connect_slow_reader(port_);
    send_text(reader, "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto big = next_within(k_patience);
    ASSERT_TRUE(big);
    big->send(big_answer(32u << 20));
    int waiting = connect_client();
    send_text(waiting, "GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto wait = next_within(k_patience);
    ASSERT_TRUE(wait);
    using Counts = HttpServer::ConnectionCounts;
    ASSERT_TRUE(counts_reach([](const Counts& n) { return n.busy == 2 && n.stalled == 1; }));

    int three = connect_client();
    send_text(three, "GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto r3 = next_within(k_patience);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->request().target, "/three");
    r3->send(closing_answer());
    wait->send(closing_answer());
    for (int c : {three, waiting}) {
        auto got = read_until_closed(c, k_patience);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->starts_with("HTTP/1.1 200 ")) << *got;
    }
    ::close(reader);
}

// Two trusted places, an untrusted pool of two and eight silent connections held; nothing needs
// to wait to be closed.
class Pool : public HttpLayer {
  protected:
    HttpLimits limits() const override {
        HttpLimits l;
        l.max_connections = 2;
        l.max_untrusted = 2;
        l.max_silent = 8;
        l.evict_after = std::chrono::milliseconds(0);
        return l;
    }
    TrustCheck trust() const override { return query_credential(); }

    static std::string get(std::string_view target, bool close = false) {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
               (close ? "Connection: close\r\n" : "") + "\r\n";
    }
    // Fills both untrusted places with requests being answered: their clients and the requests.
    void hold_untrusted_places(int (&busy)[2], std::optional<PendingRequest> (&held)[2]) {
        for (int i = 0; i < 2; ++i) {
            busy[i] = connect_client();
            send_text(busy[i], get("/busy", true));
            held[i] = next_within(k_patience);
            ASSERT_TRUE(held[i]);
        }
    }
    // Takes the next request, checks its target and answers it.
    void answer(std::string_view target) {
        auto r = next_within(k_patience);
        ASSERT_TRUE(r) << "no request for " << target;
        EXPECT_EQ(r->request().target, target);
        r->send(closing_answer());
    }
    // Reads one "ok" answer on a keep-alive connection.
    static void take_answer(int c) {
        std::string got;
        char buf[512];
        while (!got.ends_with("ok")) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, std::size_t(n));
        }
    }
};

TEST_F(Pool, TheCredentialGetsThroughAPoolFullOfBusyClients) {
    // Both untrusted places hold requests being answered, and more clients wait for them.
    int busy[2];
    std::optional<PendingRequest> held[2];
    ASSERT_NO_FATAL_FAILURE(hold_untrusted_places(busy, held));
    int later = connect_client();
    send_text(later, get("/later", true));
    // The owner's client is taken in at once, beside them, however far into a long head its
    // credential stands.
    std::string long_target(20000, 'a');
    long_target.front() = '/';
    long_target += "?t=ok";
    for (const std::string& target : {std::string("/meta?t=ok"), long_target}) {
        int owner = connect_client();
        send_text(owner, get(target, true));
        answer(target);
        EXPECT_TRUE(read_until_closed(owner, k_patience));
    }
    // The busy clients keep their answers; the one that waited has its turn after them.
    for (int i = 0; i < 2; ++i) {
        held[i]->send(closing_answer());
        auto got = read_until_closed(busy[i], k_patience);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->starts_with("HTTP/1.1 200 ")) << *got;
    }
    answer("/later");
    EXPECT_TRUE(read_until_closed(later, k_patience));
}

TEST_F(Pool, TrustedConnectionsNeverMakeRoomForUntrustedOnes) {
    // Both trusted places are taken by idle keep-alive connections of the owner.
    int owners[2];
    for (int i = 0; i < 2; ++i) {
        owners[i] = connect_client();
        send_text(owners[i], get("/o?t=ok"));
        answer("/o?t=ok");
        take_answer(owners[i]);
    }
    using Counts = HttpServer::ConnectionCounts;
    ASSERT_TRUE(counts_reach([](const Counts& n) { return n.idle == 2 && n.trusted == 2; }));
    // Many clients without the credential come and go, in their own pool.
    for (int i = 0; i < 6; ++i) {
        int c = connect_client();
        send_text(c, get("/logo.svg", true));
        answer("/logo.svg");
        EXPECT_TRUE(read_until_closed(c, k_patience));
    }
    // The owner's connections are still open and served.
    for (int c : owners) {
        send_text(c, get("/again?t=ok", true));
        answer("/again?t=ok");
        auto got = read_until_closed(c, k_patience);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->starts_with("HTTP/1.1 200 ")) << *got;
    }
}

// Heads the layer refuses are answered by the accept side, beside a pool that is full: before,
// each waited for a place in the pool, and then held one while it was answered and drained.
TEST_F(Pool, HeadsItRefusesAreAnsweredBesideAFullPool) {
    int busy[2];
    std::optional<PendingRequest> held[2];
    ASSERT_NO_FATAL_FAILURE(hold_untrusted_places(busy, held));
    struct Case {
        const char* what;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"a head over the limit", "GET /?" + std::string(200 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
         "431"},
        {"a field too large for the parser",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100'000, 'b') + "\r\n\r\n", "431"},
        {"empty lines past the limit", std::string(140 * 1024, '\n'), "431"},
        {"a malformed head", "\x01\x02 nonsense\r\n\r\n", "400"},
        {"another method", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", "405"},
        {"a declared body too large",
         "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n", "413"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int c = connect_client();
        send_text(c, k.bytes);
        auto got = read_until_closed(c, k_patience);
        ASSERT_TRUE(got) << "not answered beside a full pool";
        EXPECT_TRUE(got->starts_with(std::string("HTTP/1.1 ") + k.status + " "))
            << got->substr(0, 40);
        EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;
    }
    for (int i = 0; i < 2; ++i) {
        held[i]->send(closing_answer());
        EXPECT_TRUE(read_until_closed(busy[i], k_patience));
    }
}

// A whole head without the credential, with a body behind it, waits for the pool as it is: the
// body is its thread's to read, however much of it has come with the head.
TEST_F(Pool, AHeadWithABodyBehindItWaitsWhole) {
    for (std::size_t size : {std::size_t(1000), std::size_t(300 * 1024)}) {
        SCOPED_TRACE(size);
        int c = connect_client();
        const std::string body(size, 'b');
        send_text(c, "GET /up HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        answer("/up");
        auto got = read_until_closed(c, k_patience);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->starts_with("HTTP/1.1 200 ")) << got->substr(0, 40);
    }
}

class RefusalTime : public Pool {
  protected:
    HttpLimits limits() const override {
        HttpLimits l = Pool::limits();
        l.refusal_time = std::chrono::milliseconds(500);
        return l;
    }
};

// A refused client that keeps sending a byte every 200 ms is closed once its refusal has had its
// time, whether the accept side refused its head or its own thread its body; meanwhile it holds
// no place in the pool. Before, each kept its thread draining for ever, and two held the pool.
TEST_F(RefusalTime, RefusedClientsThatTrickleAreClosedInTime) {
    const std::string refused[] = {
        "GET /?" + std::string(200 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
        "GET /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    std::vector<int> drips;
    for (const std::string& bytes : refused) {
        drips.push_back(connect_client());
        send_text(drips.back(), bytes);
    }
    // A byte every 200 ms from each, until a send fails: the server has closed the connection
    // (its answer and the end of its sending side come long before).
    std::vector<bool> closed(drips.size());
    std::vector<std::string> answers(drips.size());
    const auto give_up = std::chrono::steady_clock::now() + k_patience;
    while (std::count(closed.begin(), closed.end(), false) > 0 &&
           std::chrono::steady_clock::now() < give_up) {
        ::poll(nullptr, 0, 200);
        for (std::size_t i = 0; i < drips.size(); ++i) {
            if (closed[i]) continue;
            char buf[4096];
            for (ssize_t n; (n = ::recv(drips[i], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                answers[i].append(buf, std::size_t(n));
            closed[i] = ::send(drips[i], "d", 1, MSG_NOSIGNAL) < 0;
        }
    }
    for (std::size_t i = 0; i < drips.size(); ++i) {
        EXPECT_TRUE(closed[i]) << "still open after a minute: " << refused[i].substr(0, 20);
        EXPECT_TRUE(answers[i].starts_with(i == 0 ? "HTTP/1.1 431 " : "HTTP/1.1 400 "))
            << answers[i].substr(0, 40);
        ::close(drips[i]);
    }
    // The pool is free for a client without the credential.
    int c = connect_client();
    send_text(c, get("/after", true));
    answer("/after");
    EXPECT_TRUE(read_until_closed(c, k_patience));
}

TEST_F(Pool, AFloodOfSilentConnectionsIsTakenInAtOnce) {
    // Before each could be closed it had to stay silent for two seconds, two at a time: forty
    // of them held a later client for forty seconds. Now the oldest silent ones go at once.
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(connect_client());
    int owner = connect_client();
    send_text(owner, get("/meta?t=ok", true));
    answer("/meta?t=ok");
    EXPECT_TRUE(read_until_closed(owner, k_patience));
    // The first of the flood has been closed to make room.
    EXPECT_EQ(read_until_closed(silent.front(), k_patience), std::optional<std::string>(""));
    for (std::size_t i = 1; i < silent.size(); ++i) ::close(silent[i]);
}

// Heads that come in pieces, looked at by the accept thread as they come: each is taken whole,
// whatever the cut, with what was pipelined behind it; the credential counts wherever a cut
// falls in it.
TEST_F(Pool, HeadsInPiecesAreTakenWholeWhereverTheyAreCut) {
    // Both untrusted places are held by requests being answered: only the credential gets a
    // head through at once.
    int busy[2];
    std::optional<PendingRequest> held[2];
    ASSERT_NO_FATAL_FAILURE(hold_untrusted_places(busy, held));
    // Sends `bytes` cut at `cuts`, each piece of the first head once the server has taken the
    // last in.
    const auto send_cut = [&](int c, const std::string& bytes, std::vector<std::size_t> cuts) {
        cuts.push_back(bytes.size());
        const std::size_t head_end = bytes.find("\r\n\r\n") + 4;
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
            send_text(c, bytes.substr(at, cut - at));
            at = cut;
            if (at < head_end) {
                ASSERT_TRUE(counts_reach(
                    [](const HttpServer::ConnectionCounts& n) { return n.reading == 1; }));
            }
        }
    };
    const std::string head =
        "GET /o?t=ok HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n";
    const std::string tail = "GET /next?t=ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::size_t end = head.size();
    const std::size_t token = head.find("t=ok") + 2;
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::size_t> cuts;
    } cases[] = {
        {"inside the final empty line", head, {end - 3, end - 2, end - 1}},
        {"before the final empty line", head, {end - 4}},
        {"in every line end", head, {21, 22, 31, 32, end - 2}},
        {"inside the credential", head, {token}},
        {"one byte at a time at the start", head, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"empty lines before it", "\r\n\n" + head, {1, 2, 4}},
        {"a pipelined request behind it", head + tail, {end - 2, end + 10}},
        {"a pipelined request in the last piece", head + tail, {end - 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int c = connect_client();
        send_cut(c, k.bytes, k.cuts);
        auto r = next_within(k_patience);
        ASSERT_TRUE(r) << "not taken in beside a full pool";
        EXPECT_EQ(r->request().target, "/o?t=ok");
        ASSERT_EQ(r->request().headers.size(), 2u);
        EXPECT_EQ(r->request().headers[1].value.size(), 3000u);
        r->send(closing_answer());
        if (!k.bytes.ends_with(tail)) send_text(c, tail);
        answer("/next?t=ok");
        auto got = read_until_closed(c, k_patience);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->starts_with("HTTP/1.1 200 ")) << *got;
        EXPECT_TRUE(got->ends_with("\r\n\r\nok")) << *got;
        EXPECT_NE(got->find("ok", got->find("\r\n\r\n")), got->rfind("ok")) << "two answers";
    }
    // A head without the credential, cut the same way, waits for its place in the pool.
    int later = connect_client();
    send_cut(later, get("/later", true), {5, 20});
    EXPECT_TRUE(counts_reach(
        [](const HttpServer::ConnectionCounts& n) { return n.reading == 1 && n.busy == 2; }));
    held[0]->send(closing_answer());
    answer("/later");
    EXPECT_TRUE(read_until_closed(later, k_patience));
    held[1]->send(closing_answer());
    for (int c : busy) EXPECT_TRUE(read_until_closed(c, k_patience));
}

TEST(HttpDate, ImfFixdate) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace kiv::server
