// A tiny zip writer for tests and benchmarks: stored or deflated entries, optionally with a
// declared size or CRC that lies, so damaged packages can be written without real tools.
// Header-only; the user links zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Tests name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::ooxml::testing {

struct ZipItem {
    std::string name;
    std::string data;
    bool deflate = true;
    std::optional<std::uint64_t> declared_size;  // else the true size
    std::optional<std::uint32_t> crc;            // else the true CRC-32
    std::uint16_t flags = 0;                     // 1 marks the entry encrypted
};

inline void put_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::string raw_deflate(std::string_view data, int level = 6) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string make_zip(const std::vector<ZipItem>& items) {
    std::string body, dir;
    for (const ZipItem& e : items) {
        std::string packed = e.deflate ? raw_deflate(e.data) : e.data;
        std::uint32_t c = e.crc.value_or(static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
        std::uint64_t usize = e.declared_size.value_or(e.data.size());
        std::uint64_t offset = body.size();
        std::uint16_t method = e.deflate ? 8 : 0;
        put_le(body, 0x04034b50, 4);
        put_le(body, 20, 2);
        put_le(body, e.flags, 2);
        put_le(body, method, 2);
        put_le(body, 0, 4);
        put_le(body, c, 4);
        put_le(body, packed.size(), 4);
        put_le(body, usize, 4);
        put_le(body, e.name.size(), 2);
        put_le(body, 0, 2);
        body += e.name;
        body += packed;
        put_le(dir, 0x02014b50, 4);
        put_le(dir, 0x031e, 2);
        put_le(dir, 20, 2);
        put_le(dir, e.flags, 2);
        put_le(dir, method, 2);
        put_le(dir, 0, 4);
        put_le(dir, c, 4);
        put_le(dir, packed.size(), 4);
        put_le(dir, usize, 4);
        put_le(dir, e.name.size(), 2);
        put_le(dir, 0, 2);
        put_le(dir, 0, 2);
        put_le(dir, 0, 2);
        put_le(dir, 0, 2);
        put_le(dir, 0, 4);
        put_le(dir, offset, 4);
        dir += e.name;
    }
    std::string out = body + dir;
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 4);
    put_le(out, items.size(), 2);
    put_le(out, items.size(), 2);
    put_le(out, dir.size(), 4);
    put_le(out, body.size(), 4);
    put_le(out, 0, 2);
    return out;
}

}  // namespace kiv::ooxml::testing
