/*
 * Tests the iWork archive reader in layers: a protobuf field reader and the helpers built on it,
 * the Snappy block decoder and its chunk framing, record parsing into an id-keyed object map, and
 * loading whole packages from folders or zip files. Each test builds bytes with writer helpers,
 * passes them to one public function, and checks the fields or object order it returns, or its
 * exact error text. The map's decoded_total is a running count of decompressed bytes that carries
 * over between files, so files decoded one after another into the same map share one output limit.
 * Package tests write into a temporary directory that each fixture instance owns.
 */
#include "iwork/iwa.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "iwork/test_writer.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::iwork {
namespace {

using namespace testing;
using namespace std::string_literals;
using zip::testing::make_zip;
using zip::testing::ZipItem;

// Reads from offset 0 until read_proto_field returns nothing, so the vector's size is the number
// of fields read before the end of the message or before the first malformed field.
std::vector<ProtoField> all_fields(std::string_view m) {
    std::vector<ProtoField> out;
    ProtoCursor c{m, 0};
    while (auto f = read_proto_field(c)) out.push_back(*f);
    return out;
}

// Each case's count is what parses before the reader stops. For example, with "key of 2^35" the
// key leaves field number 2^32 once its three wire-type bits are shifted off, and only the leading
// field survives. With "length that would wrap", a length of ~0 would overflow pos plus length,
// and the expected count of 1 shows it is refused rather than wrapped.
TEST(ProtoFields, EveryWireTypeAndWhereAMessageEnds) {
    struct Case {
        const char* name;
        std::string message;
        std::size_t fields;  // read before the end or the malformed field
    } cases[] = {
        {"varint, fixed64, bytes, fixed32", fv(1, 300) + f64(2, 7) + fb(3, "ab") + f32(4, 9), 4},
        {"11-byte key", fv(1, 1) + std::string(10, '\x80') + "\x01", 1},
        {"key of 2^35", fv(1, 1) + varint(std::uint64_t{1} << 35), 1},
        {"wire type 3 (group)", fv(1, 1) + varint((5 << 3) | 3) + fv(2, 2), 1},
        {"wire type 4", fv(1, 1) + varint((5 << 3) | 4), 1},
        {"wire types 6 and 7", fv(1, 1) + varint((5 << 3) | 6) + varint((5 << 3) | 7), 1},
        {"fixed64 cut short", fv(1, 1) + varint((2 << 3) | 1) + "1234567", 1},
        {"fixed32 cut short", fv(1, 1) + varint((2 << 3) | 5) + "123", 1},
        {"bytes past the end", fv(1, 1) + varint((2 << 3) | 2) + varint(5) + "abc", 1},
        {"length that would wrap", fv(1, 1) + varint((2 << 3) | 2) + varint(~0ull), 1},
        {"varint value of 11 bytes", fv(1, 1) + varint(2 << 3) + std::string(10, '\xFF') + "\x01",
         1},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        auto f = all_fields(c.message);
        EXPECT_EQ(f.size(), c.fields) << c.name;
    }
    // The first case read back: a length-delimited field carries its bytes and also its length in
    // value, 2 for "ab", while numeric fields leave bytes empty.
    auto f = all_fields(cases[0].message);
    EXPECT_EQ(f[0].value, 300u);
    EXPECT_FALSE(f[0].bytes);
    EXPECT_EQ(f[1].value, 7u);
    EXPECT_EQ(*f[2].bytes, "ab");
    EXPECT_EQ(f[2].value, 2u);
    EXPECT_EQ(f[3].value, 9u);
    // The cursor stays at a malformed field.
    std::string bad = fv(1, 1) + varint((5 << 3) | 3);
    ProtoCursor c{bad, 0};
    // This first call takes the valid field, so the cursor now sits on the key with wire type 3.
    read_proto_field(c);
    std::size_t at = c.pos;
    EXPECT_FALSE(read_proto_field(c));
    EXPECT_EQ(c.pos, at);
}

TEST(ProtoFields, ReferencesPathsAndStrings) {
    // Numeric fields 5, empty and id-less references are passed over; duplicates kept.
    std::string m = fv(5, 1) + ref(5, 10) + fb(5, "") + fb(5, fb(1, "x")) + ref(6, 99) +
                    fb(5, f32(1, 11)) + ref(5, 10);
    // The result is {10, 11, 10}: ref(6, 99) has the wrong number, the empty message and the one
    // whose field 1 is not numeric give no id, field 1 read as fixed32 still yields 11, and the
    // repeated 10 is kept.
    EXPECT_EQ(reference_ids(m, 5), (std::vector<std::uint64_t>{10, 11, 10}));
    // The first length-delimited field of each number only.
    std::string p = fv(5, 3) + ref(6, 60) + fb(5, fv(2, 1)) + ref(5, 50);
    // In p, the numeric fv(5, 3) is not taken and ref(5, 50) comes after an earlier
    // length-delimited field 5, so 50 is absent and only 60 comes back.
    EXPECT_EQ(follow_field_path(p, {5, 6}), (std::vector<std::uint64_t>{60}));
    EXPECT_EQ(follow_field_path(ref(5, 1) + ref(6, 2), {5, 6}), (std::vector<std::uint64_t>{1, 2}));
    // An empty message yields no ids rather than an error.
    EXPECT_TRUE(follow_field_path("", {5, 6}).empty());
    // Only the first field 2 is read, so "z" never appears, and the invalid byte 0xFF becomes
    // U+FFFD, encoded EF BF BD.
    EXPECT_EQ(first_string_field(fb(2,
                                    "a\xFF"
                                    "b") +
                                     fb(2, "z"),
                                 2),
              "a\xEF\xBF\xBD"
              "b");
    // A numeric field with the right number gives an empty string.
    EXPECT_EQ(first_string_field(fv(2, 1), 2), "");
    // Every length-delimited field 3 is joined in order, and the numeric field 3 and field 4 are
    // passed over.
    EXPECT_EQ(
        string_field_3(fb(3, "one ") + fv(3, 1) + fb(4, "no") + fb(3, "two ") + fb(3, "three")),
        "one two three");
}

// One file's bytes through the decoder into a fresh map.
Result<IwaObjectMap> decode(std::string_view bytes, std::uint64_t already = 0) {
    IwaObjectMap map;
    // Seeding decoded_total makes the decoder act as if `already` bytes of the shared budget were
    // spent by earlier files.
    map.decoded_total = already;
    auto r = decode_iwa_stream(bytes, map);
    if (!r) return fail(r.error());
    return map;
}

// The decompressed output of one chunk, by feeding a stream that is exactly one record whose
// payload is the block's output.
Result<std::string> snappy_out(std::string_view elements, std::size_t length) {
    // The buffer holds length plus k_snappy_slack bytes, and only the first length bytes become
    // the result.
    std::unique_ptr<char[]> out(new char[length + k_snappy_slack]);
    auto r = snappy_block(elements, out.get(), length);
    if (!r) return fail(r.error());
    return std::string(out.get(), length);
}

TEST(Snappy, EveryElementForm) {
    // A repeating alphabet gives copies distinct content, so an offset or length that is off by
    // some bytes produces different text.
    std::string long_text(300, 'q');
    for (std::size_t i = 0; i < long_text.size(); ++i)
        long_text[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        std::string elements;
        std::string out;
    } cases[] = {
        {"short literal", literal("hello"), "hello"},
        {"literal with 1 length byte", literal(long_text.substr(0, 200)), long_text.substr(0, 200)},
        {"literal with 2 length bytes", literal(long_text, 2), long_text},
        {"literal with 3 length bytes", literal("abc", 3), "abc"},
        {"literal with 4 length bytes", literal("abcd", 4), "abcd"},
        {"copy with 1-byte offset", literal("abcdef") + copy1(4, 6), "abcdefabcd"},
        {"copy, 1-byte offset above 255", literal(long_text) + copy1(11, 300),
         long_text + long_text.substr(0, 11)},
        {"copy with 2-byte offset", literal("abcdefghij") + copy2(10, 10), "abcdefghijabcdefghij"},
        {"copy with 4-byte offset", literal("0123456789") + copy4(3, 8), "0123456789234"},
        {"overlapping pattern", literal("ab") + copy1(11, 2), "ababababababa"},
        {"run of one byte", literal("z") + copy2(64, 1), "z" + std::string(64, 'z')},
        {"word-wide copy", literal(long_text.substr(0, 16)) + copy2(40, 16),
         long_text.substr(0, 16) + long_text.substr(0, 16) + long_text.substr(0, 16) +
             long_text.substr(0, 8)},
    };
    // "overlapping pattern" copies 11 bytes from offset 2 while it writes, which gives 2 + 11 = 13
    // characters of "ab" repeated. "word-wide copy" copies 40 bytes from offset 16, so the output
    // is 16 + 40 = 56 bytes. Snappy's 1-byte-offset form keeps three high offset bits in the tag,
    // so an offset of 300 still fits it.
    for (const Case& c : cases) {
        auto r = snappy_out(c.elements, c.out.size());
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.out) << c.name;
    }
}

