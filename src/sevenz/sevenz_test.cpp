/*
 * Checks the 7z reader against real encoders and against archives built byte by byte. The filter
 * tests encode data with liblzma (raw_encode). They decode it through lzma_reader and the branch
 * or delta reader, fed in small pieces by StringReader, and read it all back with drain. The
 * header tests assemble archives from put_le, crc, make_7z, utf16_names, streams and encoded, then
 * read them from memory with parse. Some tests check that the decoded files, offsets and flags
 * come out right; others check the exact error text.
 */
#include "sevenz/sevenz.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>

#include "sevenz/coders.h"

namespace kiv::sevenz {
namespace {

// ---- filters, checked against liblzma's own encoders ----

std::string raw_encode(const std::vector<lzma_filter>& chain, const std::string& data) {
    // Encodes in a single LZMA_FINISH call. The output buffer must already be big enough, or the
    // stream does not end and the second expectation fails.
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&s, chain.data()), LZMA_OK);
    // For 300000 input bytes this is 300000 + 150000 + 65536 = 515536 bytes, which is room for
    // incompressible data plus container overhead.
    std::string out(data.size() + data.size() / 2 + 65536, '\0');
    s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

// Hands out at most `step` bytes per read, so a decoder above it must handle input that arrives in
// small pieces.
class StringReader final : public Reader {
  public:
    explicit StringReader(std::string s, std::size_t step = 1 << 20)
        : s_(std::move(s)), step_(step) {}
    Result<std::size_t> read(std::span<char> out) override {
        // At the end, s_.size() - pos_ is 0, so the read returns 0, which drain takes as the end
        // of data.
        std::size_t n = std::min({out.size(), s_.size() - pos_, step_});
        std::memcpy(out.data(), s_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    std::string s_;
    std::size_t pos_ = 0, step_;
};

// Reads until a read returns 0 or fails. On a failure the expectation reports the error and the
// bytes read so far are returned, so the caller's comparison fails too.
std::string drain(Reader& r) {
    std::string out;
    char buf[7000];  // odd size: filter output crosses read boundaries
    for (;;) {
        auto n = r.read(buf);
        EXPECT_TRUE(n) << n.error();
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

// Code-like bytes: many E8/E9 and BL/ADRP patterns, across several 64 KiB buffers.
std::string code_like(std::size_t n) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::string s;
    while (s.size() < n) {
        switch (rng() % 6) {
            case 0:
                s += '\xe8';
                break;
            case 1:
                s += '\xe9';
                break;
            case 2:
                s += '\x00';
                break;
            case 3:
                s += '\xff';
                break;
            case 4:
                s += "\x00\x00\x00\x94";
                break;  // BL
            default:
                s += static_cast<char>(rng());
                break;
        }
    }
    return s;
}

// Each case encodes with its filter followed by LZMA2 preset 1, decodes through lzma_reader with
// the matching wrapper, and must give back the original bytes exactly.
TEST(Filters, DecodeWhatLiblzmaEncodes) {
    std::string data = code_like(300000);
    lzma_options_lzma lz{};
    lzma_lzma_preset(&lz, 1);
    lzma_options_delta delta{};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    struct Case {
        const char* label;
        lzma_filter filter;
        std::function<std::unique_ptr<Reader>(std::unique_ptr<Reader>)> wrap;
    };
    std::vector<Case> cases;
    cases.push_back({"x86", {LZMA_FILTER_X86, nullptr}, [](auto in) {
                         return branch_reader(std::move(in), Branch::x86);
                     }});
    cases.push_back({"arm64", {LZMA_FILTER_ARM64, nullptr}, [](auto in) {
                         return branch_reader(std::move(in), Branch::arm64);
                     }});
    // The lambdas capture the decoder's distance, while the encoder's distance is set below from
    // `dists`. Both lists must be in the same order, 1, 4 then 256, or the two sides disagree.
    for (unsigned dist : {1u, 4u, 256u}) {
        cases.push_back({"delta", {LZMA_FILTER_DELTA, nullptr}, [dist](auto in) {
                             return delta_reader(std::move(in), dist);
                         }});
    }
    unsigned dists[] = {1, 4, 256};
    std::size_t delta_i = 0;
    for (auto& c : cases) {
        // `d` lives only for this iteration; the filter points at it only while raw_encode runs
        // below.
        lzma_options_delta d = delta;
        if (c.filter.id == LZMA_FILTER_DELTA) {
            d.dist = dists[delta_i++];
            c.filter.options = &d;
        }
        std::string packed =
            raw_encode({c.filter, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}}, data);
        auto stream = LzmaStream::lzma2(1 << 20);
        ASSERT_TRUE(stream);
        auto reader =
            c.wrap(lzma_reader(std::make_unique<StringReader>(packed, 999), std::move(*stream)));
        EXPECT_TRUE(drain(*reader) == data) << c.label;
    }
}

// Half of a valid LZMA2 stream must end in an error, not a short but clean end of data.
TEST(Filters, TruncatedAndCorruptLzmaFail) {
    std::string data = code_like(100000);
    lzma_options_lzma lz{};
    lzma_lzma_preset(&lz, 1);
    std::string packed = raw_encode({{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}}, data);
    auto cut = lzma_reader(std::make_unique<StringReader>(packed.substr(0, packed.size() / 2)),
                           *LzmaStream::lzma2(1 << 20));
    char buf[4096];
    // The do-while reads at least once; the 0 only gives `n` a value.
    Result<std::size_t> n = 0;
    do n = cut->read(buf);
    while (n && *n > 0);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "LZMA data is truncated");
    EXPECT_FALSE(LzmaStream::lzma1(225, 1 << 16, 10));
}

TEST(Sevenz, DictionaryAndMethodNames) {
    // min(10 MiB, 1 GiB) is 10 MiB. A 100-byte unpack is raised to the 4096 floor. 256 MiB is
    // exactly the limit and passes, while 512 MiB is refused.
    EXPECT_EQ(lzma_dictionary_size(10 << 20, 1ull << 30).value(), 10u << 20);
    EXPECT_EQ(lzma_dictionary_size(100, 1 << 20).value(), 4096u);
    EXPECT_EQ(lzma_dictionary_size(256 << 20, 512 << 20).value(), 256u << 20);
    EXPECT_EQ(lzma_dictionary_size(512 << 20, 512 << 20).error(),
              "7z: LZMA dictionary of 512 MB is over the 256 MB limit");
    EXPECT_EQ(sevenz_method_name(std::string("\x03\x04\x01", 3)), "PPMd");
    EXPECT_EQ(sevenz_method_name(std::string("\x04\x01\x09", 3)), "Deflate64");
    EXPECT_EQ(sevenz_method_name(std::string("\x04\x02\x02", 3)), "BZip2");
    EXPECT_EQ(sevenz_method_name(std::string("\x03\x03\x01\x1b", 4)), "BCJ2");
    EXPECT_EQ(sevenz_method_name(std::string("\x04\x01\x0c", 3)), "04010c");
    // An id of no bytes gives no hex digits.
    EXPECT_EQ(sevenz_method_name(""), "");
    // Known elsewhere, not decoded here: the refusal names them instead of showing hex.
    std::pair<std::string, const char*> known[] = {
        {"\x04\xf7\x11\x01", "zstd"},
        {"\x04\xf7\x11\x04", "LZ4"},
        {"\x04\xf7\x11\x02", "Brotli"},
        {"\x03\x03\x05\x01", "ARM"},
        {"\x03\x03\x07\x01", "ARMT"},
        {"\x03\x03\x02\x05", "PPC"},
        {"\x03\x03\x08\x05", "SPARC"},
        {"\x03\x03\x04\x01", "IA64"},
        {"\x07", "ARM"},
        {"\x09", "SPARC"},
        {"\x0b", "RISCV"},
    };
    for (const auto& [id, name] : known) EXPECT_EQ(sevenz_method_name(id), name);
}

// ---- headers built by hand ----

void put_le(std::string& o, std::uint64_t v, int n) {
    // Writes the low byte first. For example, v = 0x1234 with n = 2 appends 0x34 then 0x12.
    for (int i = 0; i < n; ++i) o += static_cast<char>(v >> (8 * i));
}
std::uint32_t crc(std::string_view s) {
    // zlib's CRC-32, starting from 0.
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Signature header, packed data, then the header.
std::string make_7z(const std::string& packed, const std::string& header) {
    // The start header holds the next-header offset, the next-header size and the header CRC. The
    // offset equals the packed size because the header follows the packed data directly.
    std::string start;
    put_le(start, packed.size(), 8);
    put_le(start, header.size(), 8);
    put_le(start, crc(header), 4);
    // Signature and version bytes, then the CRC of the 20 start bytes: 32 bytes in all, the
    // pack_pos the reader expects.
    std::string out("7z\xbc\xaf\x27\x1c\x00\x04", 8);
    put_le(out, crc(start), 4);
    return out + start + packed + header;
}

std::string utf16_names(std::initializer_list<std::u16string_view> names) {
    // The leading zero byte marks the names as stored inline. Each name follows as UTF-16LE with a
    // two-byte terminator, so {u"a"} gives 00 61 00 00 00.
    std::string d(1, '\0');
    for (auto n : names) {
        for (char16_t c : n) put_le(d, c, 2);
        put_le(d, 0, 2);
    }
    return d;
}

// One folder of one coder (`method`, copy unless said) holding `packed`, split into `sizes`
// (the last one implied).
std::string streams(std::size_t packed, std::vector<std::uint8_t> sizes, bool with_crc = false,
                    std::string_view method = std::string_view("\0", 1)) {
    // Each size and count is written as one byte. A 7z number whose first byte has its top bit
    // clear is that byte's value, so `packed`, the sizes and the id length must stay below 0x80.
    std::string h;
    h += "\x06";  // pack info
    h += '\0';
    h += '\x01';
    h += '\x09';
    h += static_cast<char>(packed);
    h += '\0';
    h += "\x07\x0b\x01";  // unpack info, one folder
    h += '\0';
    h += '\x01';  // one coder
    h += static_cast<char>(method.size());
    h += method;
    // With the copy coder the unpack size equals the packed size.
    h += '\x0c';
    h += static_cast<char>(packed);
    h += '\0';
    h += "\x08\x0d";
    // One substream per listed size plus the implied last one, whose size is what the folder has
    // left.
    h += static_cast<char>(sizes.size() + 1);
    h += '\x09';
    for (auto s : sizes) h += static_cast<char>(s);
    if (with_crc) {
        h += '\x0a';
        h += '\x01';
        // The same CRC is written for every substream, including the implied last one.
        for (std::size_t i = 0; i <= sizes.size(); ++i) put_le(h, 0x12345678, 4);
    }
    h += '\0';
    h += '\0';
    return h;
}

Result<SevenzArchive> parse(const std::string& file) {
    return sevenz_read_archive(zip::memory_source(file));
}

// Nine bytes split 3 and 4, leaving 2 implied: offsets 0, 3 and 7. The property bit vectors are
// read from the high bit down.
TEST(Sevenz, SolidFolderOffsetsAndEmptyEntries) {
    std::string h = "\x01\x04" + streams(9, {3, 4}, true);
    std::string names = utf16_names({u"a", u"b", u"c", u"empty", u"dir", u"flagged"});
    h += "\x05\x06";
    h += "\x0e\x01";
    h += '\x1c';  // empty stream: entries 3, 4, 5 (000111 00)
    h += "\x0f\x01";
    h += '\xa0';  // empty file among them: the first and third (101)
    h += '\x11';
    h += static_cast<char>(names.size());
    h += names;
    h += "\x15\x07";  // attributes: a defined vector naming entry 5 only, then its value
    h += '\0';
    h += '\x04';
    h += '\0';
    put_le(h, 0x10, 4);
    h += '\0';
    h += '\0';
    auto a = parse(make_7z("aaabbbbcc", h));
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(a->files.size(), 6u);
    const auto& f = a->files;
    EXPECT_EQ(f[0].name, "a");
    EXPECT_EQ(f[0].offset, 0u);
    EXPECT_EQ(f[1].offset, 3u);
    EXPECT_EQ(f[2].offset, 7u);
    EXPECT_EQ(f[0].size + f[1].size + f[2].size, 9u);
    EXPECT_EQ(f[2].crc, 0x12345678u);
    EXPECT_FALSE(f[3].has_stream);
    EXPECT_FALSE(f[3].is_dir);  // marked empty file
    EXPECT_TRUE(f[4].is_dir);   // empty stream without the empty-file mark
    EXPECT_TRUE(f[5].is_dir);   // empty file whose attribute says folder

    // The buffer is larger than the folder, so getting back 9 shows the decoder stops at the
    // folder's unpack size.
    auto reader = sevenz_folder_decoder(zip::memory_source(make_7z("aaabbbbcc", h)), *a, 0);
    ASSERT_TRUE(reader);
    std::string all(20, '\0');
    EXPECT_EQ(read_full(**reader, all).value(), 9u);
    EXPECT_EQ(all.substr(0, 9), "aaabbbbcc");
}

TEST(Sevenz, CoderIdsOfNoBytesAreCopyAndOthersAreNamed) {
    auto folder_of = [](std::string_view method) {
        // No listed sizes: one substream covering all 5 bytes.
        std::string h = "\x01\x04" + streams(5, {}, false, method);
        std::string names = utf16_names({u"a"});
        h += "\x05\x01\x11";
        h += static_cast<char>(names.size());
        h += names;
        h += '\0';
        h += '\0';
        return make_7z("hello", h);
    };
    std::string empty_id = folder_of("");
    auto a = parse(empty_id);
    ASSERT_TRUE(a) << a.error();
    auto reader = sevenz_folder_decoder(zip::memory_source(empty_id), *a, 0);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(drain(**reader), "hello");

    // The zstd id parses as a coder; only building the decoder refuses it, by name.
    std::string zstd = folder_of("\x04\xf7\x11\x01");
    auto z = parse(zstd);
    ASSERT_TRUE(z) << z.error();
    auto refused = sevenz_folder_decoder(zip::memory_source(zstd), *z, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "7z: compression method zstd is not supported");
}

TEST(Sevenz, UnnamedFilesTakeTheArchiveName) {
    auto names = [](std::vector<std::string> stored, std::string_view archive_name) {
        SevenzArchive a;
        for (auto& n : stored) {
            a.files.emplace_back();
            a.files.back().name = std::move(n);
        }
        name_unnamed_files(a, archive_name);
        std::string out;
        for (const auto& f : a.files) out += f.name + "|";
        return out;
    };
    // The folder and the ".7z" are dropped. When a name repeats, the number goes before the
    // remaining extension ("data_1.tar"), and names already stored ("si_1", "si") are skipped.
    // ".7z" stays as it is, and a path with nothing after its folder becomes "[Content]".
    EXPECT_EQ(names({""}, "dir/si.7z"), "si|");
    EXPECT_EQ(names({"", ""}, "si.7z"), "si|si_1|");
    EXPECT_EQ(names({"", "si_1", "", "si"}, "si.7z"), "si_2|si_1|si_3|si|");
    EXPECT_EQ(names({"", ""}, "data.tar.7z"), "data.tar|data_1.tar|");
    EXPECT_EQ(names({""}, ".7z"), ".7z|");
    EXPECT_EQ(names({""}, "lib/"), "[Content]|");
    EXPECT_EQ(names({"a", "b"}, "x.7z"), "a|b|");
}

// Every header follows a 32-byte signature header and 9 bytes of packed data.
TEST(Sevenz, HeaderErrors) {
    struct Case {
        std::string header;
        const char* error;
    } cases[] = {
        {"\x02", "7z: unknown header type 0x02"},
        {"\x01\x09", "7z: unexpected header item 0x09"},
        {"\x01\x04\x07\x0b\xe0\x80\x84\x1e", "7z: 2000000 folders is not plausible"},
        {"\x01\x04" + streams(9, {5, 5}), "7z: file sizes exceed their folder"},
        {"\x01\x04\x07\x0c", "7z: expected header item 0x0b, found 0x0c"},
        {std::string("\x01\x04\x07\x0b\x01\x00\x00", 7), "7z: folder with 0 coders"},
        {std::string("\x01\x04\x07\x0b\x01\x01", 6), "7z: external folder data is not supported"},
        {std::string("\x01\x04\x07\x0b\x01\x00\x01\x81", 8),
         "7z: alternative coder methods are not supported"},
        {"\x01\x04\x06", "7z: header is truncated"},
        {std::string("\x17\x00", 2), "7z: empty packed header"},
    };
    for (const auto& c : cases) {
        auto a = parse(make_7z("aaabbbbcc", c.header));
        ASSERT_FALSE(a) << c.error;
        EXPECT_EQ(a.error(), c.error);
    }
    // No next header at all: an archive without files.
    auto empty = parse(make_7z("", ""));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->files.empty());

    std::string good = make_7z("aaabbbbcc", "\x01\x00");
    std::string bad_start = good;
    // Byte 13 lies in the start header's offset field, after its CRC at bytes 8 to 11, so only the
    // start CRC check fails.
    bad_start[13] ^= 1;
    EXPECT_EQ(parse(bad_start).error(), "7z: start header CRC mismatch (corrupt or truncated)");
    std::string bad_header = good;
    bad_header.back() ^= 1;
    EXPECT_EQ(parse(bad_header).error(), "7z: header CRC mismatch (corrupt or truncated)");
    // One byte short of the size the start header declares.
    EXPECT_EQ(parse(good.substr(0, good.size() - 1)).error(), "7z: header is truncated");
    // Five bytes, fewer than the signature alone.
    EXPECT_EQ(parse("7z\xbc\xaf\x27").error(), "7z: not a 7z archive");
}

// An encoded header whose copy-coded folder holds `n` bytes at pack position `pos`.
std::string encoded(std::size_t pos, std::size_t n) {
    // A 0x17 header whose pack info points `pos` bytes past pack_pos at one copy-coded folder of
    // `n` bytes. As in `streams`, both values must stay below 0x80.
    std::string h = "\x17\x06";
    h += static_cast<char>(pos);
    h += "\x01\x09";
    h += static_cast<char>(n);
    h += '\0';
    h += "\x07\x0b\x01";
    h += '\0';
    h += "\x01\x01";
    h += '\0';
    h += '\x0c';
    h += static_cast<char>(n);
    h += '\0';
    h += '\0';
    return h;
}

// Each round appends the current top header to the packed data and replaces it with an encoded
// header pointing at those bytes. Three layers must parse; a fourth is refused.
TEST(Sevenz, PackedHeadersNestThreeDeep) {
    // Layer 0 is a plain (empty) header; each further layer packs the one before it.
    auto build = [](int layers) {
        // The length is given because the header holds a NUL byte.
        std::string pack, top = std::string("\x01\x00", 2);
        for (int i = 0; i < layers; ++i) {
            std::size_t pos = pack.size();
            pack += top;
            top = encoded(pos, top.size());
        }
        return make_7z(pack, top);
    };
    for (int layers : {1, 2, 3}) {
        auto a = parse(build(layers));
        EXPECT_TRUE(a) << layers << ": " << a.error();
    }
    EXPECT_EQ(parse(build(4)).error(), "7z: header nested too deep");
}

}  // namespace
}  // namespace kiv::sevenz
