// The live-reload watch over one WebSocket per page (GET /api/watch with Upgrade: websocket).
//
// A held HTTP poll takes one of the few connections a browser opens to one host (six in Chromium
// and in the window's engine), so a seventh page would wait behind the others' polls; an
// established WebSocket is not counted among them. Each text message from the page is one watch
// request, written as the long poll's query ("n=1&c=..&p=..&v=..&d=..&dv=.."; n numbers the
// page's requests), and becomes a WatchRequest handed to the watcher thread as a poll is. The
// watcher's answer comes back as one text message {"n":N,"status":S,"answer":BODY}, BODY being
// what the long poll would have answered. A newer request on the socket replaces the pending one,
// whose answer is dropped. The socket is served by its connection's own thread, never by a
// request thread. The HTTP long poll stays as it was.
#pragma once

#include "server/http.h"
#include "server/router.h"
#include "server/state.h"

namespace kiv::server {

// Whether a request asks to become a WebSocket (an Upgrade header naming "websocket").
bool wants_websocket(const Request& request);

// Checks the handshake (Host, token, Origin, the WebSocket fields) and answers 101 with the
// socket's session, or refuses: 403 "bad host", 403 "missing or wrong token", 403 "watch:
// foreign origin" (a page of another site may open sockets to any address: only this server's
// own pages and clients that send no Origin are served), 426 for another protocol version,
// 400 "watch: bad websocket handshake" otherwise.
void handle_watch_socket(ServerState& state, PendingRequest pending, Instant start);

// Says goodbye on every open watch socket (a close with 1001, "going away") and waits a moment,
// at most `wait`, until those closes are written: for the end of the program, so that pages see a
// server that stopped rather than a broken connection. Thread-safe.
void close_watch_sockets(std::chrono::milliseconds wait = std::chrono::milliseconds(300));

}  // namespace kiv::server
