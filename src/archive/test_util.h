// Builders of small archives for the tests (tar headers, stored zips, gzip members) and a
// temporary folder. Test-only; included by the *_test.cpp files.
#pragma once

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::archive::testing {

// Joins the build's KIV_SOURCE_DIR with tests/fixtures/archive, so fixtures are found whatever the
// working directory.
inline std::string fixture(std::string_view name) {
    return std::string(KIV_SOURCE_DIR) + "/tests/fixtures/archive/" + std::string(name);
}

// Reads the file as raw bytes; a file that cannot be opened gives an empty string rather than an
// error.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using util::TempDir;

struct TarHeader {
    std::string name = {};
    std::string size_field = {};  // the 12 raw bytes; empty: octal of `size`
    std::uint64_t size = 0;
    char type = '0';
    // Two literals keep the NUL apart from "00": written as one, the escape would swallow the
    // following zeros as octal digits.
    std::string magic = std::string(
        "ustar\0"
        "00",
        8);
    std::string prefix = {};
    bool signed_sum = false;
    std::string link = {};  // the link name field
};

// Writes each field at its ustar offset (name 0, size 124, checksum 148, typeflag 156, link 157,
// magic 257, prefix 345), cutting longer values to the field's width.
inline std::string tar_header(const TarHeader& h) {
    std::string b(512, '\0');
    std::memcpy(b.data(), h.name.data(), std::min<std::size_t>(h.name.size(), 100));
    std::memcpy(b.data() + 100, "0000644", 7);
    // For example, size 5 gives "00000000005"; the twelfth byte stays NUL from the zero fill.
    std::string size = h.size_field.empty() ? fmt::format("{:011o}", h.size) : h.size_field;
    std::memcpy(b.data() + 124, size.data(), std::min<std::size_t>(size.size(), 12));
    b[156] = h.type;
    std::memcpy(b.data() + 157, h.link.data(), std::min<std::size_t>(h.link.size(), 100));
    std::memcpy(b.data() + 257, h.magic.data(), std::min<std::size_t>(h.magic.size(), 8));
    std::memcpy(b.data() + 345, h.prefix.data(), std::min<std::size_t>(h.prefix.size(), 155));
    // The checksum is summed with its own field counted as eight spaces.
    std::memset(b.data() + 148, ' ', 8);
    std::int64_t sum = 0;
    for (char c : b)
        sum += h.signed_sum ? static_cast<signed char>(c) : static_cast<std::uint8_t>(c);
    // The mask keeps six octal digits, so a negative signed sum wraps into range.
    std::string chk = fmt::format("{:06o}", static_cast<std::uint64_t>(sum) & 0777777);
    std::memcpy(b.data() + 148, chk.data(), 6);
    b[154] = '\0';
    return b;
}

inline std::string pad512(std::string data) {
    // Rounds up to whole blocks: 5 bytes become 512, while 0 and 512 stay as they are.
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// Gives one member only; no end-of-archive zero blocks are added.
inline std::string tar_member(std::string name, std::string data, char type = '0') {
    TarHeader h;
    h.name = std::move(name);
    h.size = data.size();
    h.type = type;
    return tar_header(h) + pad512(std::move(data));
}

using zip::testing::crc_of;

// A zip of stored entries.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<zip::testing::ZipItem> items;
    for (const auto& [name, data] : entries)
        items.push_back({.name = name, .data = data, .method = 0});
    return zip::testing::make_zip(items);
}

// One gzip member of `data`, with FNAME when given.
inline std::string gzip_bytes(std::string_view data, std::optional<std::string> fname = {}) {
    z_stream z{};
    // Window bits of 16 + 15 ask zlib for a gzip wrapper instead of a zlib one.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    gz_header head{};
    std::string name = fname.value_or("");
    if (fname) head.name = reinterpret_cast<Bytef*>(name.data());
    deflateSetHeader(&z, &head);
    // The slack beyond deflateBound leaves room for the gzip header and FNAME, so the single
    // Z_FINISH call completes.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64 + name.size(), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace kiv::archive::testing
