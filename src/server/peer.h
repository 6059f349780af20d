// Whether the other end of one of our TCP connections on this machine has been closed. A peer
// that only shut its sending side after its request (many HTTP/1.0 tools, `nc -N`) and one that
// closed its socket look alike from here: both sent their FIN, and nothing read or polled on our
// side tells them apart until we write. The server takes connections on the loopback address
// only, so the peer's socket is on this machine, and the system's socket table tells: a socket
// that no process holds any more has been closed.
#pragma once

namespace kiv::server {

// True when the peer's socket of `fd` (a connected TCP socket) is no longer held by any process
// (closed, or gone altogether), or `fd` is no longer connected. False while the peer holds its
// socket, and when that cannot be told (not a loopback TCP connection, or the socket table cannot
// be asked).
bool peer_has_closed(int fd);

}  // namespace kiv::server
