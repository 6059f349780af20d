// The WebSocket protocol (RFC 6455) as far as the watch socket needs it: the opening handshake's
// key and answer, a bounds-checked reader of the client's frames and the writer of the server's.
// Pure; safe from any thread (a FrameReader belongs to one connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::server {

// The SHA-1 digest of `bytes` (20 bytes).
std::string sha1(std::string_view bytes);
// Standard base64 with padding.
std::string base64(std::string_view bytes);

// Whether a Sec-WebSocket-Key is what a client must send: the base64 of 16 bytes.
bool websocket_key_ok(std::string_view key);
// The Sec-WebSocket-Accept answer to a key: base64(SHA-1(key + the protocol's GUID)).
std::string websocket_accept(std::string_view key);

// Close codes the server sends.
inline constexpr std::uint16_t k_ws_normal = 1000;
inline constexpr std::uint16_t k_ws_going_away = 1001;
inline constexpr std::uint16_t k_ws_protocol_error = 1002;
inline constexpr std::uint16_t k_ws_unsupported = 1003;  // a binary message
inline constexpr std::uint16_t k_ws_bad_data = 1007;     // text that is not UTF-8
inline constexpr std::uint16_t k_ws_too_big = 1009;

// One thing the client said.
struct WsEvent {
    enum Kind {
        text,   // a whole text message (fragments joined)
        ping,   // answer with a pong carrying `data`
        pong,   // nothing to do
        close,  // the client closes: echo `code` (0: it gave none) and close
        fail,   // the client broke the protocol: send a close with `code` and close
    } kind = text;
    std::string data;
    std::uint16_t code = 0;
};

// Reads the client's frames from the bytes as they come. Client frames must be masked; control
// frames carry at most 125 bytes and are never fragmented; a message (its fragments together)
// holds at most `max_message` bytes, and a frame declaring more is refused from its header,
// before its payload is read. After a close or a failure nothing more is read.
class FrameReader {
  public:
    explicit FrameReader(std::size_t max_message) : max_(max_message) {}

    // Takes `bytes` in and returns what they complete, in order.
    std::vector<WsEvent> feed(std::string_view bytes);
    bool done() const { return done_; }

  private:
    std::optional<WsEvent> next();  // one complete frame's event from buf_, if there is one
    WsEvent failure(std::uint16_t code, std::string why);

    std::size_t max_;
    std::string buf_;      // bytes of frames not yet complete
    std::string message_;  // fragments of the text message being joined
    bool in_message_ = false;
    bool done_ = false;
};

// A server frame (unmasked, final) of `opcode` with `payload`.
std::string ws_frame(std::uint8_t opcode, std::string_view payload);
inline std::string ws_text(std::string_view payload) {
    return ws_frame(0x1, payload);
}
// A close frame with a code (0: none) and a short reason (cut to fit a control frame).
std::string ws_close(std::uint16_t code, std::string_view reason = {});

}  // namespace kiv::server
