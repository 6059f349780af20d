/*
 * Parses a 7z archive's header into a SevenzArchive and builds a decoding reader chain for any of
 * its folders. sevenz_read_archive checks the 32-byte start header and its CRC, then reads the
 * header block. While that block is a packed header (0x17), it is decoded through
 * sevenz_folder_decoder and parsed again, for at most four rounds, until a plain header (0x01)
 * appears. read_header walks its items: read_streams_info fills a Streams record with pack info,
 * folders and substreams, and read_files_info then maps each file onto a folder, an offset within
 * it, a size and a CRC. sevenz_folder_decoder finds a folder's packed bytes and stacks one reader
 * per coder, starting with the innermost.
 */
#include "sevenz/sevenz.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "sevenz/coders.h"
#include "util/bytes.h"
#include "util/path.h"
#include "zip/zip.h"

namespace kiv::sevenz {
namespace {

// Bound passed to count() for a coder's declared input and output stream counts.
constexpr std::uint64_t k_max_coder_streams = 16;

// Every read past the end of the header buffer reports this one error.
Error truncated() {
    return fail("7z: header is truncated");
}

// The header's own encodings (7z numbers, bit vectors, digests) over the shared byte cursor;
// running out of bytes is always "7z: header is truncated".
struct Cursor {
    util::ByteCursor in;

    explicit Cursor(std::string_view buf) : in(buf) {}

