// Test helper: PowerPoint 97-2003 records (atoms and containers) for the ppt tests and the fuzz
// seeds; put a stream of them into a compound file with cfb/test_cfb.h. Header-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::ppt::testing {

inline std::string rec(std::uint16_t type, std::string_view body, bool container = false,
                       std::uint16_t instance = 0) {
    std::uint16_t vi = static_cast<std::uint16_t>((instance << 4) | (container ? 0xF : 0));
    std::string out;
    for (std::uint32_t v : {std::uint32_t(vi), std::uint32_t(type)}) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    }
    std::uint32_t len = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>(len >> (8 * i));
    return out + std::string(body);
}
inline std::string cont(std::uint16_t type, std::string_view body, std::uint16_t instance = 0) {
    return rec(type, body, true, instance);
}
inline std::string header(std::uint32_t text_type) {
    std::string b;
    for (int i = 0; i < 4; ++i) b += static_cast<char>(text_type >> (8 * i));
    return rec(3999, b);
}
inline std::string bytes_atom(std::string_view text) {
    return rec(4008, text);
}
inline std::string persist() {
    return rec(1011, std::string(20, '\0'));
}

}  // namespace kiv::ppt::testing
