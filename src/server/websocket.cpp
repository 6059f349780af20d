/*
 * Implements the WebSocket pieces declared in websocket.h: sha1 and base64 compute the handshake's
 * Sec-WebSocket-Accept, websocket_key_ok checks the client's key, ws_frame and ws_close build the
 * server's unmasked frames, and FrameReader parses client frames. FrameReader keeps unparsed bytes
 * in buf_ and text fragments in message_. feed appends to buf_ and calls next until no whole frame
 * is left or a close or failure sets done_. After done_ is set, every later feed returns nothing.
 */
#include "server/websocket.h"

#include <array>
#include <cstring>

#include "util/path.h"

namespace kiv::server {

namespace {

// websocket_accept appends this to the client's key before hashing, so any change to the text
// makes every client reject the 101 answer.
constexpr std::string_view k_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A character's position is its 6-bit value: base64 indexes it with v, and websocket_key_ok uses
// find() to turn a character back into its value.
constexpr std::string_view k_b64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Callers pass 1, 5 or 30; n must stay between 1 and 31, because a shift by 32 of a 32-bit value
// is undefined.
std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// These are the codes a client may send. Anything else, such as 1005 or 1015, makes next() fail
// with a protocol error.
bool valid_close_code(std::uint16_t c) {
    return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

}  // namespace

// SHA-1 as FIPS 180 defines it. The message is padded to whole 64-byte blocks, and each block is
// folded into the five-word state h, which starts from the standard's initial words. The digest is
// the 20 raw bytes, not hex.
std::string sha1(std::string_view bytes) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string msg(bytes);
    const std::uint64_t bits = std::uint64_t(bytes.size()) * 8;
    // A 0x80 byte and zeros bring the size to 56 mod 64, leaving room for the 8-byte length. "abc"
    // gets 0x80 at byte 3 and zeros up to byte 56, so 64 bytes make one block. A 56-byte message
    // reaches 120 before the length and takes two blocks.
    msg += char(0x80);
    while (msg.size() % 64 != 56) msg += char(0);
    // The message length is stored in bits, big-endian, with the most significant byte first.
    for (int i = 7; i >= 0; --i) msg += char((bits >> (i * 8)) & 0xff);
    for (std::size_t off = 0; off < msg.size(); off += 64) {
        std::uint32_t w[80];
        // The first 16 schedule words are the block's bytes read as big-endian 32-bit words.
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + 4 * i);
            w[i] = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                   std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
        }
        // Schedule words 16 to 79 expand the block: each is the XOR of four earlier words rotated
        // left by 1.
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            // The 80 steps fall into four groups of 20, each with its own mixing function and
            // constant.
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        // The block's result is added to the running state, wrapping mod 2^32.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    // Each of the five state words is written out big-endian, which gives 20 bytes.
    std::string out;
    for (std::uint32_t v : h)
        for (int i = 3; i >= 0; --i) out += char((v >> (i * 8)) & 0xff);
    return out;
}

// Each three input bytes become a 24-bit value, which is written as four 6-bit characters, the
// most significant first.
std::string base64(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t j) { return std::uint32_t(static_cast<unsigned char>(bytes[j])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += k_b64[(v >> s) & 63];
    }
    // One leftover byte yields two characters and "==", and two yield three characters and "=".
    // For example "f" gives "Zg==" and "fo" gives "Zm8=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t v = at(i) << 16 | (rest > 1 ? at(i + 1) << 8 : 0);
        out += k_b64[(v >> 18) & 63];
        out += k_b64[(v >> 12) & 63];
        out += rest > 1 ? k_b64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool websocket_key_ok(std::string_view key) {
    // 16 bytes are 22 characters and "==", the last of them holding four zero bits.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (std::size_t i = 0; i < 22; ++i)
        if (k_b64.find(key[i]) == std::string_view::npos) return false;
    // For example, a last character 'Q' (value 16) passes and 'R' (value 17) fails.
    return (k_b64.find(key[21]) & 15) == 0;
}

// The key is used exactly as the client sent it. The result is base64 of the 20-byte raw digest,
// always 28 characters.
std::string websocket_accept(std::string_view key) {
    std::string joined(key);
    joined += k_guid;
    return base64(sha1(joined));
}

// The first byte is FIN plus the opcode. The length takes 7 bits below 126; otherwise it is 126
// followed by 16 bits, or 127 followed by 64 bits, all big-endian. The mask bit is never set. For
// example, 200 bytes give 0x81 0x7e 0x00 0xc8.
std::string ws_frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    out += char(0x80 | (opcode & 0x0f));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out += char(n);
    } else if (n <= 0xffff) {
        out += char(126);
        out += char(n >> 8);
        out += char(n & 0xff);
    } else {
        out += char(127);
        for (int i = 7; i >= 0; --i) out += char((n >> (i * 8)) & 0xff);
    }
    out += payload;
    return out;
}

std::string ws_close(std::uint16_t code, std::string_view reason) {
    // Code 0 sends a close frame with an empty payload. The reason is dropped, since a reason can
    // only follow a code.
    if (code == 0) return ws_frame(0x8, {});
    std::string payload;
    payload += char(code >> 8);
    payload += char(code & 0xff);
    // A control frame holds 125 bytes; the reasons given here are short ASCII texts.
    payload += reason.substr(0, 123);
    return ws_frame(0x8, payload);
}