    std::size_t left() const { return in.remaining(); }
    Result<std::uint8_t> byte() {
        if (auto b = in.u8()) return *b;
        return truncated();
    }
    Result<std::string_view> bytes(std::uint64_t n) {
        if (n > left()) return truncated();
        return *in.take(static_cast<std::size_t>(n));
    }
    Result<std::uint32_t> u32() {
        if (auto v = in.u32le()) return *v;
        return truncated();
    }
    // The 7z variable-length number. Each leading 1 bit of the first byte adds one more
    // little-endian byte, and the first byte's bits below its first 0 become the top bits. For
    // example, 0x81 0x23 reads one extra byte, so value is 0x23; then high is 0x81 & 0x3F = 0x01,
    // shifted by 8, which gives 0x123. A first byte of 0xFF reads eight full bytes and contributes
    // no high bits.
    Result<std::uint64_t> number() {
        auto first = byte();
        if (!first) return fail(std::move(first.error()));
        std::uint8_t mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((*first & mask) == 0) {
                std::uint64_t high = *first & (mask - 1u);
                return value + (high << (8 * i));
            }
            auto b = byte();
            if (!b) return fail(std::move(b.error()));
            value |= std::uint64_t(*b) << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    // A count that must be plausible for the bytes left.
    Result<std::uint64_t> count(std::string_view label, std::uint64_t bound = k_max_count) {
        auto n = number();
        if (!n) return n;
        // The second test rejects counts whose bit vectors could not fit in the bytes left (eight
        // items per byte, plus 8 of slack), before anything sized by the count is allocated.
        if (*n > bound || *n > 8 * std::uint64_t(left()) + 8)
            return fail(fmt::format("7z: {} {} is not plausible", *n, label));
        return n;
    }
    Result<std::vector<bool>> bits(std::uint64_t n) {
        // The check needs (n + 7) / 8 bytes, so each dereferenced in.u8() below has a byte to
        // read. Bits run from the most significant down: item 0 is bit 0x80 of the first byte.
        if ((n + 7) / 8 > left()) return truncated();
        std::vector<bool> v(static_cast<std::size_t>(n));
        std::uint8_t cur = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i % 8 == 0) cur = *in.u8();
            v[i] = (cur & (0x80 >> (i % 8))) != 0;
        }
        return v;
    }
    // A byte that, when not 0, marks all n items; else a bit vector.
    Result<std::vector<bool>> defined(std::uint64_t n) {
        auto all = byte();
        if (!all) return fail(std::move(all.error()));
        if (*all != 0) {
            // With the all-set byte there is no bit vector to bound n by the bytes left, so
            // k_max_count caps the vector instead, and a larger n is reported as truncation.
            if (n > k_max_count) return truncated();
            return std::vector<bool>(static_cast<std::size_t>(n), true);
        }
        return bits(n);
    }
    Result<std::vector<std::optional<std::uint32_t>>> digests(std::uint64_t n) {
        auto def = defined(n);
        if (!def) return fail(std::move(def.error()));
        std::size_t count = static_cast<std::size_t>(std::count(def->begin(), def->end(), true));
        // Checking for 4 bytes per defined digest in advance lets the loop dereference u32()
        // without testing it.
        if (std::uint64_t(count) * 4 > left()) return truncated();
        std::vector<std::optional<std::uint32_t>> out(def->size());
        for (std::size_t i = 0; i < out.size(); ++i)
            if ((*def)[i]) out[i] = *u32();
        return out;
    }
};

// Evaluates a Result, returns its error on failure, and otherwise moves the value into var. The
// temporary is named var##_r, so each name can be bound only once per scope.
#define TRY(var, expr)                                     \
    auto var##_r = (expr);                                 \
    if (!var##_r) return fail(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

// Like TRY, but discards the value. The do-while makes the macro a single statement.
#define CHECK(expr)                                              \
    do {                                                         \
        auto check_r_ = (expr);                                  \
        if (!check_r_) return fail(std::move(check_r_.error())); \
    } while (0)

std::string hex_byte(std::uint8_t b) {
    return fmt::format("0x{:02x}", b);
}

Result<void> expect(Cursor& c, std::uint8_t want) {
    TRY(b, c.byte());
    if (b != want)
        return fail(
            fmt::format("7z: expected header item {}, found {}", hex_byte(want), hex_byte(b)));
    return {};
}

// Reads one folder. Each coder's flags byte holds the method id length in its low nibble. Bit 0x10
// means explicit input and output counts follow; otherwise the Coder's own counts stand. Bit 0x20
// means properties follow. The coders are followed by total_out - 1 bind pairs, each joining a
// coder input to a coder output, and then the packed-stream inputs.
Result<SevenzFolder> read_folder(Cursor& c) {
    SevenzFolder f;
    TRY(ncoders, c.number());
    if (ncoders < 1 || ncoders > 16) return fail(fmt::format("7z: folder with {} coders", ncoders));
    std::uint64_t total_in = 0, total_out = 0;
    for (std::uint64_t i = 0; i < ncoders; ++i) {
        TRY(flags, c.byte());
        if (flags & 0x80) return fail("7z: alternative coder methods are not supported");
        Coder coder;
        TRY(id, c.bytes(flags & 0x0F));
        coder.method = std::string(id);
        if (flags & 0x10) {
            TRY(ins, c.count("coder inputs", k_max_coder_streams));
            TRY(outs, c.count("coder outputs", k_max_coder_streams));
            coder.inputs = ins;
            coder.outputs = outs;
        }
        if (flags & 0x20) {
            TRY(len, c.number());
            TRY(props, c.bytes(len));
            coder.props = std::string(props);
        }
        total_in += coder.inputs;
        total_out += coder.outputs;
        f.coders.push_back(std::move(coder));
    }
    if (total_out == 0) return fail("7z: folder without outputs");
    // An input or output may appear in at most one bind pair. These vectors mark the ones already
    // used, catching duplicates, and the index tests keep each lookup in range.
    std::vector<bool> in_used(total_in), out_used(total_out);
    for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
        TRY(in, c.number());
        TRY(out, c.number());
        if (in >= total_in || out >= total_out || in_used[in] || out_used[out])
            return fail("7z: bad coder binding");
        in_used[in] = out_used[out] = true;
        f.bind_pairs.emplace_back(in, out);
    }
    // Inputs not bound to an output are packed streams, so at least one must remain. For example,
    // two coders with one input and one output each have one bind pair, leaving 2 - 1 = 1 packed
    // stream.
    if (total_in < f.bind_pairs.size() + 1) return fail("7z: bad coder streams");
    std::uint64_t npacked = total_in - f.bind_pairs.size();
    // A lone packed stream is not stored in the header: it is the one input left unbound. When
    // there are several, their input indexes are listed explicitly.
    if (npacked == 1) {
        auto it = std::find(in_used.begin(), in_used.end(), false);
        if (it == in_used.end()) return fail("7z: no packed stream");
        f.packed_streams.push_back(static_cast<std::uint64_t>(it - in_used.begin()));
    } else {
        for (std::uint64_t i = 0; i < npacked; ++i) {
            TRY(idx, c.number());
            f.packed_streams.push_back(idx);
        }
    }
    return f;
}

// Everything read_streams_info gathers. pack_pos counts from the end of the 32-byte start header,
// and pack_sizes holds one size per packed stream in order. stream_sizes and stream_crcs hold one
// entry per file stream, flattened across folders in folder order.
struct Streams {
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<SevenzFolder> folders;
    std::vector<std::uint64_t> files_per_folder;
    std::vector<std::uint64_t> stream_sizes;
    std::vector<std::optional<std::uint32_t>> stream_crcs;
};

// Pack sizes (0x09) fill a vector whose length comes from the count. Pack digests (0x0A) are
// parsed only to move past them.
Result<void> read_pack_info(Cursor& c, Streams& s) {
    TRY(pos, c.number());
    s.pack_pos = pos;
    TRY(n, c.count("packed streams"));
    s.pack_sizes.assign(static_cast<std::size_t>(n), 0);
    for (;;) {
        TRY(id, c.byte());
        if (id == 0) return {};
        if (id == 0x09) {
            for (auto& size : s.pack_sizes) {
                TRY(v, c.number());
                size = v;
            }
        } else if (id == 0x0A) {
            CHECK(c.digests(n));
        } else {
            return fail(fmt::format("7z: unexpected pack info item {}", hex_byte(id)));
        }
    }
}

// Expects folders (0x0B), then one unpack size per coder output (0x0C), then optional folder CRCs
// (0x0A), until a 0 byte ends the item.
Result<void> read_unpack_info(Cursor& c, Streams& s) {
    CHECK(expect(c, 0x0B));
    TRY(n, c.count("folders"));
    TRY(external, c.byte());
    if (external != 0) return fail("7z: external folder data is not supported");
    s.folders.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
        TRY(f, read_folder(c));
        s.folders.push_back(std::move(f));
    }
    CHECK(expect(c, 0x0C));
    // Unpack sizes are listed per output in coder order, so each folder gets as many sizes as its
    // coders have outputs.
    for (auto& f : s.folders) {
        std::uint64_t outs = 0;
        for (const auto& coder : f.coders) outs += coder.outputs;
        f.unpack_sizes.resize(static_cast<std::size_t>(outs));
        for (auto& size : f.unpack_sizes) {
            TRY(v, c.number());
            size = v;
        }
    }
    for (;;) {
        TRY(id, c.byte());
        if (id == 0) return {};
        if (id == 0x0A) {
            TRY(d, c.digests(s.folders.size()));
            // digests(n) returns a vector of exactly n entries, so d lines up with s.folders.
            for (std::size_t i = 0; i < d.size(); ++i) s.folders[i].crc = d[i];
        } else {
            return fail(fmt::format("7z: unexpected unpack info item {}", hex_byte(id)));
        }
    }
}