TEST(Snappy, EveryFailureOfTheFraming) {
    // One whole chunk that decodes to "hello", used as a valid prefix.
    const std::string good = chunk(block(5, literal("hello")));
    struct Case {
        const char* name;
        std::string file;
        std::string error;
    } cases[] = {
        {"1 trailing byte", good + "\0"s, "snappy: truncated chunk header"},
        {"3 trailing bytes", good + "\0\1\0"s, "snappy: truncated chunk header"},
        {"chunk type 1", chunk(block(1, literal("a")), 1), "snappy: unknown chunk type 1"},
        {"chunk type 255", chunk(block(1, literal("a")), 255), "snappy: unknown chunk type 255"},
        {"chunk past the end", good.substr(0, good.size() - 1), "snappy: truncated chunk"},
        {"chunk of length 0", "\0\0\0\0"s, "snappy: bad length"},
        {"length varint past the chunk", chunk("\x80\x80"), "snappy: bad length"},
        {"length varint of 11 bytes", chunk(std::string(10, '\x80') + "\x01"),
         "snappy: bad length"},
        {"literal length bytes cut", chunk(block(100, "\xF4\x01"s)), "snappy: truncated literal"},
        {"literal data cut",
         chunk(block(5,
                     "\x10"
                     "abc"s)),
         "snappy: truncated literal"},
        {"literal past the length", chunk(block(3, literal("hello"))),
         "snappy: literal overruns length"},
        {"copy1 cut", chunk(block(8, literal("abcd") + "\x01"s)), "snappy: truncated copy"},
        {"copy2 cut", chunk(block(8, literal("abcd") + "\x02\x01"s)), "snappy: truncated copy"},
        {"copy4 cut", chunk(block(8, literal("abcd") + "\x03\x01\0\0"s)), "snappy: truncated copy"},
        {"copy offset 0", chunk(block(8, literal("abcd") + copy2(4, 0))), "snappy: bad copy"},
        {"copy before the output", chunk(block(9, literal("abcd") + copy2(5, 5))),
         "snappy: bad copy"},
        {"copy past the length", chunk(block(6, literal("abcd") + copy1(4, 4))),
         "snappy: bad copy"},
        {"copy into the previous chunk", good + chunk(block(4, copy1(4, 5))), "snappy: bad copy"},
        {"block ends early", chunk(block(6, literal("abcd"))), "snappy: short block"},
        {"huge declared length", chunk(block(std::uint64_t{1} << 40, literal("a"))),
         "snappy: output exceeds the 268435456 byte limit"},
        {"header past the stream", iwa(varint(50) + "abc"), "iwa: truncated archive header"},
        {"header length of 11 bytes", iwa(std::string(10, '\x80') + "\x01"),
         "iwa: bad archive header"},
        {"header length cut", iwa("\x80"), "iwa: bad archive header"},
        {"payload past the stream", iwa(varint(6) + fv(1, 1) + fb(2, fv(3, 9)) + "abc"),
         "iwa: truncated object"},
    };
    // Expectations behind some cases: tag 0xF4 is 61 after the shift, which asks for two length
    // bytes where one is given. Tag 0x10 asks for 5 literal bytes where "abc" gives 3. A second
    // chunk's copy at offset 5 fails although the first chunk wrote 5 bytes, because offsets reach
    // only within their own block.
    for (const Case& c : cases) {
        auto r = decode(c.file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // A budget shared by two files: the second is told what remained for it.
    auto r = decode(chunk(block(20, literal(std::string(20, 'x')))), k_iwa_limit - 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "snappy: output exceeds the 10 byte limit");
    // Two files go into one map, and decoded_total adds each file's decompressed size, so two
    // records of equal size sum to twice one.
    IwaObjectMap map;
    ASSERT_TRUE(decode_iwa_stream(iwa(record({.id = 1, .type = 2, .payload = "p"})), map));
    ASSERT_TRUE(decode_iwa_stream(iwa(record({.id = 2, .type = 2, .payload = "q"})), map));
    EXPECT_EQ(map.decoded_total, 2 * record({.id = 1, .type = 2, .payload = "p"}).size());
}

TEST(Records, ObjectsIdentifiersAndReferences) {
    // Empty files and an empty block decode to nothing.
    auto empty = decode("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->objects.empty());
    // A block whose length is 0 decodes successfully to no objects.
    auto nothing = decode(chunk("\0"s));
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_TRUE(nothing->objects.empty());

    // A descriptor without an id: no object is made, but its 3 payload bytes "zzz" are still
    // consumed so the next record lines up.
    std::string no_id = [] {
        std::string header = fb(2, fv(1, 7) + fv(3, 3));
        return varint(header.size()) + header + "zzz";
    }();
    // Object 9 takes its type, payload and references from its first descriptor only. The second
    // descriptor's 3 bytes "cde" are skipped, and the trailing 0x80 in the packed references, a
    // cut varint, is dropped, leaving {4, 300}.
    std::string two_desc = [] {
        std::string header = fv(1, 9) +
                             fb(2, fv(1, 7) + fv(3, 2) + fb(5, varint(4) + varint(300) + "\x80")) +
                             fb(2, fv(1, 8) + fv(3, 3));
        return varint(header.size()) + header + "ab" + "cde";
    }();
    // Id 5 comes twice: the later record replaces type, payload and references, yet 5 keeps its
    // first place in order, which gives {5, 6, 9}.
    std::string stream = record({.id = 5, .type = 1, .payload = "first", .refs = {1, 2}}) + no_id +
                         record({.id = 6, .type = 2, .payload = "six"}) + two_desc +
                         varint(0) +  // a record without header or payloads
                         record({.id = 5, .type = 3, .payload = "later"});
    // Split over several chunks to cross chunk borders.
    std::string file = chunk(block(10, literal(stream.substr(0, 10)))) +
                       chunk(block(stream.size() - 10, literal(stream.substr(10))));
    // The first 10 bytes end mid-record, so the record must be reassembled across the two chunks.
    auto map = decode(file);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->order, (std::vector<std::uint64_t>{5, 6, 9}));
    const IwaObject* five = map->find(5);
    EXPECT_EQ(five->type, 3u);
    EXPECT_EQ(five->payload, "later");
    EXPECT_TRUE(five->references.empty());
    EXPECT_EQ(map->find(6)->payload, "six");
    const IwaObject* nine = map->find(9);
    EXPECT_EQ(nine->type, 7u);
    EXPECT_EQ(nine->payload, "ab");
    EXPECT_EQ(nine->references, (std::vector<std::uint64_t>{4, 300}));
    EXPECT_EQ(map->decoded_total, stream.size());

    // A malformed header field ends the walk; the next record starts after the payloads so far.
    std::string header =
        fv(1, 1) + fb(2, fv(1, 4) + fv(3, 2)) + varint((3 << 3) | 3) + fb(2, fv(3, 50));
    // After the wire-type-3 field, the header walk stops, so only the first descriptor's 2 payload
    // bytes "xy" are consumed. The descriptor asking for 50 bytes is never read, and record 2
    // starts right after "xy".
    std::string s2 =
        varint(header.size()) + header + "xy" + record({.id = 2, .type = 1, .payload = "ok"});
    auto m2 = decode(iwa(s2));
    ASSERT_TRUE(m2) << m2.error();
    EXPECT_EQ(m2->order, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(m2->find(2)->payload, "ok");
}

// put returns the path that tmp_.write gives back, and the cases pass that path straight to
// load_iwa_objects.
class Packages : public ::testing::Test {
  protected:
    std::string put(const std::string& rel, std::string_view bytes) {
        return tmp_.write(rel, bytes);
    }
    util::TempDir tmp_;
    // Initialised after tmp_ because members are built in declaration order, and tmp_ must exist
    // before its path is read.
    std::string dir_ = tmp_.path();
};

std::string one(std::uint64_t id) {
    return iwa(record({.id = id, .type = 1, .payload = "x"}));
}

// Five directories below Index is still read (4) while six is not (5). A name that is only ".iwa",
// an upper-case ".IWA", and the Index.zip beside the folder (9) are not loaded. The symlink to the
// parent leaves the order unchanged.
TEST_F(Packages, FolderOrderDepthAndLinks) {
    put("p.key/Index/a-b.iwa", one(3));
    put("p.key/Index/a/x.iwa", one(2));
    put("p.key/Index/Document.iwa", one(1));
    put("p.key/Index/a/b/c/d/deep.iwa", one(4));
    put("p.key/Index/a/b/c/d/e/too-deep.iwa", one(5));
    put("p.key/Index/.iwa", "not taken");
    put("p.key/Index/x.IWA", "not taken");
    put("p.key/Index.zip", make_zip({{.name = "Index/z.iwa", .data = one(9)}}));
    ::symlink("..", (dir_ + "/p.key/Index/a/up").c_str());
    auto map = load_iwa_objects(dir_ + "/p.key");
    ASSERT_TRUE(map) << map.error();
    // Index/Document.iwa, Index/a/b/c/d/deep.iwa, Index/a/x.iwa, Index/a-b.iwa.
    EXPECT_EQ(map->order, (std::vector<std::uint64_t>{1, 4, 2, 3}));
}

TEST_F(Packages, ZipForms) {
    // Inside Index.zip, entries sit at the archive root: both .iwa entries load, the stored one
    // (method 0) as well, and x.jpg is skipped.
    put("f.pages/Index.zip", make_zip({{.name = "Document.iwa", .data = one(1)},
                                       {.name = "sub/More.iwa", .data = one(2), .method = 0},
                                       {.name = "x.jpg", .data = "jpg"}}));
    auto folder = load_iwa_objects(dir_ + "/f.pages");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->order, (std::vector<std::uint64_t>{1, 2}));

    std::string single =
        put("s.numbers", make_zip({{.name = "Index/Document.iwa", .data = one(7)},
                                   {.name = "Other/Document.iwa", .data = one(8)}}));
    // A single-file package takes only entries under Index/, so id 8 from Other/ is left out.
    auto file = load_iwa_objects(single);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->order, (std::vector<std::uint64_t>{7}));

    struct Case {
        const char* name;
        std::string path;
        std::string error;
    } cases[] = {
        {"iwa only outside Index", put("o.key", make_zip({{.name = "Data/x.iwa", .data = one(1)}})),
         "iwork: no Index/*.iwa objects (pre-2013 or not an iWork file)"},
        {"not a zip", put("n.key", "plain text"), "iwork: zip: not a valid archive"},
        {"missing", dir_ + "/missing.key", "iwork: zip: open: "},
        {"folder without Index", (put("e.key/readme", "x"), dir_ + "/e.key"), "iwork: zip: open: "},
        {"damaged entry", put("d.key", make_zip({{.name = "Index/a.iwa", .data = "\0\0\0\0"s}})),
         "iwork: Index/a.iwa: snappy: bad length"},
        {"bad CRC", put("c.key", make_zip({{.name = "Index/a.iwa", .data = one(1), .crc = 1}})),
         "iwork: decompress: "},
        {"damaged file in a folder", (put("b.key/Index/a.iwa", "\1\0\0\0"s), dir_ + "/b.key"),
         "iwork: Index/a.iwa: snappy: unknown chunk type 1"},
        {"XML format in a zip", put("old.key", make_zip({{.name = "index.apxl.gz", .data = "x"}})),
         "iwork: index.apxl.gz marks the older XML-based iWork format (before 2013), which is not "
         "supported"},
        {"XML format in a folder", (put("old.pages/index.xml.gz", "x"), dir_ + "/old.pages"),
         "iwork: index.xml.gz marks the older XML-based iWork format (before 2013), which is not "
         "supported"},
    };
    // The cases compare prefixes only, because the open and decompress errors end in text from the
    // system or library.
    for (const Case& c : cases) {
        auto r = load_iwa_objects(c.path);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    }
}

TEST_F(Packages, FolderFilesThatCannotBeRead) {
    // A link to nowhere is listed as a file and then fails its status.
    put("l.key/Index/a.iwa", one(1));
    ::symlink("missing", (dir_ + "/l.key/Index/b.iwa").c_str());
    auto r = load_iwa_objects(dir_ + "/l.key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "iwork: stat: " + std::string(std::strerror(ENOENT)) + " (os error 2)");
    // A file over the limit is refused by its size, unread (a sparse file).
    std::string big = put("t.key/Index/big.iwa", "");
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(k_iwa_limit + 1)), 0);
    auto t = load_iwa_objects(dir_ + "/t.key");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "iwork: " + big + " is too large");
}

