/*
 * Tests websocket.cpp against known SHA-1 and base64 results and RFC 6455's handshake example, the
 * 16-byte key rule, frame reading fed whole or in small pieces, the close code of each refusal,
 * and the exact bytes of server frames. client_frame builds client frames with a fixed mask, so
 * each test can write its input directly.
 */
#include "server/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::server {
namespace {

// Writes two lowercase hex digits per byte, so digests can be compared with their published hex
// forms.
std::string hex(std::string_view bytes) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A client frame: masked with a fixed key unless `mask` is false.
std::string client_frame(unsigned first, std::string_view payload, bool mask = true) {
    // `first` is the whole first byte, so tests set FIN, reserved bits and opcode directly: 0x81
    // is a final text frame, 0x01 a first fragment, and 0x80 a final continuation. The length uses
    // the same three forms as ws_frame, with the mask bit 0x80 added to the second byte.
    std::string f;
    f += char(first);
    const std::size_t n = payload.size();
    const char m = mask ? char(0x80) : 0;
    if (n < 126) {
        f += char(m | char(n));
    } else if (n < 65536) {
        f += char(m | 126);
        f += char(n >> 8);
        f += char(n & 0xff);
    } else {
        f += char(m | 127);
        for (int i = 7; i >= 0; --i) f += char((std::uint64_t(n) >> (8 * i)) & 0xff);
    }
    // A fixed key keeps the frames reproducible. Each payload byte is XORed with key[i % 4], which
    // FrameReader reverses.
    const char key[4] = {0x37, char(0xfa), 0x21, 0x3d};
    if (mask) f.append(key, 4);
    // An unmasked frame has no key and a plain payload, which is what the "unmasked" refusal case
    // needs.
    for (std::size_t i = 0; i < n; ++i) f += mask ? char(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

// "abc" fits in one padded block. The 56-byte message pushes the padding into a second block, and
// the empty message is all padding.
TEST(WebSocket, DigestsAndTheHandshakeAnswer) {
    // FIPS 180 examples, one of them longer than a block.
    EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    // RFC 6455's own example.
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The third key differs only in its last data character: 'R' leaves a bit set in the four bits
// that must be zero, while 'Q' does not.
TEST(WebSocket, KeysOf16BytesOnly) {
    const struct {
        const char* key;
        bool ok;
    } cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", true},
        {"AAAAAAAAAAAAAAAAAAAAAA==", true},
        {"dGhlIHNhbXBsZSBub25jZR==", false},   // bits past the 16 bytes
        {"dGhlIHNhbXBsZSBub25jZQ=", false},    // short
        {"dGhlIHNhbXBsZSBub25jZQ===", false},  // long
        {"dGhlIHNhbXBsZSBub25j*Q==", false},   // not base64
        {"", false},
    };
    // The key is printed with any failure, so the failing case can be seen.
    for (const auto& c : cases) EXPECT_EQ(websocket_key_ok(c.key), c.ok) << c.key;
}

TEST(WebSocket, ReadsMaskedFramesAsTheyCome) {
    // 70000 is more than a 16-bit length can hold, so the frame uses the 64-bit length form while
    // staying below the reader's limit of 100000.
    const std::string big(70000, 'x');  // a 64-bit length, within a larger limit
    std::string bytes = client_frame(0x81, "n=1&p=%2Fa") + client_frame(0x89, "ping") +
                        client_frame(0x01, "hel") + client_frame(0x8a, "") +
                        client_frame(0x80, "lo") + client_frame(0x81, big);
    // Byte by byte, as a slow client sends them: the same events as all at once.
    for (std::size_t step : {bytes.size(), std::size_t(1), std::size_t(7)}) {
        // A new reader on each pass checks that steps of 1 and 7 bytes, which split headers,
        // lengths and masks across feeds, give the same five events as one feed.
        FrameReader r(100000);
        std::vector<WsEvent> got;
        for (std::size_t i = 0; i < bytes.size(); i += step)
            for (auto& e : r.feed(std::string_view(bytes).substr(i, step))) got.push_back(e);
        // Six frames give five events: "hel" and "lo" join into "hello", and the pong between them
        // is reported on its own.
        ASSERT_EQ(got.size(), 5u) << step;
        EXPECT_EQ(got[0].kind, WsEvent::text);
        EXPECT_EQ(got[0].data, "n=1&p=%2Fa");
        EXPECT_EQ(got[1].kind, WsEvent::ping);
        EXPECT_EQ(got[1].data, "ping");
        EXPECT_EQ(got[2].kind, WsEvent::pong);
        EXPECT_EQ(got[3].kind, WsEvent::text);
        EXPECT_EQ(got[3].data, "hello");
        EXPECT_EQ(got[4].data, big);
    }
}

// Each case is followed by a valid "after" frame. Exactly one event means reading stopped at the
// close or the failure.
TEST(WebSocket, RefusesBrokenFramesWithTheirCode) {
    // 0xff is the mask bit plus 127, so 8 length bytes follow.
    std::string declares_huge = "\x81\xff";
    // The declared length is 2^30, far above the limit of 1000. It must be refused from the header
    // alone, since no payload follows.
    declares_huge += std::string("\x00\x00\x00\x00\x40\x00\x00\x00", 8);  // 1 GiB, no payload
    std::string sign_bit = "\x81\xff";
    // A length with its top bit set is a protocol error, not a too-big message.
    sign_bit += std::string("\x80\x00\x00\x00\x00\x00\x00\x01", 8);
    const struct {
        const char* name;
        std::string bytes;
        WsEvent::Kind kind;
        std::uint16_t code;
    } cases[] = {
        {"unmasked", client_frame(0x81, "n=1", false), WsEvent::fail, k_ws_protocol_error},
        {"reserved bit", client_frame(0xc1, "n=1"), WsEvent::fail, k_ws_protocol_error},
        {"unknown opcode", client_frame(0x83, "n=1"), WsEvent::fail, k_ws_protocol_error},
        {"binary", client_frame(0x82, "n=1"), WsEvent::fail, k_ws_unsupported},
        {"too big, judged from the header", declares_huge, WsEvent::fail, k_ws_too_big},
        {"length with its top bit", sign_bit, WsEvent::fail, k_ws_protocol_error},
        {"fragments past the limit",
         client_frame(0x01, std::string(600, 'a')) + client_frame(0x80, std::string(600, 'a')),
         WsEvent::fail, k_ws_too_big},
        {"control frame of 126 bytes", client_frame(0x89, std::string(126, 'a')), WsEvent::fail,
         k_ws_protocol_error},
        {"fragmented control frame", client_frame(0x09, "a"), WsEvent::fail, k_ws_protocol_error},
        {"stray continuation", client_frame(0x80, "a"), WsEvent::fail, k_ws_protocol_error},
        {"text within a message", client_frame(0x01, "a") + client_frame(0x81, "b"), WsEvent::fail,
         k_ws_protocol_error},
        {"text not UTF-8", client_frame(0x81, "a\xff"), WsEvent::fail, k_ws_bad_data},
        {"close of one byte", client_frame(0x88, "\x03"), WsEvent::fail, k_ws_protocol_error},
        {"close with a code no one may send", client_frame(0x88, std::string("\x03\xed", 2)),
         WsEvent::fail, k_ws_protocol_error},
        {"close", client_frame(0x88, std::string("\x03\xe8", 2) + "bye"), WsEvent::close, 1000},
        {"close without a code", client_frame(0x88, ""), WsEvent::close, 0},
    };
    // A limit of 1000 makes the two 600-byte fragments fail on the second one, since only 400
    // bytes are left.
    for (const auto& c : cases) {
        FrameReader r(1000);
        auto got = r.feed(c.bytes + client_frame(0x81, "after"));
        ASSERT_EQ(got.size(), 1u) << c.name << ": nothing is read after a close or a failure";
        EXPECT_EQ(got[0].kind, c.kind) << c.name;
        EXPECT_EQ(got[0].code, c.code) << c.name;
        EXPECT_TRUE(r.done()) << c.name;
    }
}

// 200 is 0x00c8 after the 126 marker, and 70000 is 0x11170 across 8 bytes after 127. The close
// code 1009 is 0x03f1. A 200-byte reason is cut to 123 bytes, so the payload is 125 bytes and the
// frame 127.
TEST(WebSocket, WritesServerFrames) {
    EXPECT_EQ(ws_text("hi"), std::string("\x81\x02hi"));
    EXPECT_EQ(ws_text(std::string(200, 'a')).substr(0, 4), std::string("\x81\x7e\x00\xc8", 4));
    EXPECT_EQ(ws_text(std::string(70000, 'a')).substr(0, 10),
              std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
    EXPECT_EQ(ws_close(1009, "big"), std::string("\x88\x05\x03\xf1"
                                                 "big",
                                                 7));
    EXPECT_EQ(ws_close(0), std::string("\x88\x00", 2));
    EXPECT_EQ(ws_close(1000, std::string(200, 'r')).size(), 2u + 125u);
}

}  // namespace
}  // namespace kiv::server