// Splits each folder's output into file streams. Per-folder file counts (0x0D) are optional and
// default to 1. Sizes (0x09) are given for all but the last stream of each folder, and that last
// stream takes whatever remains of sevenz_folder_size. Optional digests (0x0A) follow. For
// example, a 100-byte folder with 3 files and sizes 30 and 50 gives streams of 30, 50 and 20.
Result<void> read_substreams(Cursor& c, Streams& s) {
    std::size_t nf = s.folders.size();
    s.files_per_folder.assign(nf, 1);
    TRY(type, c.byte());
    if (type == 0x0D) {
        std::uint64_t total = 0;
        for (auto& n : s.files_per_folder) {
            TRY(v, c.count("files in a folder"));
            n = v;
            total += v;
            if (total > k_max_count) return fail("7z: too many files");
        }
        TRY(next, c.byte());
        type = next;
    }
    s.stream_sizes.clear();
    bool has_sizes = type == 0x09;
    for (std::size_t f = 0; f < nf; ++f) {
        std::uint64_t n = s.files_per_folder[f];
        // A folder with zero files adds no stream sizes and no CRCs.
        if (n == 0) continue;
        std::uint64_t sum = 0;
        if (has_sizes) {
            for (std::uint64_t i = 0; i + 1 < n; ++i) {
                TRY(v, c.number());
                // If sum + v is less than sum, the running total has wrapped around.
                if (sum + v < sum) return fail("7z: sizes overflow");
                sum += v;
                s.stream_sizes.push_back(v);
            }
        } else if (n > 1) {
            return fail("7z: folder sizes missing");
        }
        std::uint64_t total = sevenz_folder_size(s.folders[f]);
        if (sum > total) return fail("7z: file sizes exceed their folder");
        s.stream_sizes.push_back(total - sum);
    }
    if (has_sizes) {
        TRY(next, c.byte());
        type = next;
    }
    // Streams that need a digest of their own: all but the lone stream of a folder with a CRC.
    std::uint64_t need = 0;
    for (std::size_t f = 0; f < nf; ++f) {
        std::uint64_t n = s.files_per_folder[f];
        if (!(n == 1 && s.folders[f].crc)) need += n;
    }
    std::vector<std::optional<std::uint32_t>> digests;
    // If digests appear more than once, only the last set is kept.
    while (type == 0x0A) {
        TRY(d, c.digests(need));
        digests = std::move(d);
        TRY(next, c.byte());
        type = next;
    }
    if (type != 0) return fail(fmt::format("7z: unexpected substreams item {}", hex_byte(type)));
    s.stream_crcs.clear();
    std::size_t k = 0;
    for (std::size_t f = 0; f < nf; ++f) {
        std::uint64_t n = s.files_per_folder[f];
        if (n == 1 && s.folders[f].crc) {
            s.stream_crcs.push_back(s.folders[f].crc);
            continue;
        }
        // k indexes the digest list across folders. Streams past the end of that list get no CRC.
        for (std::uint64_t i = 0; i < n; ++i, ++k)
            s.stream_crcs.push_back(k < digests.size() ? digests[k] : std::nullopt);
    }
    return {};
}

