#include "archive/archive.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <atomic>
#include <regex>
#include <thread>

#include "archive/compressed.h"
#include "archive/extract.h"
#include "archive/test_util.h"
#include "util/encode.h"
#include "util/path.h"

namespace kiv::archive {
namespace {

using namespace kiv::archive::testing;

const std::string k_readme = "hello archive\n";
const std::string k_notes = "# Notes\n\nSome *markdown* here.\n";

std::string wave() {
    std::string s(6000, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7) & 0xff);
    return s;
}

std::string list(const std::string& path, const std::string& inner = "") {
    auto r = list_archive(path, inner);
    return r ? *r : "ERROR " + r.error();
}
std::string entry(const std::string& path, const std::string& e) {
    auto r = read_archive_entry(path, e);
    return r ? *r : "ERROR " + r.error();
}

// ---- listings of archives made by real tools ----

TEST(Listing, FixturesOfEveryKind) {
    const std::string tar_rows =
        "[\"docs/\",0,0,true],[\"docs/readme.txt\",14,14,false],[\"docs/notes.md\",31,31,false],"
        "[\"docs/empty.txt\",0,0,false]";
    struct Case {
        const char* file;
        const char* inner;
        std::string json;
    } cases[] = {
        {"sample.tar.gz", "", "{\"entries\":[" + tar_rows + "],\"truncated\":false}"},
        {"sample.tar.xz", "", "{\"entries\":[" + tar_rows + "],\"truncated\":false}"},
        {"notes.md.xz", "", "{\"entries\":[[\"notes.md\",31,88,false]],\"truncated\":false}"},
        {"plain.gz", "", "{\"entries\":[[\"plain\",14,34,false]],\"truncated\":false}"},
        {"named.gz", "", "{\"entries\":[[\"notes.txt\",14,44,false]],\"truncated\":false}"},
        {"lzma2.7z", "",
         "{\"entries\":[[\"docs\",0,0,true],[\"docs/empty.txt\",0,0,false],[\"docs/notes.md\",31,0,"
         "false],[\"docs/"
         "readme.txt\",14,0,false],[\"wave.bin\",6000,0,false]],\"truncated\":false}"},
        {"empty.zip", "", "{\"entries\":[],\"truncated\":false}"},
        {"empty.tar", "", "{\"entries\":[],\"truncated\":false}"},
        {"nested.zip", "lib/b.tar", "{\"entries\":[[\"c.txt\",8,8,false]],\"truncated\":false}"},
        {"nested.zip", "inner.zip",
         "{\"entries\":[[\"docs/\",0,0,true],[\"docs/readme.txt\",14,14,false],[\"docs/notes.md\","
         "31,31,false],[\"docs/empty.txt\",0,0,false]],\"truncated\":false}"},
    };
    for (const auto& c : cases) EXPECT_EQ(list(fixture(c.file), c.inner), c.json) << c.file;
    std::string zip = list(fixture("nested.zip"));
    EXPECT_NE(zip.find("[\"inner.zip\",465,"), std::string::npos) << zip;
    EXPECT_NE(zip.find("[\"lib/b.tar\",10240,"), std::string::npos) << zip;
}

// ---- entries, through every decoder ----

std::string xz_oracle(const std::string& file) {
    std::string in = slurp(file), out(1 << 20, '\0');
    std::uint64_t limit = UINT64_MAX;
    std::size_t in_pos = 0, out_pos = 0;
    EXPECT_EQ(lzma_stream_buffer_decode(
                  &limit, 0, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), &in_pos,
                  in.size(), reinterpret_cast<std::uint8_t*>(out.data()), &out_pos, out.size()),
              LZMA_OK);
    out.resize(out_pos);
    return out;
}

