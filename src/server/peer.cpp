#include "server/peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kiv::server {

namespace {

// What the system's socket table (sock_diag) says of one TCP socket.
enum class Entry { held, unheld, absent, unknown };

// The socket whose local end is `from` and whose remote end is `to`, asked on `nl`.
Entry socket_entry(int nl, const sockaddr_storage& from, const sockaddr_storage& to) {
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = std::uint8_t(from.ss_family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (from.ss_family == AF_INET) {
        const auto& f = reinterpret_cast<const sockaddr_in&>(from);
        const auto& t = reinterpret_cast<const sockaddr_in&>(to);
        ask.req.id.idiag_sport = f.sin_port;
        ask.req.id.idiag_dport = t.sin_port;
        std::memcpy(ask.req.id.idiag_src, &f.sin_addr, sizeof f.sin_addr);
        std::memcpy(ask.req.id.idiag_dst, &t.sin_addr, sizeof t.sin_addr);
    } else if (from.ss_family == AF_INET6) {
        const auto& f = reinterpret_cast<const sockaddr_in6&>(from);
        const auto& t = reinterpret_cast<const sockaddr_in6&>(to);
        ask.req.id.idiag_sport = f.sin6_port;
        ask.req.id.idiag_dport = t.sin6_port;
        std::memcpy(ask.req.id.idiag_src, &f.sin6_addr, sizeof f.sin6_addr);
        std::memcpy(ask.req.id.idiag_dst, &t.sin6_addr, sizeof t.sin6_addr);
    } else {
        return Entry::unknown;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof ask))
        return Entry::unknown;
    alignas(nlmsghdr) char buf[4096];
    ssize_t n;
    do n = ::recv(nl, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Entry::unknown;
    const auto* head = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(head, std::size_t(n))) return Entry::unknown;
    if (head->nlmsg_type == NLMSG_ERROR) {
        if (head->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Entry::unknown;
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
        return err->error == -ENOENT ? Entry::absent : Entry::unknown;
    }
    if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Entry::unknown;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
    // A socket closed by its owner lives on in the table for its last packets, held by no file.
    return msg->idiag_inode != 0 ? Entry::held : Entry::unheld;
}

bool is_loopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

}  // namespace

bool peer_has_closed(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
        return errno == ENOTCONN;  // reset meanwhile
    if (!is_loopback(peer)) return false;
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_nl{nl};
    // The table answers "no such socket" also when it cannot look TCP sockets up at all: our own
    // end, which is certainly there, tells the two apart.
    if (socket_entry(nl, local, peer) != Entry::held) return false;
    const Entry other = socket_entry(nl, peer, local);
    return other == Entry::unheld || other == Entry::absent;
}

}  // namespace kiv::server