// A zip holding one deflated entry of `size` zero bytes, made in pieces so the test never holds
// the entry itself.
std::string zeros_zip(const std::string& name, std::uint64_t size) {
    using zip::testing::put_le;
    // One 1 MiB zero buffer is fed repeatedly, and crc32 runs over exactly the bytes handed to
    // deflate, so the whole entry never exists in memory.
    std::vector<char> zeros(1 << 20, 0);
    z_stream z{};
    // Negative window bits give raw deflate without a zlib wrapper, which zip method 8 expects.
    // Level 1 keeps it fast.
    deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string packed;
    std::vector<char> out(1 << 16);
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t left = size;;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(n);
        // Z_FINISH goes only with the last piece. With size 0, the first pass already has left ==
        // 0 and finishes an empty stream.
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int ret;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            ret = deflate(&z, flush);
            packed.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
        if (left == 0) break;
    }
    deflateEnd(&z);
    std::string local, dir;
    // Local and central headers share their middle fields: version 20, no flags, method 8, zero
    // time and date, CRC, packed and unpacked sizes in 4 bytes each, name length, and no extra
    // field. The central header adds a version-made-by field before them and attribute and offset
    // fields after.
    auto header = [&](std::string& s, bool central) {
        put_le(s, central ? 0x02014b50 : 0x04034b50, 4);
        if (central) put_le(s, 0x031e, 2);
        put_le(s, 20, 2);
        put_le(s, 0, 2);
        put_le(s, 8, 2);
        put_le(s, 0, 4);
        put_le(s, crc, 4);
        put_le(s, packed.size(), 4);
        put_le(s, size, 4);
        put_le(s, name.size(), 2);
        put_le(s, 0, 2);
        if (central) {
            put_le(s, 0, 6);  // comment length, disk, internal attributes
            put_le(s, 0, 4);  // external attributes
            // Offset 0 is right because the local header begins the archive.
            put_le(s, 0, 4);  // local header offset
        }
        s += name;
    };
    header(local, false);
    local += packed;
    header(dir, true);
    std::string zip = local + dir;
    // End-of-central-directory record: disk numbers 0, one entry on this disk and one in total,
    // the directory's size, and its offset, which is local.size() because the directory follows
    // the local part directly.
    put_le(zip, 0x06054b50, 4);
    put_le(zip, 0, 4);
    put_le(zip, 1, 2);
    put_le(zip, 1, 2);
    put_le(zip, dir.size(), 4);
    put_le(zip, local.size(), 4);
    put_le(zip, 0, 2);
    return zip;
}

TEST_F(Packages, EntrySizeLimit) {
    // Zeros begin a chunk of length 0: an entry of exactly the limit is decoded (and fails
    // there), one byte more is refused.
    auto a = load_iwa_objects(put("at.key", zeros_zip("Index/big.iwa", k_iwa_limit)));
    ASSERT_FALSE(a);
    // At exactly k_iwa_limit the entry passes the size check and is decoded, so the failure comes
    // from the Snappy stage on the zeros.
    EXPECT_EQ(a.error(), "iwork: Index/big.iwa: snappy: bad length");
    auto b = load_iwa_objects(put("over.key", zeros_zip("Index/big.iwa", k_iwa_limit + 1)));
    ASSERT_FALSE(b);
    // One byte over, the error names only the entry and its size, with no decoder stage.
    EXPECT_EQ(b.error(), "iwork: Index/big.iwa is too large");
}

}  // namespace
}  // namespace kiv::iwork
