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

enum class Peer { held, gone, unknown };

// Asks the system's socket table (sock_diag) for the socket whose local end is `peer` and whose
// remote end is `local`: the other end of our connection.
Peer peer_socket(const sockaddr_storage& local, const sockaddr_storage& peer) {
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.head.nlmsg_seq = 1;
    ask.req.sdiag_family = std::uint8_t(local.ss_family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        ask.req.id.idiag_sport = p.sin_port;
        ask.req.id.idiag_dport = l.sin_port;
        std::memcpy(ask.req.id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
        std::memcpy(ask.req.id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
    } else if (local.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        ask.req.id.idiag_sport = p.sin6_port;
        ask.req.id.idiag_dport = l.sin6_port;
        std::memcpy(ask.req.id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
        std::memcpy(ask.req.id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
    } else {
        return Peer::unknown;
    }

    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return Peer::unknown;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_nl{nl};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof ask))
        return Peer::unknown;
    alignas(nlmsghdr) char buf[4096];
    ssize_t n;
    do n = ::recv(nl, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Peer::unknown;
    const auto* head = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(head, std::size_t(n))) return Peer::unknown;
    if (head->nlmsg_type == NLMSG_ERROR) {
        if (head->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Peer::unknown;
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
        // No such socket: it was closed and is gone from the table.
        return err->error == -ENOENT ? Peer::gone : Peer::unknown;
    }
    if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Peer::unknown;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
    // A socket closed by its owner lives on in the table for its last packets, held by no file.
    return msg->idiag_inode != 0 ? Peer::held : Peer::gone;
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
    return peer_socket(local, peer) == Peer::gone;
}

}  // namespace kiv::server