Result<Streams> read_streams_info(Cursor& c) {
    Streams s;
    bool substreams = false;
    for (;;) {
        TRY(id, c.byte());
        if (id == 0) break;
        if (id == 0x06) {
            CHECK(read_pack_info(c, s));
        } else if (id == 0x07) {
            CHECK(read_unpack_info(c, s));
        } else if (id == 0x08) {
            CHECK(read_substreams(c, s));
            substreams = true;
        } else {
            return fail(fmt::format("7z: unexpected streams item {}", hex_byte(id)));
        }
    }
    // Without a substreams item, each folder is one stream of its full size and carries the
    // folder's CRC.
    if (!substreams) {
        s.files_per_folder.assign(s.folders.size(), 1);
        s.stream_sizes.clear();
        s.stream_crcs.clear();
        for (const auto& f : s.folders) {
            s.stream_sizes.push_back(sevenz_folder_size(f));
            s.stream_crcs.push_back(f.crc);
        }
    }
    return s;
}

using util::append_utf8;

// UTF-16LE names, each ended by a 0 unit; unpaired surrogates become U+FFFD.
std::vector<std::string> decode_names(std::string_view data, std::size_t count) {
    std::vector<std::string> names;
    std::string cur;
    std::size_t units = data.size() / 2;
    auto unit = [&](std::size_t i) { return util::load_le16(data.data() + 2 * i); };
    // Stops once count names are collected. units = size / 2 drops a trailing odd byte.
    for (std::size_t i = 0; i < units && names.size() < count; ++i) {
        std::uint16_t u = unit(i);
        if (u == 0) {
            names.push_back(std::move(cur));
            cur.clear();
        } else if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 &&
                   unit(i + 1) < 0xE000) {
            // A high surrogate followed by a low one combines into one code point. For example,
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(cur,
                        0x10000 + ((std::uint32_t(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            append_utf8(cur, 0xFFFD);
        } else {
            append_utf8(cur, u);
        }
    }
    // A last name without its 0 unit is still kept. An empty tail adds nothing, so fewer than
    // count names can come back, and the missing files keep empty names.
    if (!cur.empty() && names.size() < count) names.push_back(std::move(cur));
    return names;
}

// Reads per-file properties: empty-stream bits over all files (0x0E), empty-file bits over only
// the empty-stream files (0x0F), names (0x11) and attributes (0x15). It then gives each file that
// has a stream the next stream in folder order.
Result<std::vector<SevenzFile>> read_files_info(Cursor& c, const Streams& s) {
    TRY(n, c.count("files"));
    std::vector<bool> empty_stream, empty_file;
    std::vector<std::string> names;
    std::vector<std::optional<std::uint32_t>> attrs;
    for (;;) {
        TRY(id, c.byte());
        if (id == 0) break;
        TRY(size, c.number());
        TRY(data, c.bytes(size));
        // Each property is parsed from its own cursor over exactly its declared bytes. Ids not
        // handled here are skipped whole, and a short property cannot read into the next one.
        Cursor p(data);
        if (id == 0x0E) {
            TRY(v, p.bits(n));
            empty_stream = std::move(v);
        } else if (id == 0x0F) {
            // 0x0F has one bit per empty-stream file, so it relies on 0x0E having come first.
            // Otherwise marked is 0 and no bits are read.
            std::uint64_t marked = std::count(empty_stream.begin(), empty_stream.end(), true);
            TRY(v, p.bits(marked));
            empty_file = std::move(v);
        } else if (id == 0x11) {
            TRY(external, p.byte());
            if (external != 0) return fail("7z: external names are not supported");
            // data.substr(1) skips the external byte already read through p.
            names = decode_names(data.substr(1), static_cast<std::size_t>(n));
        } else if (id == 0x15) {
            TRY(def, p.defined(n));
            TRY(external, p.byte());
            if (external != 0) return fail("7z: external attributes are not supported");
            attrs.assign(static_cast<std::size_t>(n), std::nullopt);
            for (std::size_t i = 0; i < def.size(); ++i)
                if (def[i]) {
                    TRY(a, p.u32());
                    attrs[i] = a;
                }
        }
    }
    std::vector<SevenzFile> files(static_cast<std::size_t>(n));
    std::size_t empty_index = 0;
    std::size_t folder = 0, in_folder = 0, stream = 0;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SevenzFile& f = files[i];
        if (i < names.size()) f.name = std::move(names[i]);
        bool is_empty = i < empty_stream.size() && empty_stream[i];
        f.has_stream = !is_empty;
        // An empty-stream entry is a directory unless 0x0F marks it as an empty file, and the 0x10
        // attribute bit makes it a directory even then. empty_index advances only on empty
        // entries, matching how 0x0F is laid out.
        if (is_empty) {
            bool marked_file = empty_index < empty_file.size() && empty_file[empty_index];
            ++empty_index;
            bool dir_attr = i < attrs.size() && attrs[i] && (*attrs[i] & 0x10);
            f.is_dir = !marked_file || dir_attr;
            continue;
        }
        // Moves past folders whose files are all assigned, including folders with none, and
        // restarts the offset at the start of each new folder.
        while (folder < s.files_per_folder.size() && in_folder >= s.files_per_folder[folder]) {
            ++folder;
            in_folder = 0;
            offset = 0;
        }
        if (folder >= s.files_per_folder.size() || stream >= s.stream_sizes.size())
            return fail("7z: more files than streams");
        f.folder = folder;
        f.offset = offset;
        f.size = s.stream_sizes[stream];
        f.crc = stream < s.stream_crcs.size() ? s.stream_crcs[stream] : std::nullopt;
        // The running offset saturates at ~0 instead of wrapping.
        offset = offset + f.size < offset ? ~0ull : offset + f.size;
        ++in_folder;
        ++stream;
    }
    return files;
}

// Main header items: archive properties (0x02) are skipped by their sizes; additional streams
// (0x03) are parsed and dropped; main streams (0x04) are stored; files (0x05) are mapped onto the
// stored streams. Files see stream data only if 0x04 came before them.
Result<SevenzArchive> read_header(Cursor& c) {
    SevenzArchive a;
    for (;;) {
        TRY(id, c.byte());
        if (id == 0) break;
        if (id == 0x02) {
            for (;;) {
                TRY(pid, c.byte());
                if (pid == 0) break;
                TRY(size, c.number());
                CHECK(c.bytes(size));
            }
        } else if (id == 0x03) {
            CHECK(read_streams_info(c));
        } else if (id == 0x04) {
            TRY(s, read_streams_info(c));
            a.pack_pos = s.pack_pos;
            a.pack_sizes = std::move(s.pack_sizes);
            a.folders = std::move(s.folders);
            a.files_per_folder = std::move(s.files_per_folder);
            a.stream_sizes = std::move(s.stream_sizes);
            a.stream_crcs = std::move(s.stream_crcs);
        } else if (id == 0x05) {
            // Only the fields the mapping reads are copied into a fresh Streams.
            Streams s;
            s.files_per_folder = a.files_per_folder;
            s.stream_sizes = a.stream_sizes;
            s.stream_crcs = a.stream_crcs;
            TRY(files, read_files_info(c, s));
            a.files = std::move(files);
        } else {
            return fail(fmt::format("7z: unexpected header item {}", hex_byte(id)));
        }
    }
    return a;
}

// Reads a whole (small) reader into memory, at most `limit` bytes.
Result<std::string> read_all(Reader& r, std::uint64_t expected) {
    // Exactly expected bytes are required: fewer are reported as "data ends early", and nothing
    // past expected is read.
    std::string out(static_cast<std::size_t>(expected), '\0');
    auto n = read_full(r, out);
    if (!n) return fail(std::move(n.error()));
    if (*n < expected) return fail("data ends early");
    return out;
}

}  // namespace

// Returns the unpack size of the first output that no bind pair consumes, which is the folder's
// final output. If every output is bound, or there are none, it returns 0.
std::uint64_t sevenz_folder_size(const SevenzFolder& folder) {
    for (std::size_t i = 0; i < folder.unpack_sizes.size(); ++i) {
        bool bound = std::any_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                 [&](const auto& p) { return p.second == i; });
        if (!bound) return folder.unpack_sizes[i];
    }
    return 0;
}

