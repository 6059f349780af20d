// fuzz-deps: kiv_util kiv_server
// The watch socket's frame reader over the bytes a client sends after the handshake, fed in
// pieces whose sizes the input's first byte chooses. Besides crashes and runaway allocations it
// traps when a text message is larger than the limit, when anything comes after a close or a
// failure, or when a failure carries no close code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/websocket.h"

using namespace kiv::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = std::size_t(data[0] % 17) + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::size_t k_limit = 4096;
    FrameReader reader(k_limit);
    bool ended = false;
    for (std::size_t i = 0; i < bytes.size(); i += step) {
        for (const WsEvent& ev : reader.feed(bytes.substr(i, step))) {
            if (ended) std::abort();
            if (ev.kind == WsEvent::text && ev.data.size() > k_limit) std::abort();
            if ((ev.kind == WsEvent::ping || ev.kind == WsEvent::pong) && ev.data.size() > 125)
                std::abort();
            if (ev.kind == WsEvent::fail && ev.code == 0) std::abort();
            if (ev.kind == WsEvent::close || ev.kind == WsEvent::fail) ended = true;
        }
    }
    return 0;
}