// Setting done_ and clearing buf_ and message_ stops feed and next from reading further. The
// returned event carries the close code the server should send.
WsEvent FrameReader::failure(std::uint16_t code, std::string why) {
    done_ = true;
    buf_.clear();
    message_.clear();
    return WsEvent{WsEvent::fail, std::move(why), code};
}

// Only whole frames produce events. Bytes of an incomplete frame stay in buf_ until later calls
// complete them, and bytes after a close or a failure are discarded.
std::vector<WsEvent> FrameReader::feed(std::string_view bytes) {
    std::vector<WsEvent> out;
    if (done_) return out;
    buf_.append(bytes);
    while (!done_) {
        auto ev = next();
        if (!ev) break;
        out.push_back(std::move(*ev));
    }
    return out;
}

// The loop runs again only after a non-final text fragment, which yields no event. std::nullopt
// means buf_ does not yet hold a whole frame; buf_ is left untouched, so the next feed parses from
// the same header.
std::optional<WsEvent> FrameReader::next() {
    for (;;) {
        if (buf_.size() < 2) return std::nullopt;
        const auto b0 = static_cast<unsigned char>(buf_[0]);
        const auto b1 = static_cast<unsigned char>(buf_[1]);
        const bool fin = b0 & 0x80;
        const unsigned op = b0 & 0x0f;
        if (b0 & 0x70) return failure(k_ws_protocol_error, "reserved bits set");
        if (!(b1 & 0x80)) return failure(k_ws_protocol_error, "client frame not masked");
        const bool control = op >= 0x8;
        if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xa)
            return failure(k_ws_protocol_error, "unknown opcode");
        // The header is 2 bytes, or 4 with a 16-bit length, or 10 with a 64-bit length; 4 mask
        // bytes are added further on.
        std::size_t head = 2;
        std::uint64_t len = b1 & 0x7f;
        if (len == 126) {
            head = 4;
        } else if (len == 127) {
            head = 10;
        }
        if (buf_.size() < head) return std::nullopt;
        if (len == 126) {
            len = std::uint64_t(static_cast<unsigned char>(buf_[2])) << 8 |
                  static_cast<unsigned char>(buf_[3]);
        } else if (len == 127) {
            len = 0;
            for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<unsigned char>(buf_[i]);
            // A 64-bit length with its top bit set is refused before any payload is awaited.
            if (len >> 63) return failure(k_ws_protocol_error, "frame length out of range");
        }
        // Everything that can be judged from the header is judged before the payload comes.
        if (control && (!fin || len > 125))
            return failure(k_ws_protocol_error, "bad control frame");
        if (op == 0x2) return failure(k_ws_unsupported, "binary messages are not accepted");
        if (op == 0x0 && !in_message_) return failure(k_ws_protocol_error, "stray continuation");
        if (op == 0x1 && in_message_) return failure(k_ws_protocol_error, "message interrupted");
        // message_.size() never exceeds max_, because every appended frame passed this test, so
        // the subtraction cannot wrap. For example, with max_ 1000 and 600 bytes joined, a
        // fragment may hold at most 400 bytes. Control frames are exempt because they are not
        // joined into message_.
        if (!control && len > max_ - message_.size())
            return failure(k_ws_too_big, "message too big");
        head += 4;  // the mask
        // Comparing the remaining size with len, rather than adding head and len, cannot overflow
        // even when a length near 2^63 is declared.
        if (buf_.size() < head || buf_.size() - head < len) return std::nullopt;

        const char* mask = buf_.data() + head - 4;
        std::string payload = buf_.substr(head, std::size_t(len));
        // The client XORs each payload byte with mask[i % 4]; applying the same XOR again restores
        // the byte.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
        // The frame is removed from buf_ only once it is whole, so a partial frame is parsed again
        // from its header.
        buf_.erase(0, head + std::size_t(len));

        if (op == 0x9) return WsEvent{WsEvent::ping, std::move(payload), 0};
        if (op == 0xa) return WsEvent{WsEvent::pong, std::move(payload), 0};
        if (op == 0x8) {
            // A close payload is either empty or a 2-byte code followed by a UTF-8 reason, so a
            // single byte is neither.
            if (payload.size() == 1) return failure(k_ws_protocol_error, "bad close frame");
            std::uint16_t code = 0;
            if (payload.size() >= 2) {
                code = std::uint16_t(static_cast<unsigned char>(payload[0]) << 8 |
                                     static_cast<unsigned char>(payload[1]));
                if (!valid_close_code(code)) return failure(k_ws_protocol_error, "bad close code");
                if (!util::is_valid_utf8(std::string_view(payload).substr(2)))
                    return failure(k_ws_bad_data, "close reason not UTF-8");
            }
            // An accepted close also ends reading. The reason text is checked but not returned.
            done_ = true;
            buf_.clear();
            return WsEvent{WsEvent::close, {}, code};
        }
        // Pings and pongs return before this point, so they can arrive between fragments without
        // disturbing message_.
        message_ += payload;
        in_message_ = !fin;
        if (!fin) continue;
        std::string text = std::move(message_);
        message_.clear();
        // UTF-8 is checked on the joined message, because a multi-byte character may be split
        // across fragments.
        if (!util::is_valid_utf8(text)) return failure(k_ws_bad_data, "text not UTF-8");
        return WsEvent{WsEvent::text, std::move(text), 0};
    }
}

}  // namespace kiv::server