// The dictionary never needs to be larger than the data it decodes, so the smaller of the unpack
// size and the declared size is used. That value is raised to at least 4096 and refused above
// k_max_dictionary. For example, a 1 MiB declared dictionary for 10000 bytes gives 10000; for 100
// bytes it gives 4096.
Result<std::uint32_t> lzma_dictionary_size(std::uint64_t unpack_size, std::uint64_t declared) {
    std::uint64_t d = std::min(unpack_size, declared);
    if (d > k_max_dictionary)
        return fail(fmt::format("7z: LZMA dictionary of {} MB is over the {} MB limit",
                                std::max<std::uint64_t>(d, 4096) / 1048576,
                                k_max_dictionary / 1048576));
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(d, 4096));
}

std::string sevenz_method_name(std::string_view id) {
    // Methods other tools write that this reader does not decode, named so that the refusal
    // says what the archive needs (the branch filters have an old and a one-byte id each).
    static constexpr std::pair<std::string_view, std::string_view> k_names[] = {
        {std::string_view("\x03\x04\x01", 3), "PPMd"},
        {std::string_view("\x04\x01\x09", 3), "Deflate64"},
        {std::string_view("\x04\x02\x02", 3), "BZip2"},
        {std::string_view("\x03\x03\x01\x1b", 4), "BCJ2"},
        {std::string_view("\x04\xf7\x11\x01", 4), "zstd"},
        {std::string_view("\x04\xf7\x11\x02", 4), "Brotli"},
        {std::string_view("\x04\xf7\x11\x04", 4), "LZ4"},
        {std::string_view("\x04\xf7\x11\x05", 4), "LZ5"},
        {std::string_view("\x04\xf7\x11\x06", 4), "Lizard"},
        {std::string_view("\x03\x03\x05\x01", 4), "ARM"},
        {std::string_view("\x07", 1), "ARM"},
        {std::string_view("\x03\x03\x07\x01", 4), "ARMT"},
        {std::string_view("\x08", 1), "ARMT"},
        {std::string_view("\x03\x03\x02\x05", 4), "PPC"},
        {std::string_view("\x05", 1), "PPC"},
        {std::string_view("\x03\x03\x08\x05", 4), "SPARC"},
        {std::string_view("\x09", 1), "SPARC"},
        {std::string_view("\x03\x03\x04\x01", 4), "IA64"},
        {std::string_view("\x06", 1), "IA64"},
        {std::string_view("\x0b", 1), "RISCV"},
    };
    for (const auto& [bytes, name] : k_names)
        if (id == bytes) return std::string(name);
    // An id not in the table is shown as the lowercase hex of its bytes.
    std::string out;
    for (char c : id) out += fmt::format("{:02x}", static_cast<std::uint8_t>(c));
    return out;
}

