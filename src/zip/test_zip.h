// A tiny zip writer for tests and benchmarks, for the damaged and unusual packages that real
// tools will not make: stored or deflated entries (or any method number), a declared size or
// CRC that lies, raw central-directory extra fields, bytes in front, zip64 records and an
// archive comment. Header-only; the user links zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip.h"

// Tests name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::zip::testing {

struct ZipItem {
    std::string name;  // raw name bytes
    std::string data;
    std::uint16_t method = 8;                    // 8 deflates, anything else stores the data
    std::optional<std::uint64_t> declared_size;  // else the true size
    std::optional<std::uint32_t> crc;            // else the true CRC-32
    std::uint16_t flags = 0;                     // 1 marks the entry encrypted
    std::string extra;                           // central-directory extra fields
    std::uint16_t made_by = 0x031e;              // "version made by": host 3 (Unix), 3.0
    std::optional<std::string> local_name;       // else the name; the local header's own
    std::string local_extra;                     // local-header extra fields
};

struct ZipOptions {
    std::string prefix;   // bytes in front; offsets stay relative to the archive's start
    bool zip64 = false;   // zip64 extra fields on every entry, and zip64 end records
    std::string comment;  // archive comment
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

inline std::uint32_t crc_of(std::string_view s) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline std::string make_zip(const std::vector<ZipItem>& items, const ZipOptions& opt = {}) {
    std::string body, dir;
    for (const ZipItem& e : items) {
        std::string packed = e.method == 8 ? raw_deflate(e.data) : e.data;
        std::uint32_t c = e.crc.value_or(crc_of(e.data));
        std::uint64_t usize = e.declared_size.value_or(e.data.size());
        std::uint64_t offset = body.size();
        std::string zip64_extra;
        if (opt.zip64) {
            put_le(zip64_extra, 1, 2);
            put_le(zip64_extra, 24, 2);
            put_le(zip64_extra, usize, 8);
            put_le(zip64_extra, packed.size(), 8);
            put_le(zip64_extra, offset, 8);
        }
        auto small = [&](std::uint64_t v) { return opt.zip64 ? 0xFFFFFFFFu : v; };
        put_le(body, 0x04034b50, 4);
        put_le(body, opt.zip64 ? 45 : 20, 2);
        put_le(body, e.flags, 2);
        put_le(body, e.method, 2);
        put_le(body, 0, 4);  // time, date
        put_le(body, c, 4);
        put_le(body, small(packed.size()), 4);
        put_le(body, small(usize), 4);
        const std::string& local_name = e.local_name ? *e.local_name : e.name;
        put_le(body, local_name.size(), 2);
        put_le(body, e.local_extra.size(), 2);
        body += local_name;
        body += e.local_extra;
        body += packed;

        std::string extra = zip64_extra + e.extra;
        put_le(dir, 0x02014b50, 4);
        put_le(dir, e.made_by, 2);
        put_le(dir, opt.zip64 ? 45 : 20, 2);
        put_le(dir, e.flags, 2);
        put_le(dir, e.method, 2);
        put_le(dir, 0, 4);
        put_le(dir, c, 4);
        put_le(dir, small(packed.size()), 4);
        put_le(dir, small(usize), 4);
        put_le(dir, e.name.size(), 2);
        put_le(dir, extra.size(), 2);
        put_le(dir, 0, 2);  // comment
        put_le(dir, 0, 2);  // disk
        put_le(dir, 0, 2);  // internal attributes
        put_le(dir, 0, 4);  // external attributes
        put_le(dir, small(offset), 4);
        dir += e.name;
        dir += extra;
    }
    std::string out = opt.prefix + body + dir;
    std::uint64_t cd_offset = body.size();
    if (opt.zip64) {
        std::uint64_t z64_offset = body.size() + dir.size();
        put_le(out, 0x06064b50, 4);
        put_le(out, 44, 8);
        put_le(out, 45, 2);
        put_le(out, 45, 2);
        put_le(out, 0, 4);
        put_le(out, 0, 4);
        put_le(out, items.size(), 8);
        put_le(out, items.size(), 8);
        put_le(out, dir.size(), 8);
        put_le(out, cd_offset, 8);
        put_le(out, 0x07064b50, 4);
        put_le(out, 0, 4);
        put_le(out, z64_offset, 8);
        put_le(out, 1, 4);
    }
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 2);
    put_le(out, 0, 2);
    put_le(out, opt.zip64 ? 0xFFFF : items.size(), 2);
    put_le(out, opt.zip64 ? 0xFFFF : items.size(), 2);
    put_le(out, opt.zip64 ? 0xFFFFFFFF : dir.size(), 4);
    put_le(out, opt.zip64 ? 0xFFFFFFFF : cd_offset, 4);
    put_le(out, opt.comment.size(), 2);
    out += opt.comment;
    return out;
}

// The archive of `bytes`: a case whose archive does not open stops the test program with the
// reason, as nothing after it could be checked.
inline Archive open_bytes(std::string bytes) {
    auto a = Archive::open(memory_source(std::move(bytes)));
    if (!a) {
        std::fprintf(stderr, "open_bytes: %s\n", a.error().c_str());
        std::abort();
    }
    return std::move(*a);
}

}  // namespace kiv::zip::testing
