// fuzz-deps: kiv_util kiv_server
// The HTTP request layer and the URL parser over the bytes any local client may send before the
// token is checked. One server (small limits, short deadlines) listens on the loopback for the
// whole run; each input is sent on a new connection, which then stops sending, and every answer
// is read to the close. The request threads parse each target as the router does. Besides
// crashes, hangs and runaway allocations it traps when the server does not close the connection
// within the deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "server/http.h"
#include "server/router.h"
#include "server/url.h"

using namespace kiv::server;

namespace {

void answer(PendingRequest pending) {
    const Request& req = pending.request();
    ParsedUrl url = parse_request_url(req.target);
    std::string body(url.path);
    for (const auto& [key, value] : url.query) body += "&" + key + "=" + value;
    std::uint64_t n = query_u64(url.query, "n", 7);
    if (const std::string* s = query_get(url.query, "s"); s && parse_u64(*s, n)) body += "#";
    Response res;
    res.add_header("Content-Type", "text/plain");
    if (n % 3 == 0) res.add_header("Cache-Control", "no-store");
    res.body = std::move(body);
    pending.send(std::move(res));
}

std::shared_ptr<HttpServer>* g_server = nullptr;

int server_port() {
    static const int port = [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 128) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        HttpLimits limits;
        limits.max_head_bytes = 4096;
        limits.max_body_bytes = 2048;
        limits.idle_timeout = std::chrono::milliseconds(3000);
        limits.head_timeout = std::chrono::milliseconds(3000);
        limits.body_timeout = std::chrono::milliseconds(3000);
        limits.write_timeout = std::chrono::milliseconds(3000);
        // As the viewer runs it: heads with this token (t=0...0) are trusted, the rest pooled.
        auto server = HttpServer::start(fd, limits, [](const Request& r) {
            return shows_token("00000000000000000000000000000000", r);
        });
        if (!server) std::abort();
        for (int i = 0; i < 2; ++i)
            std::thread([s = *server] {
                while (auto req = s->next_request()) answer(std::move(*req));
            }).detach();
        // The server lives for the whole run (a global keeps it reachable for the leak check).
        g_server = new std::shared_ptr<HttpServer>(*server);
        return int(ntohs(addr.sin_port));
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    {
        ParsedUrl url = parse_request_url(bytes);
        if (url.path.size() > bytes.size()) __builtin_trap();
        std::uint64_t n = 0;
        (void)parse_u64(url.path, n);
    }

    const int port = server_port();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Every deadline of the server is 3 s; it must have closed well within 20 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 0) {
            if (std::chrono::steady_clock::now() > give_up) __builtin_trap();
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        // Acknowledge at once, so that the server's next small write is not held back.
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    ::close(fd);
    return 0;
}