// Gives each file with an empty name a name built from the archive's base name minus its last
// extension. Any inner extension stays after a numbered suffix, and names already taken are
// skipped. For example, "dir/data.tar.7z" yields "data.tar", then "data_1.tar", "data_2.tar" and
// so on for further unnamed files.
void name_unnamed_files(SevenzArchive& archive, std::string_view archive_name) {
    if (std::none_of(archive.files.begin(), archive.files.end(),
                     [](const SevenzFile& f) { return f.name.empty(); }))
        return;
    // When there is no slash, rfind returns npos and npos + 1 wraps to 0, so the whole name is
    // used.
    std::string_view base = archive_name.substr(archive_name.rfind('/') + 1);
    if (std::size_t dot = base.rfind('.'); dot != std::string_view::npos && dot > 0)
        base = base.substr(0, dot);
    std::string stem(base.empty() ? std::string_view("[Content]") : base), ext;
    if (std::size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) {
        ext = stem.substr(dot);
        stem.resize(dot);
    }
    std::unordered_set<std::string> taken;
    for (const SevenzFile& f : archive.files)
        if (!f.name.empty()) taken.insert(f.name);
    // The suffix only grows, so many unnamed files cost one pass.
    std::uint64_t suffix = 0;
    for (SevenzFile& f : archive.files) {
        if (!f.name.empty()) continue;
        std::string name = stem + ext;
        while (taken.contains(name)) name = fmt::format("{}_{}{}", stem, ++suffix, ext);
        taken.insert(name);
        f.name = std::move(name);
    }
}