TEST(Entries, EveryCoderGivesTheOriginalBytes) {
    struct Case {
        const char* file;
        const char* entry;
        std::string bytes;
    } cases[] = {
        {"sample.tar.gz", "docs/readme.txt", k_readme},
        {"sample.tar.xz", "docs/notes.md", k_notes},
        {"sample.tar.xz", "docs/empty.txt", ""},
        {"notes.md.xz", "notes.md", k_notes},
        {"named.gz", "notes.txt", k_readme},
        {"plain.gz", "plain", k_readme},
        {"lzma2.7z", "docs/readme.txt", k_readme},
        {"lzma2.7z", "wave.bin", wave()},
        {"lzma2.7z", "docs/empty.txt", ""},
        {"delta-lzma.7z", "wave.bin", wave()},
        {"delta-lzma.7z", "docs/readme.txt", k_readme},
        {"deflate.7z", "docs/readme.txt", k_readme},
        {"wave.bin.xz", "wave.bin", wave()},
        {"wave-nocheck.bin.xz", "wave-nocheck.bin", wave()},
        {"notes-sha256.md.xz", "notes-sha256.md", k_notes},
        {"code.x86.xz", "code.x86", xz_oracle(fixture("code.x86.xz"))},
        {"code.arm64.xz", "code.arm64", xz_oracle(fixture("code.arm64.xz"))},
        // The 7z CRC of each entry is checked, so these pin our BCJ filters too.
        {"bcj.7z", "code.x86", xz_oracle(fixture("code.x86.xz"))},
        {"arm64.7z", "code.arm64", xz_oracle(fixture("code.arm64.xz"))},
        {"nested.zip", "inner.zip!/docs/notes.md", k_notes},
        {"nested.zip", "lib/b.tar!/c.txt", "inner c\n"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(entry(fixture(c.file), c.entry) == c.bytes) << c.file << " " << c.entry;
    EXPECT_EQ(xz_oracle(fixture("code.x86.xz")).size(), 8800u);
}

TEST(Entries, RefusalsSayWhy) {
    struct Case {
        const char* file;
        const char* entry;
        const char* error;
    } cases[] = {
        {"sample.tar.gz", "docs/", "archive: docs/ is a folder"},
        {"lzma2.7z", "docs", "archive: docs is a folder"},
        {"lzma2.7z", "nope", "archive: entry not found: nope"},
        {"named.gz", "notes.TXT", "archive: entry not found: notes.TXT"},
        {"ppmd.7z", "docs/readme.txt", "7z: compression method PPMd is not supported"},
        {"bcj2.7z", "code.x86", "7z: compression method BCJ2 is not supported"},
        {"encrypted.7z", "docs/readme.txt",
         "7z: entry is encrypted (AES); passwords are not supported"},
        {"encrypted.zip", "docs/readme.txt",
         "zip: entry docs/readme.txt is encrypted; passwords are not supported"},
        // No member missing.zip: the name asked for is the whole of it.
        {"nested.zip", "missing.zip!/x", "zip: entry not found: missing.zip!/x"},
        {"nested.zip", "lib/b.tar!/c.txt!/x",
         "archive: not a recognised archive (zip, tar, gz, xz or 7z)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry(fixture(c.file), c.entry), std::string("ERROR ") + c.error) << c.file;
    // Encrypted contents with a plain header still list; an encrypted header does not.
    EXPECT_NE(list(fixture("encrypted.7z")).find("docs/readme.txt"), std::string::npos);
    EXPECT_NE(list(fixture("encrypted.zip")).find("docs/readme.txt"), std::string::npos);
    EXPECT_EQ(list(fixture("encrypted-header.7z")),
              "ERROR 7z: the file list is encrypted; passwords are not supported");
}

// ---- damaged files never crash, hang or pass silently ----

TEST(Damage, TruncatedAndCorruptedFixturesGiveAreaTexts) {
    const std::regex area("^ERROR [a-z0-9]+: .+");
    TempDir dir;
    const char* files[] = {"sample.tar.gz", "sample.tar.xz", "notes.md.xz",
                           "named.gz",      "lzma2.7z",      "bcj.7z",
                           "delta-lzma.7z", "nested.zip",    "code.x86.xz"};
    for (const char* f : files) {
        std::string bytes = slurp(fixture(f));
        std::vector<std::string> variants;
        for (std::size_t cut : {std::size_t(1), std::size_t(7), bytes.size() / 2, bytes.size() - 1})
            variants.push_back(bytes.substr(0, cut));
        for (std::size_t at = 0; at < bytes.size();
             at += std::max<std::size_t>(1, bytes.size() / 20)) {
            std::string b = bytes;
            b[at] = static_cast<char>(b[at] ^ 0x5a);
            variants.push_back(std::move(b));
        }
        for (const auto& v : variants) {
            std::string p = dir.write(f, v);
            for (const std::string& r : {list(p), entry(p, "docs/readme.txt"), entry(p, "wave.bin"),
                                         entry(p, "inner.zip!/docs/notes.md")}) {
                if (r.starts_with("ERROR")) {
                    EXPECT_TRUE(std::regex_search(r, area)) << f << ": " << r;
                }
            }
        }
    }
    // The gzip CRC and a truncated xz stream are caught, not served.
    std::string gz = slurp(fixture("named.gz"));
    gz[gz.size() - 6] ^= 1;
    std::string p = dir.write("crc.gz", gz);
    // (A stream this small ends inside the read that looks for a tar header.)
    EXPECT_EQ(entry(p, "notes.txt"),
              "ERROR archive: not a valid compressed stream: gzip data is corrupt (incorrect data "
              "check)");
    std::string s7 = slurp(fixture("lzma2.7z"));
    EXPECT_TRUE(entry(dir.write("cut.7z", s7.substr(0, s7.size() - 40)), "wave.bin")
                    .starts_with("ERROR 7z: "));
}

// ---- kinds ----

TEST(Kinds, MagicThenName) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        const char* result;  // the listing's error, or "ok"
    } cases[] = {
        {"x.zip", "", "zip: the file is empty (0 bytes)"},
        {"x.zip", "P", "zip: not a valid archive: "},
        {"x.dat", "P", "archive: not a recognised archive (zip, tar, gz, xz or 7z)"},
        {"x.zip", "BZh91AY", "archive: bzip2 is not supported"},
        {"x.tar", std::string("\x28\xb5\x2f\xfd\x00", 5), "archive: zstd is not supported"},
        {"backup.TAR", std::string(100, 'a'), "tar: truncated header"},
        {"x.bin", std::string(512, 'a'),
         "archive: not a recognised archive (zip, tar, gz, xz or 7z)"},
        {"stub.exe", std::string(600, 'M') + stored_zip({{"a", "b"}}),
         "archive: not a recognised archive (zip, tar, gz, xz or 7z)"},
        {"stub.jar", std::string(600, 'M') + stored_zip({{"a", "b"}}), "ok"},
    };
    for (const auto& c : cases) {
        auto r = list_archive(dir.write(c.name, c.bytes), "");
        if (std::string_view(c.result) == "ok")
            EXPECT_TRUE(r) << c.name << r.error();
        else
            EXPECT_TRUE(!r && r.error().starts_with(c.result))
                << c.name << " " << (r ? *r : r.error());
    }
}

TEST(Kinds, SharedBytesAreReadFromTheStartByEveryReader) {
    auto bytes = std::make_shared<const std::string>(slurp(fixture("lzma2.7z")));
    ArchiveSource src{"x.7z", bytes};
    auto r1 = open_archive_source(src);
    char buf[10];
    ASSERT_TRUE((*r1)->read(buf));
    EXPECT_EQ(detect_archive_kind(src).value(), ArchiveKind::SevenZ);
    EXPECT_EQ(extract_archive_entry(src, "docs/readme.txt", 100).value(), k_readme);
}

// ---- tar headers ----

std::string tar_of(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s + std::string(1024, '\0');
}

TEST(Tar, HeaderFieldsAndRecords) {
    auto size_field = [](std::string f) {
        f.resize(12, '\0');
        return f;
    };
    TarHeader octal{.name = "a", .size_field = size_field(std::string("00000001750\0", 12))};
    TarHeader spaces{.name = "b", .size_field = size_field("   1750 ")};
    TarHeader base256{.name = "big"};
    base256.size_field = std::string("\x80\0\0\0\0\0\0\x01\x2a\x05\xf2\x00", 12);
    TarHeader signed_sum{.name = "\xe9t\xe9", .size = 0, .signed_sum = true};
    TarHeader prefix{.name = "file", .prefix = "dir"};
    TarHeader gnu{.name = "file", .magic = "ustar  ", .prefix = "dir"};
    TarHeader link{.name = "link", .size = 100, .type = '2'};
    std::string pax =
        "17 path=pax/name\n"
        "10 size=3\n";
    std::string t = tar_of({
        tar_header(octal) + std::string(1024, 'x'),
        tar_header(spaces) + std::string(1024, 'y'),
        tar_header(signed_sum),
        tar_header(prefix),
        tar_header(gnu),
        tar_header(link),
        tar_member("ignored", std::string(200, 'L') + std::string(1, '\0'), 'L') +
            tar_member("short", "data"),
        tar_member("pax", pax, 'x') + tar_member("paxed", "abcdef"),
        tar_member("after", "12"),
        tar_member("vol", "", 'V'),
        tar_header(base256),
    });
    TempDir dir;
    std::string p = dir.write("t.tar", t);
    std::string l = list(p);
    const char* rows[] = {"[\"a\",1000,1000,false]",
                          "[\"b\",1000,1000,false]",
                          "[\"\xef\xbf\xbdt\xef\xbf\xbd\",0,0,false,\"%E9t%E9\"]",
                          "[\"dir/file\",0,0,false]",
                          "[\"file\",0,0,false]",
                          "[\"link\",0,0,false]",
                          "[\"pax/name\",3,3,false]",
                          "[\"after\",2,2,false]",
                          "[\"big\",5000000000,5000000000,false]"};
    for (const char* r : rows) EXPECT_NE(l.find(r), std::string::npos) << r << "\n" << l;
    EXPECT_NE(l.find("[\"" + std::string(200, 'L') + "\",4,4,false]"), std::string::npos);
    EXPECT_EQ(l.find("vol"), std::string::npos);
    // Truncated by design: the last member claims 5 GB that the file does not hold.
    EXPECT_EQ(entry(p, "pax/name"), "abc");
    EXPECT_EQ(entry(p, "after"), "12");
    EXPECT_EQ(entry(p, "vol"), "");
    EXPECT_EQ(entry(p, "big"),
              "ERROR archive: entry big is 5000000000 bytes, over the 67108864 byte limit");
}

TEST(Tar, DamageAndLimits) {
    TempDir dir;
    std::string four =
        tar_member("1", "a") + tar_member("2", "b") + tar_member("3", "c") + tar_member("4", "d");
    std::string bad = tar_member("5", "e");
    bad[0] ^= 1;  // checksum no longer matches
    EXPECT_EQ(
        list(dir.write("five.tar", four + bad)),
        "{\"entries\":[[\"1\",1,1,false],[\"2\",1,1,false],[\"3\",1,1,false],[\"4\",1,1,false]],"
        "\"truncated\":true}");
    EXPECT_EQ(list(dir.write("first.tar", bad + four)),
              "ERROR tar: bad header checksum (not a tar archive, or corrupt)");
    EXPECT_EQ(list(dir.write("cut.tar", tar_member("1", "a").substr(0, 300))),
              "ERROR tar: truncated header");
    EXPECT_TRUE(list(dir.write("end.tar", four)).ends_with("\"truncated\":false}"));
    TarHeader x{.name = "x", .size_field = std::string("12x", 3)};
    EXPECT_EQ(list(dir.write("x.tar", tar_header(x))), "ERROR tar: bad size field");
    std::string meta(1 << 20, 'm');
    EXPECT_EQ(list(dir.write("m1.tar", tar_member("g", meta, 'g') + tar_member("ok", ""))),
              "{\"entries\":[[\"ok\",0,0,false]],\"truncated\":false}");
    EXPECT_EQ(list(dir.write("m2.tar", tar_member("g", meta + "m", 'g'))),
              "ERROR tar: 1048577-byte metadata record is too large");
    std::string dup = tar_member("same", "first") + tar_member("same", "second");
    EXPECT_EQ(entry(dir.write("dup.tar", dup), "same"), "first");
}

// A tar cut short is listed as far as it goes and marked truncated, never taken for a whole
// archive; extended headers count as part of their member.
TEST(Tar, ACutArchiveIsNotTakenForItsEnd) {
    TempDir dir;
    const std::string one = tar_member("1", "a"), big = tar_member("big", std::string(2000, 'b'));
    const std::string pax = tar_member("PaxHeader", "18 path=long/name\n", 'x');
    const std::string rows1 = "{\"entries\":[[\"1\",1,1,false]";
    const std::string rows2 = rows1 + ",[\"big\",2000,2000,false]";
    struct Case {
        const char* name;
        std::string bytes, listing;
    } cases[] = {
        {"data.tar", one + big.substr(0, 1500), rows2 + "],\"truncated\":true}"},
        {"first.tar", big.substr(0, 1500),
         "{\"entries\":[[\"big\",2000,2000,false]],\"truncated\":true}"},
        {"padding.tar", one + big.substr(0, 512 + 2000), rows2 + "],\"truncated\":false}"},
        {"pax.tar", one + pax, rows1 + "],\"truncated\":true}"},
        {"paxend.tar", one + pax + std::string(1024, '\0'), rows1 + "],\"truncated\":true}"},
        {"paxok.tar", one + pax + tar_member("x", "") + std::string(1024, '\0'),
         rows1 + ",[\"long/name\",0,0,false]],\"truncated\":false}"},
        {"global.tar", tar_member("g", "9 a=b\n", 'g') + one, rows1 + "],\"truncated\":false}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list(dir.write(c.name, c.bytes)), c.listing) << c.name;
        // Read forward from a stream, a missing padding is already a cut.
        if (std::string_view(c.name) != "padding.tar")
            EXPECT_EQ(list(dir.write(std::string(c.name) + ".gz", gzip_bytes(c.bytes))), c.listing)
                << c.name;
    }
    EXPECT_EQ(entry(dir.path("data.tar"), "1"), "a");
}

std::string gunzip(const std::string& gz) {
    z_stream z{};
    inflateInit2(&z, 16 + 15);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return out;
}

// The files of the sparse fixtures, as they were on disk.
std::string holey() {
    std::string s(3000004, '\0');
    s.replace(0, 4, "head");
    s.replace(3000000, 4, "tail");
    return s;
}
std::string regions() {
    std::string s(6 << 20, '\0');
    for (int k = 0; k < 6; ++k) {
        std::string line = fmt::format("block {}\n", k);
        s.replace(static_cast<std::size_t>(k) << 20, line.size(), line);
    }
    return s;
}

TEST(Tar, SparseFilesOfEveryFormatComeBackWhole) {
    // GNU 'S' headers (one with an extension block), pax 0.0, 0.1 and 1.0 (GNU tar's and
    // bsdtar's), each read from the gzip stream and from the plain tar.
    TempDir dir;
    const std::string want_holey = holey(), want_regions = regions();
    for (const char* f : {"sparse-gnu.tar.gz", "sparse-pax00.tar.gz", "sparse-pax01.tar.gz",
                          "sparse-posix.tar.gz", "sparse-bsdtar.tar.gz"}) {
        std::string plain = std::string(f).substr(0, std::strlen(f) - 3);
        for (const std::string& p : {fixture(f), dir.write(plain, gunzip(slurp(fixture(f))))}) {
            std::string l = list(p);
            std::regex rows(R"(\{"entries":\[\["holey\.bin",3000004,\d+,false\],)"
                            R"(\["regions\.bin",6291456,\d+,false\],\["after\.txt",6,6,false\]\],)"
                            R"("truncated":false\})");
            EXPECT_TRUE(std::regex_match(l, rows)) << p << "\n" << l;
            EXPECT_TRUE(entry(p, "holey.bin") == want_holey) << p;
            EXPECT_TRUE(entry(p, "regions.bin") == want_regions) << p;
            EXPECT_EQ(entry(p, "after.txt"), "after\n") << p;
        }
    }
}

// A GNU 'S' member: map entries (offset, size) in the header, the real size, the data.
std::string old_sparse(const std::string& name,
                       std::vector<std::pair<std::uint64_t, std::uint64_t>> map, std::uint64_t real,
                       const std::string& data) {
    TarHeader h{.name = name, .size = data.size(), .type = 'S', .magic = "ustar  "};
    std::string b = tar_header(h);
    for (std::size_t i = 0; i < map.size() && i < 4; ++i) {
        std::string e = fmt::format("{:011o}", map[i].first) + '\0' +
                        fmt::format("{:011o}", map[i].second) + '\0';
        b.replace(386 + i * 24, 24, e);
    }
    b.replace(483, 12, fmt::format("{:011o}", real) + '\0');
    // The checksum again, over the new fields.
    std::memset(b.data() + 148, ' ', 8);
    std::uint64_t sum = 0;
    for (char c : b) sum += static_cast<std::uint8_t>(c);
    std::string chk = fmt::format("{:06o}", sum);
    std::memcpy(b.data() + 148, chk.data(), 6);
    b[154] = '\0';
    return b + pad512(data);
}

TEST(Tar, SparseMapsAreCheckedAndTheLimitIsTheRealSize) {
    TempDir dir;
    auto pax_sparse = [](const std::string& records, const std::string& data) {
        return tar_member("PaxHeaders/x", records, 'x') + tar_member("GNUSparseFile.0/x", data);
    };
    auto rec = [](std::string kv) {
        std::size_t n = kv.size() + 3;
        if (std::to_string(n).size() + kv.size() + 2 != n) ++n;
        return fmt::format("{} {}\n", n, kv);
    };
    std::string v01 =
        rec("GNU.sparse.major=0") + rec("GNU.sparse.minor=1") + rec("GNU.sparse.name=big.img");
    // 2 GiB listed as such though only 3 bytes are stored; the served limit holds the real size.
    std::string big =
        pax_sparse(v01 + rec("GNU.sparse.size=2147483648") + rec("GNU.sparse.map=5,3"), "abc");
    std::string p = dir.write("big.tar", big + tar_member("next", "n"));
    EXPECT_EQ(list(p),
              "{\"entries\":[[\"big.img\",2147483648,3,false],[\"next\",1,1,false]],\"truncated\":"
              "false}");
    EXPECT_EQ(entry(p, "big.img"),
              "ERROR archive: entry big.img is 2147483648 bytes, over the 67108864 byte limit");
    EXPECT_EQ(entry(p, "next"), "n");
    // An old GNU header whose file is 2 GiB with nothing stored.
    std::string gnu = old_sparse("empty.img", {{2147483648, 0}}, 2147483648, "");
    EXPECT_EQ(list(dir.write("gnu.tar", gnu)),
              "{\"entries\":[[\"empty.img\",2147483648,0,false]],\"truncated\":false}");
    EXPECT_EQ(entry(dir.write("small.tar", old_sparse("s", {{2, 2}, {6, 1}}, 8, "xyz")), "s"),
              std::string("\0\0xy\0\0z\0", 8));

    struct Case {
        std::string records;
        std::string data;
        const char* error;
    } cases[] = {
        {rec("GNU.sparse.size=10") + rec("GNU.sparse.map=4,3,2,1"), "abcd",
         "tar: bad sparse map"},  // backwards
        {rec("GNU.sparse.size=10") + rec("GNU.sparse.map=8,3"), "abc",
         "tar: bad sparse map"},  // past the end
        {rec("GNU.sparse.size=10") + rec("GNU.sparse.map=0,8"), "abc",
         "tar: entry is truncated"},  // data missing
        {rec("GNU.sparse.size=10") + rec("GNU.sparse.map=0,x"), "abc", "tar: bad sparse map"},
        {rec("GNU.sparse.major=1") + rec("GNU.sparse.minor=0") + rec("GNU.sparse.realsize=10"),
         pad512("1\n2\n") + "ab", "tar: bad sparse map"},  // the map ends inside a number
    };
    for (const auto& c : cases) {
        std::string t = dir.write("bad.tar", pax_sparse(v01 + c.records, c.data));
        EXPECT_EQ(entry(t, "big.img"), std::string("ERROR ") + c.error) << c.records;
    }
    std::string v10 = rec("GNU.sparse.major=1") + rec("GNU.sparse.minor=0") +
                      rec("GNU.sparse.name=v10") + rec("GNU.sparse.realsize=6");
    std::string ok = dir.write("v10.tar", pax_sparse(v10, pad512("2\n1\n2\n4\n1\n") + "abc"));
    EXPECT_EQ(list(ok), "{\"entries\":[[\"v10\",6,515,false]],\"truncated\":false}");
    EXPECT_EQ(entry(ok, "v10"), std::string("\0ab\0c\0", 6));
}

TEST(Tar, FoldersHaveNoDataWhateverTheirSizeField) {
    // Written by hand as some tools do: a folder header (by type, and by a name ending in "/")
    // that declares 1,024 bytes it does not hold, then a file.
    TempDir dir;
    for (char type : {'5', '0', '\0'}) {
        TarHeader d{.name = "d/", .size = 1024, .type = type};
        std::string p = dir.write("dir.tar", tar_header(d) + tar_member("d/after.txt", "hi"));
        EXPECT_EQ(
            list(p),
            "{\"entries\":[[\"d/\",0,0,true],[\"d/after.txt\",2,2,false]],\"truncated\":false}")
            << int(type);
        EXPECT_EQ(entry(p, "d/after.txt"), "hi");
    }
}

// ---- hard links ----

// The files of the hard-link fixtures as extracting them leaves them on disk, each name with
// the size it is listed with.
std::vector<std::pair<std::string, std::string>> linked_files() {
    const std::string far = "./long-folder-name-" + std::string(90, 'x') + "/";
    const std::string both = "a file whose names are long\n";
    return {{"./a.txt", "alpha\n"},
            {"./b.txt", "alpha\n"},
            {"./c.txt", "bravo\n"},
            {far + "c-linked-from-afar.txt", "bravo\n"},
            {far + "first-name-of-the-file.txt", both},
            {far + "second-name-of-the-same-file.txt", both}};
}

// GNU tar's hard links (second names of a file), with long names and long link names as GNU
// records and as pax records: each opens with its file's bytes and is listed with its size,
// from the compressed stream, from the plain tar and from the tar inside a zip.
TEST(Tar, HardLinksOpenWithTheBytesOfTheFileTheyName) {
    TempDir dir;
    const std::string gnu = gunzip(slurp(fixture("hardlinks-gnu.tar.gz")));
    const std::string posix = xz_oracle(fixture("hardlinks-posix.tar.xz"));
    const std::string zip =
        dir.write("both.zip", stored_zip({{"gnu.tar", gnu}, {"posix.tar", posix}}));
    struct Source {
        std::string path, prefix;
    } sources[] = {
        {fixture("hardlinks-gnu.tar.gz"), ""},
        {fixture("hardlinks-posix.tar.xz"), ""},
        {dir.write("gnu.tar", gnu), ""},
        {dir.write("posix.tar", posix), ""},
        {zip, "gnu.tar!/"},
        {zip, "posix.tar!/"},
    };
    for (const Source& src : sources) {
        std::string inner = src.prefix.empty() ? "" : src.prefix.substr(0, src.prefix.size() - 2);
        std::string l = list(src.path, inner);
        for (const auto& [name, bytes] : linked_files()) {
            EXPECT_EQ(entry(src.path, src.prefix + name), bytes) << src.path << " " << name;
            std::string row = "[\"" + name + "\"," + std::to_string(bytes.size()) + ",";
            EXPECT_NE(l.find(row), std::string::npos) << src.path << " " << row << "\n" << l;
        }
    }
}

// A link names the last member of its target's name before it, as extracting leaves the file
// on disk; a link to a link is followed; a target that is missing, comes later or is a folder,
// and a chain too long, say so. Each case is read through a seek and through a gzip stream.
TEST(Tar, HardLinkTargetsAsExtractingLeavesThem) {
    auto hard = [](std::string name, std::string target) {
        return tar_header({.name = std::move(name), .type = '1', .link = std::move(target)});
    };
    const std::string v1 = tar_member("a", "first"), v2 = tar_member("a", "second!");
    std::string chain = tar_member("f0", "end of the chain");
    for (int i = 1; i <= 5; ++i) chain += hard(fmt::format("f{}", i), fmt::format("f{}", i - 1));
    // A pax size record is the one sign that a link carries bytes of its own.
    std::string with_data = tar_member("PaxHeader", "10 size=3\n", 'x') +
                            tar_header({.name = "own", .size = 3, .type = '1', .link = "a"}) +
                            pad512("own");
    TarHeader sized_link{.name = "b", .size = 512, .type = '1', .link = "a"};
    struct Case {
        const char* what;
        std::string tar;
        const char* name;
        std::string want;
        std::uint64_t listed;
    } cases[] = {
        {"plain", tar_of({v1, hard("b", "a")}), "b", "first", 5},
        {"the last before it", tar_of({v1, v2, hard("b", "a")}), "b", "second!", 7},
        {"not one after it", tar_of({v1, hard("b", "a"), v2}), "b", "first", 5},
        {"size field ignored", tar_of({v1, tar_header(sized_link), tar_member("c", "z")}), "c", "z",
         1},
        {"through a link", tar_of({v1, hard("b", "a"), hard("c", "b")}), "c", "first", 5},
        {"four links", tar_of({chain}), "f4", "end of the chain", 16},
        {"pax linkpath",
         tar_of({v1, tar_member("PaxHeader", "14 linkpath=a\n", 'x') + hard("b", "zz")}), "b",
         "first", 5},
        {"GNU long link name",
         tar_of({v1, tar_member("././@LongLink", "a", 'K') + hard("b", "zz")}), "b", "first", 5},
        {"a name escaped in the listing",
         tar_of({tar_member("q\"\\\x01\xff", "first"), hard("b", "q\"\\\x01\xff")}), "b", "first",
         5},
        // As Python's test archive has it: one path, spelled two ways.
        {"a target with ./", tar_of({tar_member("d/a", "first"), hard("b", "./d/a")}), "b", "first",
         5},
        {"a member with ./", tar_of({tar_member("./d/a", "first"), hard("b", "d/a")}), "b", "first",
         5},
        {"a target with //", tar_of({tar_member("d/a", "first"), hard("b", "d//a")}), "b", "first",
         5},
        {"a target with /./", tar_of({tar_member("d/a", "first"), hard("b", "d/./a")}), "b",
         "first", 5},
        {"a member with //", tar_of({tar_member("d//a", "first"), hard("b", "./d/a")}), "b",
         "first", 5},
        {"through a link spelled otherwise",
         tar_of({tar_member("d/a", "first"), hard("d/b", "d/./a"), hard("c", "./d//b")}), "c",
         "first", 5},
        {"another path with the same components",
         tar_of({tar_member("d/a", "first"), hard("b", "da")}), "b",
         "ERROR tar: hard link b: its target da is not in the archive", 0},
        {"bytes of its own", tar_of({v1, with_data, tar_member("c", "z")}), "own", "own", 3},
        {"after one with bytes", tar_of({v1, with_data, tar_member("c", "z")}), "c", "z", 1},
        {"missing", tar_of({v1, hard("b", "nothing")}), "b",
         "ERROR tar: hard link b: its target nothing is not in the archive", 0},
        {"later", tar_of({hard("b", "a"), v1}), "b",
         "ERROR tar: hard link b: its target a comes after it in the archive", 0},
        {"itself", tar_of({hard("b", "b")}), "b",
         "ERROR tar: hard link b: its target b is not in the archive", 0},
        {"a folder", tar_of({tar_member("d/", "", '5'), hard("b", "d/")}), "b",
         "ERROR archive: b is a folder", 0},
        // (Listed with its size all the same: the listing follows any chain for free.)
        {"five links", tar_of({chain}), "f5", "ERROR tar: hard link f5: more than 4 links in a row",
         16},
    };
    TempDir dir;
    for (const Case& c : cases) {
        for (const std::string& p :
             {dir.write("t.tar", c.tar), dir.write("t.tar.gz", gzip_bytes(c.tar))}) {
            EXPECT_EQ(entry(p, c.name), c.want) << c.what << " " << p;
            std::string row = fmt::format("[\"{}\",{},", c.name, c.listed);
            std::string l = list(p);
            EXPECT_NE(l.find(row), std::string::npos) << c.what << " " << row << "\n" << l;
        }
    }
    // The limit holds for the bytes a link stands for, named after the link.
    std::string big = tar_of({tar_member("a", std::string(100, 'x')), hard("b", "a")});
    for (const std::string& p : {dir.write("b.tar", big), dir.write("b.tar.gz", gzip_bytes(big))}) {
        auto src = file_archive_source(p);
        EXPECT_EQ(extract_archive_entry(src, "b", 99).error(),
                  "archive: entry b is 100 bytes, over the 99 byte limit");
        EXPECT_EQ(extract_archive_entry(src, "b", 100).value(), std::string(100, 'x'));
    }
}

// Names as a Latin-1 system writes them: members whose names differ only in a byte that is not
// UTF-8 are listed apart (text, then the bytes), each opens by its own bytes, and a hard link
// names its target by its bytes; in the header, in GNU long names and pax records, in a stream
// and in a nested archive.
TEST(Tar, NamesThatAreNotUtf8AreTheirBytes) {
    auto pax = [](std::string key, std::string value) {
        std::string rec = " " + key + "=" + value + "\n";
        std::size_t n = rec.size() + 2;  // (the length's own digits; these records are short)
        return tar_member("PaxHeader", std::to_string(n) + rec, 'x');
    };
    const std::string grave = "m\xe8mber.txt", acute = "m\xe9mber.txt";
    const std::string t = tar_of({
        tar_member(grave, "grave\n"),
        tar_member(acute, "acute!\n"),
        tar_header({.name = "z\xe8.txt", .type = '1', .link = grave}),
        pax("path", "p\xe8.txt") + tar_member("ignored", "pax\n"),
        tar_member("././@LongLink", "l\xe9" + std::string(120, 'o'), 'L') +
            tar_member("ignored", "long\n"),
        pax("linkpath", acute) + tar_header({.name = "y\xe9.txt", .type = '1', .link = "zz"}),
    });
    const std::string long_name = "l\xe9" + std::string(120, 'o');
    const std::pair<std::string, std::string> members[] = {
        {grave, "grave\n"},     {acute, "acute!\n"},   {"z\xe8.txt", "grave\n"},
        {"p\xe8.txt", "pax\n"}, {long_name, "long\n"}, {"y\xe9.txt", "acute!\n"},
    };
    TempDir dir;
    const std::string zip = dir.write("n.zip", stored_zip({{"in.tar", t}}));
    for (const auto& [path, prefix] : std::vector<std::pair<std::string, std::string>>{
             {dir.write("n.tar", t), ""},
             {dir.write("n.tar.gz", gzip_bytes(t)), ""},
             {zip, "in.tar!/"},
             {dir.write("outer.tar", tar_of({tar_member("in\xe9.tar", t)})), "in\xe9.tar!/"}}) {
        std::string l = list(path, prefix.empty() ? "" : prefix.substr(0, prefix.size() - 2));
        for (const auto& [name, bytes] : members) {
            EXPECT_EQ(entry(path, prefix + name), bytes) << path << " " << name;
            std::string row =
                util::json_string(util::lossy_utf8(name)) + fmt::format(",{},", bytes.size());
            std::string exact = ",\"" + util::percent_encode(name) + "\"]";
            std::size_t at = l.find("[" + row);
            ASSERT_NE(at, std::string::npos) << path << " " << row << "\n" << l;
            EXPECT_EQ(l.substr(l.find(']', at) - exact.size() + 1, exact.size()), exact) << l;
        }
        // The text alone names no member: it stands for two.
        EXPECT_EQ(entry(path, prefix + "m\xef\xbf\xbdmber.txt"),
                  "ERROR archive: entry not found: m\xef\xbf\xbdmber.txt");
    }
    // A compressed single file keeps the bytes of its stored name.
    std::string gz = dir.write("one.gz", gzip_bytes("latin\n", "caf\xe9.txt"));
    EXPECT_EQ(list(gz), fmt::format("{{\"entries\":[[\"caf\xef\xbf\xbd.txt\",6,{},false,"
                                    "\"caf%E9.txt\"]],\"truncated\":false}}",
                                    slurp(gz).size()));
    EXPECT_EQ(entry(gz, "caf\xe9.txt"), "latin\n");
}

// A name may hold "!/" itself (a member under a folder whose name ends in "!"): the levels of an
// address end where the archive holds a member of that name, so every listed member opens, in
// tar, zip, a stream and nested archives alike; addresses of nested archives are read as before.
TEST(Archive, NamesHoldingTheLevelSeparator) {
    const std::string inner_zip = stored_zip({{"x.txt", "inner x\n"}, {"Hi!/deep.txt", "deep\n"}});
    const std::vector<std::pair<std::string, std::string>> members = {
        {"Hello!/readme.txt", "hello readme\n"},
        {"notes.zip!/x.txt", "not in a zip\n"},
        {"a!/b!/c.txt", "two folders\n"},
        {"!/top.txt", "a folder named !\n"},
        {"in.zip", inner_zip},
    };
    auto tar = [&] {
        std::string parts;
        for (const auto& [name, data] : members) parts += tar_member(name, data);
        return parts + std::string(1024, '\0');
    }();
    TempDir dir;
    const std::string paths[] = {dir.write("t.tar", tar), dir.write("t.tar.gz", gzip_bytes(tar)),
                                 dir.write("t.zip", stored_zip(members))};
    for (const std::string& p : paths) {
        for (const auto& [name, data] : members)
            EXPECT_EQ(entry(p, name), data) << p << " " << name;
        EXPECT_EQ(entry(p, "in.zip!/x.txt"), "inner x\n") << p;
        EXPECT_EQ(entry(p, "in.zip!/Hi!/deep.txt"), "deep\n") << p;
        EXPECT_NE(list(p, "in.zip").find("[\"Hi!/deep.txt\",5,"), std::string::npos) << p;
        EXPECT_EQ(entry(p, "Hello!/nothing.txt"),
                  p.ends_with(".zip") ? "ERROR zip: entry not found: Hello!/nothing.txt"
                                      : "ERROR archive: entry not found: Hello!/nothing.txt")
            << p;
    }
    // Nested deeper: the tar inside a zip, and the same addresses below it.
    const std::string outer = dir.write("o.zip", stored_zip({{"l!/t.tar", tar}}));
    for (const auto& [name, data] : members) EXPECT_EQ(entry(outer, "l!/t.tar!/" + name), data);
    EXPECT_EQ(entry(outer, "l!/t.tar!/in.zip!/Hi!/deep.txt"), "deep\n");
    EXPECT_NE(list(outer, "l!/t.tar!/in.zip").find("\"x.txt\""), std::string::npos);
    EXPECT_NE(list(outer, "l!/t.tar").find("\"Hello!/readme.txt\""), std::string::npos);
}

// The exact form of an address names each level itself, so a member whose name begins with
// another member's name and "!/" is that member and no level, whether the member before "!/"
// holds a file, an archive or an archive holding a member of the same name; nested levels and
// their cache are kept apart from the joined form's, whose addresses resolve as they did.
TEST(Archive, ExactAddressesNameEveryLevel) {
    for (const std::vector<std::string>& names : std::vector<std::vector<std::string>>{
             {""}, {"a"}, {"a!", "!b", "!"}, {"x!/y", "!!/", ""}, {"", ""}}) {
        const std::string text = exact_address(names);
        EXPECT_EQ(split_exact_address(text), names) << text;
    }
    EXPECT_EQ(exact_address({"in.zip!/x", "a!b"}), "in.zip!!/x!/a!!b");
    // A "!" before anything else stands for itself.
    EXPECT_EQ(split_exact_address("a!b!"), std::vector<std::string>{"a!b!"});

    const std::string inner = stored_zip({{"other.txt", "INNER\n"}, {"cc.txt", "inner cc\n"}});
    std::string deep;  // (within the 100 bytes of a plain tar name)
    for (int i = 0; i < 30; ++i) deep += "a!/";
    deep += "m31";
    const std::vector<std::pair<std::string, std::string>> members = {
        {"readme.md", "# readme\n"},
        {"readme.md!/zz.txt", "zz\n"},
        {"Hello", "a file\n"},
        {"Hello!/readme.txt", "under Hello!\n"},
        {"inner.zip", inner},
        {"inner.zip!/cc.txt", "outer cc\n"},
        {"inner.zip!/other.txt", "OUTER\n"},
        {"a", "just a\n"},
        {deep, "m31\n"},
    };
    auto tar = [&] {
        std::string parts;
        for (const auto& [name, data] : members) parts += tar_member(name, data);
        return parts + std::string(1024, '\0');
    }();
    TempDir dir;
    const std::string zip = dir.write("t.zip", stored_zip(members));
    const std::string outer = dir.write("o.zip", stored_zip({{"l!/t.zip", stored_zip(members)}}));
    auto exact = [](const std::string& path, const std::vector<std::string>& names) {
        auto r = read_archive_entry_exact(path, exact_address(names));
        return r ? *r : "ERROR " + r.error();
    };
    for (const std::string& p :
         {dir.write("t.tar", tar), dir.write("t.tar.gz", gzip_bytes(tar)), zip}) {
        for (const auto& [name, data] : members) {
            EXPECT_EQ(exact(p, {name}), data) << p << " " << name;
            EXPECT_EQ(exact(outer, {"l!/t.zip", name}), data) << name;
        }
        EXPECT_EQ(exact(p, {"inner.zip", "other.txt"}), "INNER\n") << p;
        EXPECT_EQ(exact(outer, {"l!/t.zip", "inner.zip", "cc.txt"}), "inner cc\n");
        auto listed = list_archive_exact(p, exact_address({"inner.zip"}));
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_NE(listed->find("\"other.txt\""), std::string::npos);
        EXPECT_EQ(list_archive_exact(p, "").value(), list(p)) << p;
        // The joined form as before: "!/" ends a level where the text before it holds bytes.
        EXPECT_EQ(entry(p, "inner.zip!/other.txt"), "INNER\n") << p;
        EXPECT_EQ(entry(p, "readme.md!/zz.txt").substr(0, 6), "ERROR ") << p;
    }
    // A joined address read (and its level cached) first: the same text as an exact address
    // still names its own levels ("l" is no member), and the joined one is read as before.
    EXPECT_NE(list(outer, "l!/t.zip").find("\"readme.md!/zz.txt\""), std::string::npos);
    EXPECT_EQ(exact(outer, {"l", "t.zip", "a"}), "ERROR zip: entry not found: l");
    EXPECT_EQ(exact(outer, {"l!/t.zip", "inner.zip!/other.txt"}), "OUTER\n");
    EXPECT_EQ(entry(outer, "l!/t.zip!/inner.zip!/other.txt"), "INNER\n");
    EXPECT_EQ(list_archive_exact(outer, "l!!/t.zip!/inner.zip").value(),
              list(outer, "l!/t.zip!/inner.zip"));
    EXPECT_EQ(
        read_archive_entry_exact(zip, exact_address(std::vector<std::string>(10, "inner.zip")))
            .error(),
        "archive: nested more than 8 levels deep");
}

// Some writers flag Latin-1 names as UTF-8: such names are their bytes too, listed as text and
// then as their bytes, each opened by them; valid flagged names and code page names are as
// before.
TEST(Zip, NamesFlaggedUtf8ThatAreNotAreTheirBytes) {
    TempDir dir;
    const std::string z = dir.write(
        "flagged.zip",
        zip::testing::make_zip({
            {.name = "caf\xe9.txt", .data = "acute\n", .method = 0, .flags = 0x800},
            {.name = "caf\xe8.txt", .data = "grave, the other\n", .method = 0, .flags = 0x800},
            {.name = "caf\xc3\xa9s.txt", .data = "valid\n", .method = 0, .flags = 0x800},
            {.name = "dos\x82.txt", .data = "cp437\n", .method = 0},
        }));
    EXPECT_EQ(list(z),
              "{\"entries\":[[\"caf\xef\xbf\xbd.txt\",6,6,false,\"caf%E9.txt\"],"
              "[\"caf\xef\xbf\xbd.txt\",17,17,false,\"caf%E8.txt\"],"
              "[\"caf\xc3\xa9s.txt\",6,6,false],[\"dos\xc3\xa9.txt\",6,6,false]],"
              "\"truncated\":false}");
    EXPECT_EQ(entry(z, "caf\xe9.txt"), "acute\n");
    EXPECT_EQ(entry(z, "caf\xe8.txt"), "grave, the other\n");
    EXPECT_EQ(entry(z, "caf\xc3\xa9s.txt"), "valid\n");
    EXPECT_EQ(entry(z, "dos\xc3\xa9.txt"), "cp437\n");
    EXPECT_EQ(entry(z, "caf\xef\xbf\xbd.txt"), "ERROR zip: entry not found: caf\xef\xbf\xbd.txt");
    // And inside another archive.
    const std::string outer = dir.write("outer.tar", tar_of({tar_member("in.zip", slurp(z))}));
    EXPECT_EQ(entry(outer, "in.zip!/caf\xe8.txt"), "grave, the other\n");
}

// Repeats one block `count` times inside a gzip stream, without holding the whole output.
std::string gzip_repeated(const std::string& block, std::size_t count, const std::string& tail) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    char buf[65536];
    auto pump = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    };
    std::string chunk;
    for (int i = 0; i < 128; ++i) chunk += block;
    for (std::size_t i = 0; i < count / 128; ++i) pump(chunk, Z_NO_FLUSH);
    for (std::size_t i = 0; i < count % 128; ++i) pump(block, Z_NO_FLUSH);
    pump(tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

TEST(Tar, HeaderCountIsBounded) {
    // 400,000 empty records then the end block: the 400,001st attempt fails, end or not.
    TempDir dir;
    std::string rec = tar_member("g", "", 'g');
    EXPECT_EQ(list(dir.write("many.tar.gz", gzip_repeated(rec, 400000, std::string(1024, '\0')))),
              "ERROR tar: more than 400000 headers");
    std::string ok = list(dir.write(
        "fewer.tar.gz", gzip_repeated(rec, 399998, tar_member("m", "") + std::string(1024, '\0'))));
    EXPECT_EQ(ok, "{\"entries\":[[\"m\",0,0,false]],\"truncated\":false}");
}

// ---- gzip and xz ----

TEST(Streams, SingleFileNamesAndSizes) {
    TempDir dir;
    struct Case {
        const char* file;
        std::optional<std::string> fname;
        const char* name;
    } cases[] = {
        {"x.gz", "notes.txt", "notes.txt"},
        {"x.gz", "dir/notes.txt", "notes.txt"},
        {"x.gz", "dir\\notes.txt", "notes.txt"},
        {"x.gz", "dir/", "x"},
        {"DATA.GZ", std::nullopt, "DATA"},
        {".gz", std::nullopt, ".gz"},
        {"a.Z", std::nullopt, "a"},
        {"file.gzip", std::nullopt, "file"},
    };
    for (const auto& c : cases) {
        std::string l = list(dir.write(c.file, gzip_bytes("hello", c.fname)));
        EXPECT_NE(l.find(fmt::format("[\"{}\",5,", c.name)), std::string::npos)
            << c.file << " " << l;
    }
    // Concatenated members read as one file, as gzip -d does.
    EXPECT_EQ(entry(dir.write("two.gz", gzip_bytes("hello ") + gzip_bytes("world")), "two"),
              "hello world");
    EXPECT_EQ(inner_file_name("dir/"), "data");
    EXPECT_EQ(inner_file_name("a/b.XZ"), "b");
    // An empty stream named .tgz is an empty tar; 512 zero bytes in backup.gz are one file.
    EXPECT_EQ(list(dir.write("backup.tgz", gzip_bytes(""))),
              "{\"entries\":[],\"truncated\":false}");
    EXPECT_NE(
        list(dir.write("backup.gz", gzip_bytes(std::string(512, '\0')))).find("[\"backup\",512,"),
        std::string::npos);
    // A tar inside a gzip stream with any name lists its members.
    std::string tgz = gzip_bytes(tar_member("m", "data") + std::string(1024, '\0'));
    EXPECT_EQ(list(dir.write("blob", tgz)),
              "{\"entries\":[[\"m\",4,4,false]],\"truncated\":false}");
}

// A listing walks headers only, skipping member data in large reads and leaving the checksum
// out; bytes that are served are still checked against it.
TEST(Streams, ListingSkipsDataEntriesKeepTheChecksum) {
    TempDir dir;
    std::string big(3 * 1024 * 1024 + 7, 'x');
    std::string tgz =
        gzip_bytes(tar_member("big", big) + tar_member("after", "tail") + std::string(1024, '\0'));
    tgz[tgz.size() - 8] ^= 0x55;  // the trailer's CRC-32
    std::string path = dir.write("bad-crc.tgz", tgz);
    EXPECT_EQ(list(path),
              fmt::format("{{\"entries\":[[\"big\",{0},{0},false],[\"after\",4,4,false]],"
                          "\"truncated\":false}}",
                          big.size()));
    EXPECT_EQ(entry(path, "after"), "tail");
    std::string gz = gzip_bytes("hello");
    gz[gz.size() - 8] ^= 0x55;
    path = dir.write("bad-crc.gz", gz);
    EXPECT_NE(list(path).find("[\"bad-crc\",5,"), std::string::npos);
    EXPECT_NE(entry(path, "bad-crc").find("incorrect data check"), std::string::npos);
}

TEST(Streams, BombsAreStoppedByCountingTheOutput) {
    TempDir dir;
    std::string big = gzip_bytes(std::string(70000000, '\0'));
    // The size field says 100: the declared size passes, the produced bytes do not.
    big[big.size() - 4] = 100;
    big[big.size() - 3] = big[big.size() - 2] = big[big.size() - 1] = 0;
    EXPECT_EQ(entry(dir.write("bomb.gz", big), "bomb"),
              "ERROR archive: entry bomb exceeds the 67108864 byte limit");
    // A stored size over the limit is refused before decoding.
    std::string noise(100000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string small = gzip_bytes(noise);
    std::uint32_t claim = 70000000;
    for (int i = 0; i < 4; ++i) small[small.size() - 4 + i] = static_cast<char>(claim >> (8 * i));
    EXPECT_EQ(entry(dir.write("claim.gz", small), "claim"),
              "ERROR archive: entry claim is 70000000 bytes, over the 67108864 byte limit");
    // An entry exactly at the limit is served; one byte more is not.
    std::string exact(k_entry_limit, 'e');
    EXPECT_EQ(entry(dir.write("exact.tar", tar_member("e", exact)), "e").size(), k_entry_limit);
    EXPECT_EQ(entry(dir.write("over.tar", tar_member("e", exact + "!")), "e"),
              "ERROR archive: entry e is 67108865 bytes, over the 67108864 byte limit");
}

TEST(Streams, XzContainerChecks) {
    TempDir dir;
    std::string xz = slurp(fixture("notes.md.xz"));
    EXPECT_EQ(entry(dir.write("pad.md.xz", xz + std::string(1 << 20, '\0')), "pad.md"), k_notes);
    EXPECT_EQ(list(dir.write("pad2.md.xz", xz + std::string((1 << 20) + 4, '\0'))),
              "ERROR xz: unsupported or invalid container: xz: stream padding exceeds 1 MiB limit");
    EXPECT_EQ(list(dir.write("two.xz", xz + xz)),
              "ERROR xz: unsupported or invalid container: xz: concatenated streams or unsupported "
              "trailing structure");
    EXPECT_EQ(list(dir.write("cut.xz", xz.substr(0, 20))),
              "ERROR xz: unsupported or invalid container: xz: truncated stream");
    // The largest check size (type 15: 64 bytes) is skipped without overrunning anything.
    std::string wide = xz;
    wide[7] = 0x0f;
    EXPECT_EQ(entry(dir.write("wide.md.xz", wide), "wide.md"),
              "ERROR archive: not a valid compressed stream: xz: unexpected end of input");
    EXPECT_EQ(xz_lzma2_dictionary(32).value(), 256u << 20);
    EXPECT_EQ(xz_lzma2_dictionary(33).error(),
              "xz: LZMA2 dictionary of 384 MB is over the 256 MB limit");
    EXPECT_EQ(xz_lzma2_dictionary(41).error(), "xz: bad LZMA2 dictionary size");
}

// A 7z file around a hand-written header (signature header, packed bytes, header).
std::string make_7z(const std::string& packed, const std::string& header) {
    std::string start;
    auto le = [](std::string& o, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) o += static_cast<char>(v >> (8 * i));
    };
    le(start, packed.size(), 8);
    le(start, header.size(), 8);
    le(start, crc_of(header), 4);
    std::string out("7z\xbc\xaf\x27\x1c\x00\x04", 8);
    le(out, crc_of(start), 4);
    return out + start + packed + header;
}

TEST(Entries, SevenzSolidBlockWorkIsBounded) {
    // One copy-coded folder that claims 5 GiB + 1 bytes: "a" (5 GiB), then "b" (1 byte).
    std::string h(
        "\x01\x04\x06\x00\x01\x09\x01\x00"
        "\x07\x0b\x01\x00\x01\x01\x00\x0c\xf8\x01\x00\x00\x40\x01\x00"
        "\x08\x0d\x02\x09\xf8\x00\x00\x00\x40\x01\x00\x00"
        "\x05\x02\x11\x09\x00"
        "a"
        "\x00\x00\x00"
        "b"
        "\x00\x00\x00\x00\x00",
        50);
    TempDir dir;
    std::string p = dir.write("solid.7z", make_7z("x", h));
    EXPECT_EQ(list(p),
              "{\"entries\":[[\"a\",5368709120,0,false],[\"b\",1,0,false]],\"truncated\":false}");
    EXPECT_EQ(entry(p, "b"),
              "ERROR 7z: b starts 5368709120 bytes into a solid block, over the "
              "4294967296 byte work limit");
    EXPECT_EQ(entry(p, "a"),
              "ERROR archive: entry a is 5368709120 bytes, over the 67108864 byte limit");
}

// ---- listing limits and nesting ----

TEST(Nesting, LevelsCacheAndLimits) {
    TempDir dir;
    std::string p = fixture("nested.zip");
    std::vector<std::string> nine(9, "a.zip");
    EXPECT_EQ(resolve_nested_archive(p, nine).error(), "archive: nested more than 8 levels deep");
    EXPECT_EQ(split_levels("a.zip!/").size(), 2u);

    // Five small nested zips inside one outer zip: the fifth evicts the least recently used.
    std::vector<std::pair<std::string, std::string>> inner;
    for (int i = 0; i < 5; ++i)
        inner.emplace_back(fmt::format("n{}.zip", i), stored_zip({{fmt::format("f{}", i), "x"}}));
    std::string outer = dir.write("outer.zip", stored_zip(inner));
    auto reads = [&](const std::string& level) {
        std::uint64_t before = nested_levels_read();
        EXPECT_TRUE(list_archive(outer, level)) << level;
        return nested_levels_read() - before;
    };
    EXPECT_EQ(reads("n0.zip"), 1u);
    EXPECT_EQ(reads("n0.zip"), 0u);  // listed twice, read once
    EXPECT_EQ(entry(outer, "n0.zip!/f0"), "x");
    for (int i = 1; i < 5; ++i) EXPECT_EQ(reads(fmt::format("n{}.zip", i)), 1u);
    EXPECT_EQ(reads("n1.zip"), 0u);
    EXPECT_EQ(reads("n0.zip"), 1u);  // evicted by n4
    // A changed outer file is never served from the cache.
    std::string copy = dir.write("copy.zip", stored_zip(inner));
    EXPECT_EQ(list(copy, "n2.zip").find("f2"), 14u);
    inner[2].second = stored_zip({{"changed", "y"}});
    dir.write("copy.zip", stored_zip(inner));
    EXPECT_NE(list(copy, "n2.zip").find("changed"), std::string::npos);
}

// A member asked for as a level that is no archive is refused from its first bytes, with the
// text its whole bytes would get: these members are damaged past their first kilobyte, so a
// reading that went on to the rest would fail there instead. A name that says archive still has
// the whole member read (a self-extracting zip starts with a program).
TEST(Nesting, AMemberThatIsNoArchiveIsRefusedFromItsFirstBytes) {
    TempDir dir;
    std::string lines;
    for (int i = 0; lines.size() < 8192; ++i) lines += fmt::format("line {} of the log\n", i);
    auto bad_crc = [&](std::string name, std::uint16_t method) {
        return zip::testing::ZipItem{
            .name = std::move(name), .data = lines, .method = method, .crc = crc_of(lines) ^ 1};
    };
    std::string cut_tar = tar_member("big.log", lines);
    cut_tar.resize(512 + 2048);  // the member's data ends after 2 KiB of its 8
    const std::string refused = "archive: not a recognised archive (zip, tar, gz, xz or 7z)";
    struct Case {
        std::string file;
        std::string level;
        std::string error;
    } cases[] = {
        {dir.write("stored.zip", zip::testing::make_zip({bad_crc("big.log", 0)})), "big.log",
         refused},
        {dir.write("deflated.zip", zip::testing::make_zip({bad_crc("big.log", 8)})), "big.log",
         refused},
        {dir.write("cut.tar.gz", gzip_bytes(cut_tar)), "big.log", refused},
        {dir.write("named.zip", zip::testing::make_zip({bad_crc("fake.zip", 8)})), "fake.zip",
         "zip: decompress: CRC-32 mismatch in entry fake.zip (damaged archive)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list(c.file, c.level), "ERROR " + c.error) << c.file;
        EXPECT_EQ(entry(c.file, c.level + "!/x"), "ERROR " + c.error) << c.file;
    }
}

// A zip entry is read into one allocation of its size: its end (the byte that tells an entry
// longer than it says) does not double the room held.
TEST(Entries, AZipEntryTakesTheRoomOfItsSize) {
    TempDir dir;
    const std::string data(1 << 20, 'z');
    for (std::uint16_t method : {0, 8}) {
        auto zip = zip::open_zip(dir.write(
            "one.zip", zip::testing::make_zip({{.name = "a", .data = data, .method = method}})));
        ASSERT_TRUE(zip) << zip.error();
        auto bytes = read_zip_entry(*zip, "a", k_entry_limit);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_TRUE(*bytes == data);
        EXPECT_LT(bytes->capacity(), data.size() + data.size() / 4) << method;
    }
}

TEST(Nesting, ThreadsShareTheCache) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> inner;
    for (int i = 0; i < 6; ++i)
        inner.emplace_back(fmt::format("n{}.zip", i),
                           stored_zip({{"f", fmt::format("body {}", i)}}));
    std::string outer = dir.write("outer.zip", stored_zip(inner));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 30; ++k) {
                int i = (t + k) % 6;
                if (entry(outer, fmt::format("n{}.zip!/f", i)) != fmt::format("body {}", i))
                    ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Listing, RowLimit) {
    TempDir dir;
    std::string member = tar_member("m", "");
    for (std::size_t n : {std::size_t(100000), std::size_t(100001)}) {
        std::string t;
        t.reserve(member.size() * n);
        for (std::size_t i = 0; i < n; ++i) t += member;
        std::string l = list(dir.write("many.tar", t));
        EXPECT_EQ(std::count(l.begin(), l.end(), '['), 100001) << n;  // rows plus the list
        EXPECT_TRUE(l.ends_with(n > 100000 ? "\"truncated\":true}" : "\"truncated\":false}"));
    }
    ListingWriter w;
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(push_listing_entry(w, "a", 1, 1, false));
    EXPECT_FALSE(w.truncated);
    EXPECT_FALSE(push_listing_entry(w, "a", 1, 1, false));
    EXPECT_TRUE(w.truncated);
}

TEST(Listing, ZipEntriesListFromTheCentralDirectoryAndFailOneByOne) {
    // The second entry's central record declares a packed size other than its size (a stored
    // entry cannot have two), the third's local header offset points at the first's data.
    std::string z = stored_zip({{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}});
    std::size_t b = z.find("PK\x01\x02", z.find("PK\x01\x02") + 4);
    z[b + 20] = 9;
    std::size_t c = z.find("PK\x01\x02", b + 4);
    z[c + 42] = 30;
    TempDir dir;
    std::string p = dir.write("odd.zip", z);
    EXPECT_EQ(list(p),
              "{\"entries\":[[\"a.txt\",5,5,false],[\"b.txt\",5,9,false],"
              "[\"c.txt\",7,7,false]],\"truncated\":false}");
    EXPECT_EQ(entry(p, "a.txt"), "alpha");
    EXPECT_EQ(entry(p, "b.txt"), "ERROR zip: stored entry b.txt declares two different sizes");
    EXPECT_EQ(entry(p, "c.txt"), "ERROR zip: entry c.txt has no valid local header");
}

TEST(Listing, ZipNames) {
    TempDir dir;
    std::string l =
        list(dir.write("n.zip", stored_zip({{"back\\", ""}, {std::string("\x82\xe9"), ""}})));
    EXPECT_EQ(l,
              "{\"entries\":[[\"back\\\\\",0,0,true],[\"\xc3\xa9\xce\x98\",0,0,false]],"
              "\"truncated\":false}");
}

}  // namespace
}  // namespace kiv::archive
