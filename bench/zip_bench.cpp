// The zip reader's side of bench/zip_bench.sh, which runs it against `unzip -Z1` and `zcat` on
// the same files. Subcommands:
//   make-list ZIP N         an archive of N small entries
//   make-big ZIP GZ MB      one deflated entry of MB MiB of sheet-like text, and a gzip file
//                           holding the very same deflate stream
//   list [--check] ZIP      prints every entry name, one a line (with --check, also opens each
//                           entry, checking its local header, as the archive listing does)
//   inflate ZIP             reads entry 0 to its end (size and CRC-32 checked), discards it
//   part ZIP                reads entry 0 whole into memory as a document part is read
//                           (ooxml::read_zip_entry): the gap to `inflate` is what holding
//                           the part costs
//   zlib GZ                 plain zlib inflate of the gzip file's stream, no checks: the
//                           library's own limit (Debian ships no minigzip; zcat is gzip's own
//                           decoder, not zlib's)
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ooxml/package.h"
#include "zip/zip.h"

namespace {

void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

struct Written {
    std::string name;
    std::uint32_t crc, packed, size, offset;
    std::uint16_t method;
};

void local_header(std::string& out, const Written& w) {
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, w.method);
    put32(out, 0);
    put32(out, w.crc);
    put32(out, w.packed);
    put32(out, w.size);
    put16(out, w.name.size());
    put16(out, 0);
    out += w.name;
}

void finish_zip(std::string& out, const std::vector<Written>& entries) {
    std::string dir;
    for (const Written& w : entries) {
        put32(dir, 0x02014b50);
        put16(dir, 0x031e);
        put16(dir, 20);
        put16(dir, 0);
        put16(dir, w.method);
        put32(dir, 0);
        put32(dir, w.crc);
        put32(dir, w.packed);
        put32(dir, w.size);
        put16(dir, w.name.size());
        put32(dir, 0);
        put32(dir, 0);
        put32(dir, 0x81A40000u);
        put32(dir, w.offset);
        dir += w.name;
    }
    std::uint64_t cd_offset = out.size();
    out += dir;
    bool zip64 = entries.size() > 0xFFFF;
    if (zip64) {  // the entry count no longer fits the classic end record
        std::uint64_t record = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, dir.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, zip64 ? 0xFFFF : entries.size());
    put16(out, zip64 ? 0xFFFF : entries.size());
    put32(out, static_cast<std::uint32_t>(dir.size()));
    put32(out, static_cast<std::uint32_t>(cd_offset));
    put16(out, 0);
}

bool write_file(const char* path, const std::string& bytes) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::uint32_t crc_of(std::string_view s) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

int make_list(const char* path, std::size_t n) {
    std::string out;
    std::vector<Written> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string data = "entry " + std::to_string(i) + "\n";
        Written w{"folder" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".txt",
                  crc_of(data),
                  static_cast<std::uint32_t>(data.size()),
                  static_cast<std::uint32_t>(data.size()),
                  static_cast<std::uint32_t>(out.size()),
                  0};
        local_header(out, w);
        out += data;
        entries.push_back(std::move(w));
    }
    finish_zip(out, entries);
    return write_file(path, out) ? 0 : 1;
}