Result<std::unique_ptr<Reader>> sevenz_folder_decoder(std::shared_ptr<const zip::Source> source,
                                                      const SevenzArchive& a, std::uint64_t index) {
    if (index >= a.folders.size()) return fail("7z: no such folder");
    const SevenzFolder& f = a.folders[index];
    // Only simple chains are decoded: every coder must have exactly one input and one output.
    for (const auto& coder : f.coders)
        if (coder.inputs != 1 || coder.outputs != 1)
            return fail(fmt::format("7z: compression method {} is not supported",
                                    sevenz_method_name(coder.method)));
    // AES is refused even where another method would be accepted, so that the error names
    // encryption.
    static const std::string k_aes("\x06\xf1\x07\x01", 4);
    for (const auto& coder : f.coders)
        if (coder.method == k_aes)
            return fail("7z: entry is encrypted (AES); passwords are not supported");

    std::uint64_t packed_index = 0;
    // Packed streams are numbered across folders in order, so this folder's first one comes after
    // all earlier folders' packed streams.
    for (std::uint64_t i = 0; i < index; ++i) packed_index += a.folders[i].packed_streams.size();
    // Pack data starts after the 32-byte start header; this test keeps 32 + pack_pos from
    // wrapping.
    if (a.pack_pos >= ~0ull - 32) return fail("7z: bad pack position");
    if (packed_index >= a.pack_sizes.size()) return fail("7z: missing pack sizes");
    std::uint64_t offset = 32 + a.pack_pos;
    for (std::uint64_t i = 0; i < packed_index; ++i) {
        if (offset + a.pack_sizes[i] < offset) return fail("7z: bad pack position");
        offset += a.pack_sizes[i];
    }
    auto src = std::make_unique<SourceReader>(source);
    src->seek(offset);
    std::unique_ptr<Reader> reader =
        std::make_unique<LimitedReader>(std::move(src), a.pack_sizes[packed_index]);

    // The main output, then the chain of coders that feeds it (each coder has one input and one
    // output here, so coder i owns input i and output i).
    std::optional<std::uint64_t> main;
    // With one output per coder, output o belongs to coder o, and the first output no bind pair
    // consumes is the folder's final one.
    for (std::uint64_t o = 0; o < f.coders.size(); ++o) {
        bool bound = std::any_of(f.bind_pairs.begin(), f.bind_pairs.end(),
                                 [&](const auto& p) { return p.second == o; });
        if (!bound) {
            main = o;
            break;
        }
    }
    if (!main) return fail("7z: folder has no output");
    // Follows bind pairs from each coder's input to the coder whose output feeds it, so the chain
    // lists coders from the outermost inward. A chain as long as the coder count that still finds
    // a pair means the pairs form a loop.
    std::vector<std::uint64_t> chain{*main};
    for (;;) {
        std::uint64_t in = chain.back();
        auto it = std::find_if(f.bind_pairs.begin(), f.bind_pairs.end(),
                               [&](const auto& p) { return p.first == in; });
        if (it == f.bind_pairs.end()) break;
        if (chain.size() >= f.coders.size()) return fail("7z: coder loop");
        chain.push_back(it->second);
    }
    // Readers are stacked from the innermost coder, which reads the packed bytes, outward, so each
    // new reader wraps the previous one.
    for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
        if (*c >= f.unpack_sizes.size() || *c >= f.coders.size()) return fail("7z: bad coder");
        const Coder& coder = f.coders[*c];
        std::uint64_t unpack = f.unpack_sizes[*c];
        const std::string& m = coder.method;
        const std::string& p = coder.props;
        if (m.empty() || m == std::string_view("\x00", 1)) {
            // copy (an id of no bytes is read as copy too, as 7-Zip does)
        } else if (m == "\x03") {
            if (p.empty()) return fail("7z: bad delta properties");
            // The delta property byte stores distance minus 1, giving distances of 1 to 256.
            reader = delta_reader(std::move(reader), std::uint8_t(p[0]) + 1u);
        } else if (m == "\x0a") {
            reader = branch_reader(std::move(reader), Branch::arm64);
        } else if (m == "\x21") {
            if (p.empty()) return fail("7z: bad LZMA2 properties");
            std::uint8_t b = static_cast<std::uint8_t>(p[0]);
            if (b > 40) return fail("7z: bad LZMA2 dictionary size");
            // LZMA2 dictionary byte: 2 or 3 (by the low bit) shifted left by b/2 + 11. For
            // example, b = 0 gives 4096, b = 1 gives 6144 and b = 18 gives 2 << 20; b = 40 means
            // 0xFFFFFFFF.
            std::uint64_t declared =
                b == 40 ? 0xFFFFFFFFull : (std::uint64_t(2 | (b & 1)) << (b / 2 + 11));
            TRY(dict, lzma_dictionary_size(unpack, declared));
            auto s = LzmaStream::lzma2(dict);
            if (!s) return fail("7z: LZMA2: " + s.error());
            reader = lzma_reader(std::move(reader), std::move(*s));
        } else if (m == std::string_view("\x03\x01\x01", 3)) {
            if (p.size() < 5) return fail("7z: bad LZMA properties");
            // LZMA properties are the lc/lp/pb byte followed by a little-endian 32-bit dictionary
            // size.
            TRY(dict, lzma_dictionary_size(unpack, util::load_le32(p.data() + 1)));
            auto s = LzmaStream::lzma1(static_cast<std::uint8_t>(p[0]), dict, unpack);
            if (!s) return fail("7z: LZMA: " + s.error());
            reader = lzma_reader(std::move(reader), std::move(*s));
        } else if (m == std::string_view("\x04\x01\x08", 3)) {
            reader = inflate_reader(std::move(reader));
        } else if (m == std::string_view("\x03\x03\x01\x03", 4)) {
            reader = branch_reader(std::move(reader), Branch::x86);
        } else {
            return fail(
                fmt::format("7z: compression method {} is not supported", sevenz_method_name(m)));
        }
    }
    // The outer limit stops the chain at the folder's final unpack size.
    return std::unique_ptr<Reader>(
        std::make_unique<LimitedReader>(std::move(reader), sevenz_folder_size(f)));
}

Result<SevenzArchive> sevenz_read_archive(std::shared_ptr<const zip::Source> source) {
    // Start header: signature at 0, CRC at 8 covering bytes 12 to 31, header offset at 12, size at
    // 20 and CRC at 28. The buffer starts zeroed, so a file shorter than the signature fails the
    // comparison.
    char sig[32] = {};
    auto got = source->read_at(0, sig);
    if (!got) return fail("7z: read signature: " + got.error());
    if (std::memcmp(sig, "7z\xbc\xaf\x27\x1c", 6) != 0) return fail("7z: not a 7z archive");
    if (zip::crc32_of(std::string_view(sig + 12, 20)) != util::load_le32(sig + 8))
        return fail("7z: start header CRC mismatch (corrupt or truncated)");
    std::uint64_t offset = util::load_le64(sig + 12);
    std::uint64_t size = util::load_le64(sig + 20);
    std::uint32_t crc = util::load_le32(sig + 28);
    // A header size of 0 gives an archive with no entries.
    if (size == 0) return SevenzArchive{};
    if (size > k_max_header)
        return fail(
            fmt::format("7z: {}-byte header is over the {} byte limit", size, k_max_header));
    // This bound keeps 32 + offset, and the + 1 uses after it, from wrapping.
    if (offset > ~0ull - 33) return fail("7z: bad header offset");
    // Refuse a header past the end before allocating room for it.
    std::uint64_t total = source->size();
    if (32 + offset > total || total - (32 + offset) < size) return truncated();
    std::string header(static_cast<std::size_t>(size), '\0');
    auto n = source->read_at(32 + offset, header);
    if (!n) return fail("7z: read header: " + n.error());
    if (*n < size) return truncated();
    if (zip::crc32_of(header) != crc) return fail("7z: header CRC mismatch (corrupt or truncated)");

    // Each round unwraps one packed header; the limit of four rounds bounds nesting.
    for (int round = 0; round < 4; ++round) {
        Cursor c(header);
        TRY(kind, c.byte());
        if (kind == 0x01) return read_header(c);
        if (kind != 0x17) return fail(fmt::format("7z: unknown header type {}", hex_byte(kind)));
        TRY(s, read_streams_info(c));
        if (s.folders.empty()) return fail("7z: empty packed header");
        // The decoded size is checked against k_max_header before read_all allocates it.
        std::uint64_t out_size = sevenz_folder_size(s.folders[0]);
        if (out_size > k_max_header)
            return fail(fmt::format("7z: {}-byte header is over the {} byte limit", out_size,
                                    k_max_header));
        // A temporary archive holding only these streams lets sevenz_folder_decoder locate and
        // decode folder 0.
        SevenzArchive tmp;
        tmp.pack_pos = s.pack_pos;
        tmp.pack_sizes = s.pack_sizes;
        tmp.folders = s.folders;
        auto dec = sevenz_folder_decoder(source, tmp, 0);
        if (!dec) {
            // The encryption error is reworded to say that the whole file list, not a single
            // entry, is encrypted.
            if (dec.error().find("encrypted") != std::string::npos)
                return fail("7z: the file list is encrypted; passwords are not supported");
            return fail(std::move(dec.error()));
        }
        auto out = read_all(**dec, out_size);
        if (!out) return fail("7z: decode header: " + out.error());
        if (s.folders[0].crc && zip::crc32_of(*out) != *s.folders[0].crc)
            return fail("7z: packed header CRC mismatch");
        header = std::move(*out);
    }
    return fail("7z: header nested too deep");
}

}  // namespace kiv::sevenz