int make_big(const char* zip_path, const char* gz_path, std::size_t mb) {
    const std::size_t size = mb << 20;
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string packed;
    std::string chunk;
    std::uint32_t crc = 0;
    std::size_t made = 0, row = 0;
    char buf[1 << 16];
    while (made < size) {
        chunk.clear();
        while (chunk.size() < (1 << 20)) {
            ++row;
            chunk += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
                     "\" t=\"s\"><v>" + std::to_string(row * 7919 % 100003) + "</v></c><c r=\"B" +
                     std::to_string(row) + "\"><v>" + std::to_string(row * 31 % 65537) +
                     ".5</v></c></row>\n";
        }
        if (chunk.size() > size - made) chunk.resize(size - made);
        made += chunk.size();
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()),
                                               static_cast<uInt>(chunk.size())));
        z.next_in = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_in = static_cast<uInt>(chunk.size());
        int flush = made == size ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            packed.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    }
    deflateEnd(&z);

    Written w{"xl/worksheets/sheet1.xml",       crc, static_cast<std::uint32_t>(packed.size()),
              static_cast<std::uint32_t>(size), 0,   8};
    std::string zip;
    local_header(zip, w);
    zip += packed;
    finish_zip(zip, {w});

    std::string gz = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    gz += packed;
    put32(gz, crc);
    put32(gz, static_cast<std::uint32_t>(size));
    return write_file(zip_path, zip) && write_file(gz_path, gz) ? 0 : 1;
}

int list(const char* path, bool check) {
    auto archive = kiv::zip::open_zip(path);
    if (!archive) {
        std::fprintf(stderr, "%s\n", archive.error().c_str());
        return 1;
    }
    std::string out;
    out.reserve(1 << 20);
    for (std::size_t i = 0; i < archive->size(); ++i) {
        if (check) {
            auto reader = archive->open_entry(i);
            if (!reader) {
                std::fprintf(stderr, "zip: read entry: %s\n", reader.error().c_str());
                return 1;
            }
        }
        out += archive->entry(i).name;
        out += '\n';
        if (out.size() > (1 << 20) - 70000) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int inflate_entry(const char* path) {
    auto archive = kiv::zip::open_zip(path);
    if (!archive || archive->size() == 0) {
        std::fprintf(stderr, "%s\n", archive ? "empty archive" : archive.error().c_str());
        return 1;
    }
    auto reader = archive->open_entry(0);
    if (!reader) {
        std::fprintf(stderr, "%s\n", reader.error().c_str());
        return 1;
    }
    std::vector<char> buf(256 * 1024);
    for (;;) {
        auto n = reader->read(buf);
        if (!n) {
            std::fprintf(stderr, "%s\n", n.error().c_str());
            return 1;
        }
        if (*n == 0) break;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(reader->produced()));
    return 0;
}

int read_part(const char* path) {
    auto archive = kiv::zip::open_zip(path);
    if (!archive || archive->size() == 0) return 1;
    auto part = kiv::ooxml::read_zip_entry(*archive, archive->entry(0).name, 1ull << 40);
    if (!part) {
        std::fprintf(stderr, "%s\n", part.error().c_str());
        return 1;
    }
    std::printf("%zu\n", part->size());
    return 0;
}

int zlib_inflate(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 1;
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    std::vector<char> in(64 * 1024), out(256 * 1024);
    unsigned long long total = 0;
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        std::size_t n = std::fread(in.data(), 1, in.size(), f);
        if (n == 0) break;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
        while (z.avail_in > 0 && ret != Z_STREAM_END) {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            ret = inflate(&z, Z_NO_FLUSH);
            if (ret != Z_OK && ret != Z_STREAM_END) return 1;
            total += out.size() - z.avail_out;
        }
    }
    inflateEnd(&z);
    std::fclose(f);
    std::printf("%llu\n", total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "make-list")
        return make_list(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (args.size() == 4 && args[0] == "make-big")
        return make_big(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
    if (args.size() == 2 && args[0] == "list") return list(argv[2], false);
    if (args.size() == 3 && args[0] == "list" && args[1] == "--check") return list(argv[3], true);
    if (args.size() == 2 && args[0] == "inflate") return inflate_entry(argv[2]);
    if (args.size() == 2 && args[0] == "zlib") return zlib_inflate(argv[2]);
    if (args.size() == 2 && args[0] == "part") return read_part(argv[2]);
    std::fprintf(stderr,
                 "usage: bench_zip make-list ZIP N | make-big ZIP GZ MB | list [--check] ZIP | "
                 "inflate ZIP | part ZIP | zlib GZ\n");
    return 2;
}
