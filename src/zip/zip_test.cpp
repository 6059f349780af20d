/*
 * Checks the zip reader against archives written by real tools (read from the fixtures folder) and
 * against archives built in memory by the test writer, including damaged ones. Each built case
 * changes a few fields of a ZipItem or ZipOptions and then compares listed names, prefixes, sizes
 * and the exact error texts. Most reads go through read_all, so a read failure becomes a string
 * that can be compared in one check. The damaged-archive cases edit bytes at fixed header offsets,
 * so they rely on the writer's layout: no local extra fields and no archive comment.
 */
#include "zip/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/encode.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

// The writer's entries name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::zip {
namespace {

using testing::crc_of;
using testing::make_zip;
using testing::open_bytes;
using testing::put_le;
using W = testing::ZipItem;
using Options = testing::ZipOptions;

// Reads an entry to its end in small steps; the bytes, or "ERR: " and the error.
std::string read_all(const Archive& a, std::size_t index, std::size_t step = 7) {
    // Opened with the default cap, so the declared size bounds what comes out. A small step splits
    // each entry across many read() calls.
    auto r = a.open_entry(index);
    if (!r) return "ERR: " + r.error();
    std::string out;
    std::vector<char> buf(step);
    for (;;) {
        auto n = r->read(buf);
        if (!n) return "ERR: " + n.error();
        // Zero means the end of the entry, which comes only after the reader has checked the byte
        // count and the CRC-32.
        if (*n == 0) return out;
        out.append(buf.data(), *n);
    }
}

std::string fixture(std::string_view name) {
    // KIV_SOURCE_DIR is the source tree's root, so the fixtures are found wherever the test binary
    // runs.
    return std::string(KIV_SOURCE_DIR) + "/tests/fixtures/zip/" + std::string(name);
}

std::string lines_text() {
    std::string s;
    // 200 lines of 13 bytes each give 2600 bytes of repetitive text, which the tools deflate
    // rather than store.
    for (int i = 0; i < 200; ++i) s += "line of text\n";
    return s;
}

// ---- archives made by real tools ----

TEST(ZipFixtures, EveryToolsArchiveListsAndReads) {
    // Every fixture holds some of these names, looked up by decoded name. So "café" must decode to
    // the same UTF-8 whatever tool wrote it, and the directories must have empty contents.
    const std::map<std::string, std::string> content = {
        {"hello.txt", "hello, zip\n"},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9\n"},
        {"dir/", ""},
        {"dir/sub/", ""},
        {"dir/sub/lines.txt", lines_text()},
    };
    struct Case {
        std::string_view file;
        std::size_t entries;
        std::uint64_t prefix;
    };
    // zip64_forced lists 2 entries and sfx_prefix has 47 stub bytes before its archive.
    // sfx_adjusted is expected to report no prefix at all.
    const Case cases[] = {
        {"zip_basic.zip", 5, 0},    {"7zz_utf8.zip", 5, 0},    {"bsdtar.zip", 5, 0},
        {"zip64_forced.zip", 2, 0}, {"sfx_prefix.zip", 5, 47}, {"sfx_adjusted.zip", 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto a = open_zip(fixture(c.file));
        ASSERT_TRUE(a.has_value()) << a.error();
        EXPECT_EQ(a->size(), c.entries);
        EXPECT_EQ(a->prefix(), c.prefix);
        for (std::size_t i = 0; i < a->size(); ++i) {
            const Entry& e = a->entry(i);
            // A name that decodes wrongly fails here, before its bytes are read.
            auto want = content.find(std::string(e.name));
            ASSERT_NE(want, content.end()) << e.name;
            EXPECT_EQ(e.uncompressed_size, want->second.size()) << e.name;
            EXPECT_EQ(read_all(*a, i), want->second) << e.name;
            // Returning i also shows that no earlier entry has the same name.
            EXPECT_EQ(a->find(e.name), i);
        }
    }
}

TEST(ZipFixtures, OfficePackagesReadWhole) {
    struct Case {
        std::string_view file;
        std::string_view part;
    };
    for (const Case& c : {Case{"libreoffice_tiny.xlsx", "xl/workbook.xml"},
                          Case{"libreoffice_tiny.ods", "content.xml"}}) {
        SCOPED_TRACE(c.file);
        auto a = open_zip(fixture(c.file));
        ASSERT_TRUE(a.has_value()) << a.error();
        for (std::size_t i = 0; i < a->size(); ++i) {
            // The limit is 1 MiB (1048576 bytes), and the read must return exactly the declared
            // size.
            auto bytes = a->read(i, 1 << 20);
            ASSERT_TRUE(bytes.has_value()) << bytes.error();
            EXPECT_EQ(bytes->size(), a->entry(i).uncompressed_size);
        }
        auto part = a->find(c.part);
        ASSERT_TRUE(part.has_value());
        auto xml = a->read(*part, 1 << 20);
        ASSERT_TRUE(xml.has_value());
        EXPECT_TRUE(xml->starts_with("<?xml")) << xml->substr(0, 40);
    }
    // An OpenDocument file keeps its mimetype entry first. With value_or(""), a read error shows
    // up as a mismatch and not as a crash.
    auto ods = open_zip(fixture("libreoffice_tiny.ods"));
    ASSERT_TRUE(ods.has_value());
    EXPECT_EQ(ods->entry(0).name, "mimetype");
    EXPECT_EQ(ods->read(0, 100).value_or(""), "application/vnd.oasis.opendocument.spreadsheet");
}

TEST(ZipFixtures, EncryptedEntryIsListedButNotRead) {
    auto a = open_zip(fixture("encrypted.zip"));
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_EQ(a->size(), 1u);
    EXPECT_TRUE(a->entry(0).encrypted());
    // The encrypted entry is listed, but open_entry refuses it before reading any data.
    EXPECT_EQ(read_all(*a, 0), "ERR: entry hello.txt is encrypted");
}

TEST(OpenZip, ErrorTexts) {
    auto missing = open_zip("/nonexistent/kiv/x.zip");
    ASSERT_FALSE(missing.has_value());
    // The system's own text for ENOENT, after the "zip: open: " prefix.
    EXPECT_EQ(missing.error(), "zip: open: " + util::os_error_text(ENOENT));

    // Opening a directory fails at open, with EISDIR, before any search for an end record.
    auto folder = open_zip(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/zip");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "zip: open: " + util::os_error_text(EISDIR));

    // The explicit length 7 keeps the NUL byte in the path. Only the prefix of the error is
    // checked.
    auto nul = open_zip(std::string_view("a\0b.zip", 7));
    ASSERT_FALSE(nul.has_value());
    EXPECT_TRUE(nul.error().starts_with("zip: open: ")) << nul.error();

    // A file cut off before its central directory.
    std::ifstream in(fixture("zip_basic.zip"), std::ios::binary);
    // The first 200 bytes of a real archive still contain local headers but no end record, so the
    // error must mention EOCD.
    std::string whole((std::istreambuf_iterator<char>(in)), {});
    util::TempDir tmp;
    std::string cut_path = tmp.path("kiv_zip_cut.zip");
    std::ofstream(cut_path, std::ios::binary) << whole.substr(0, 200);
    auto cut = open_zip(cut_path);
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().starts_with("zip: not a valid archive: ")) << cut.error();
    EXPECT_NE(cut.error().find("EOCD"), std::string::npos) << cut.error();
}

TEST(Archive, ShortOrEmptyInputHasNoEndRecord) {
    for (std::string bytes :
         {std::string(), std::string("P"), std::string("PK\x03\x04", 4), std::string(100, 'x')}) {
        auto a = Archive::open(memory_source(bytes));
        ASSERT_FALSE(a.has_value());
        EXPECT_NE(a.error().find("EOCD"), std::string::npos) << a.error();
    }
    // An empty archive is fine.
    Archive empty = open_bytes(make_zip({}));
    EXPECT_EQ(empty.size(), 0u);
}

// ---- names ----

TEST(Archive, NamesAsText) {
    std::string unicode_path_extra;
    std::string utf8_name = "\xC3\xA9t\xC3\xA9.txt";  // "été.txt"
    put_le(unicode_path_extra, 0x7075, 2);
    // The field's data length is 5 (one version byte and a 4-byte CRC) plus the 9-byte name,
    // giving 14.
    put_le(unicode_path_extra, 5 + utf8_name.size(), 2);
    unicode_path_extra += '\x01';
    // The CRC-32 is that of the stored name, so the field passes its check and gives the name.
    put_le(unicode_path_extra, crc_of("\x82t\x82.txt"), 4);
    unicode_path_extra += utf8_name;

    Archive a = open_bytes(make_zip({
        {.name = "\x80\x94\xE1.txt"},                 // CP437: Ç ö ß
        {.name = "na\xC3\xAFve.txt"},                 // unflagged, valid UTF-8
        {.name = "bad\xFF\xFEname", .flags = 0x800},  // flagged UTF-8, but not
        {.name = "\x82t\x82.txt", .extra = unicode_path_extra},
        {.name = "folder\\"},
    }));
    ASSERT_EQ(a.size(), 5u);
    // Each CP437 byte becomes a two-byte UTF-8 sequence, so the 7 stored bytes become 10.
    EXPECT_EQ(a.entry(0).name, "\xC3\x87\xC3\xB6\xC3\x9F.txt");
    EXPECT_EQ(a.entry(0).raw_name, "\x80\x94\xE1.txt");
    EXPECT_EQ(a.entry(1).name, "na\xC3\xAFve.txt");
    EXPECT_EQ(a.entry(2).name, "bad\xFF\xFEname");  // its bytes, which the listing shows
    EXPECT_EQ(a.entry(3).name, utf8_name);
    // This entry sets no made_by, and the expected name keeps its backslash as it is.
    EXPECT_EQ(a.entry(4).name, "folder\\");
    EXPECT_EQ(a.find("\xC3\x87\xC3\xB6\xC3\x9F.txt"), 0u);
    EXPECT_EQ(a.find("\x80\x94\xE1.txt"), std::nullopt);  // looked up by text, not bytes
    // Bytes from the upper half of code page 437 decode to multibyte UTF-8: two 3-byte sequences
    // and one 2-byte sequence.
    EXPECT_EQ(decode_cp437("\xB0\xDB\xFF"), "\xE2\x96\x91\xE2\x96\x88\xC2\xA0");
}

TEST(Archive, DuplicateNamesFindTheFirst) {
    Archive a = open_bytes(make_zip({{.name = "a.xml", .data = "first"},
                                     {.name = "b.xml", .data = "other"},
                                     {.name = "a.xml", .data = "second"}}));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a.find("a.xml"), 0u);
    EXPECT_EQ(read_all(a, 0), "first");
    EXPECT_EQ(read_all(a, 2), "second");
    EXPECT_EQ(a.find("c.xml"), std::nullopt);
}

// ---- layouts ----

TEST(Archive, Zip64AndPrefixAndComment) {
    // 100000 identical bytes deflate to a small stream, which is read in 4096-byte steps.
    std::string big(100000, 'z');
    const std::vector<W> entries = {{.name = "a.txt", .data = "alpha"},
                                    {.name = "b.bin", .data = big},
                                    {.name = "s.txt", .data = "stored", .method = 0}};
    struct Case {
        const char* what;
        Options opt;
    };
    // The comment case puts an end-record signature inside the comment, so the search must not
    // take the first signature it meets.
    const Case cases[] = {
        {"plain", {}},
        {"zip64", {.zip64 = true}},
        {"prefix", {.prefix = std::string(1000, '#')}},
        {"zip64 with prefix", {.prefix = "MZ stub", .zip64 = true}},
        {"comment", {.comment = "PK\x05\x06 inside a comment"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Archive a = open_bytes(make_zip(entries, c.opt));
        ASSERT_EQ(a.size(), 3u);
        EXPECT_EQ(a.prefix(), c.opt.prefix.size());
        EXPECT_EQ(a.entry(1).uncompressed_size, big.size());
        EXPECT_EQ(read_all(a, 0), "alpha");
        EXPECT_EQ(read_all(a, 1, 4096), big);
        EXPECT_EQ(read_all(a, 2), "stored");
        // A limit equal to the declared size is allowed, because read refuses only sizes over the
        // limit.
        auto whole = a.read(1, big.size());
        ASSERT_TRUE(whole.has_value()) << whole.error();
        EXPECT_EQ(*whole, big);
    }
}

TEST(Archive, NestedArchiveFromMemory) {
    std::string inner = make_zip({{.name = "deep.txt", .data = "inside"}});
    Archive outer = open_bytes(make_zip({{.name = "inner.zip", .data = inner}}));
    auto bytes = outer.read(0, 1 << 20);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // The inner archive's bytes are moved into a memory source, so the nested archive does not
    // depend on the outer one.
    Archive nested = open_bytes(std::move(*bytes));
    EXPECT_EQ(read_all(nested, 0), "inside");
}

// ---- damaged entries: errors, never crashes or runaway output ----

TEST(Archive, DamagedEntriesFailWhileReading) {
    // The text is 52 bytes, which is the number in the "declared too large" error.
    std::string text = "some text that compresses, some text that compresses";
    struct Case {
        const char* what;
        W entry;
        std::string error;  // read_all's result
    };
    // With declared size 10, the reader's cap is 10 bytes, so inflating the 52 bytes fails. With
    // 1000, the stream ends at 52 and the count check at the end fails.
    const std::vector<Case> cases = {
        {"bad CRC deflated",
         {.name = "c.txt", .data = text, .crc = 1234},
         "ERR: CRC-32 mismatch in entry c.txt (damaged archive)"},
        {"bad CRC stored",
         {.name = "c.txt", .data = text, .method = 0, .crc = 1234},
         "ERR: CRC-32 mismatch in entry c.txt (damaged archive)"},
        {"declared too small (zip bomb)",
         {.name = "c.txt", .data = text, .declared_size = 10},
         "ERR: entry c.txt inflates past its declared size of 10 bytes"},
        {"declared too large",
         {.name = "c.txt", .data = text, .declared_size = 1000},
         "ERR: entry c.txt holds 52 bytes, not the 1000 it declares"},
        {"unsupported method",
         {.name = "c.bz2", .data = text, .method = 12},
         "ERR: entry c.bz2 uses compression method 12 (only stored and deflate are supported)"},
        {"encrypted flag",
         {.name = "c.txt", .data = text, .flags = 1},
         "ERR: entry c.txt is encrypted"},
    };
    for (const Case& c : cases) {
        Archive a = open_bytes(make_zip({c.entry}));
        EXPECT_EQ(read_all(a, 0), c.error) << c.what;
    }
}

TEST(Archive, GarbledOrCutDeflateData) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "row " + std::to_string(i) + "\n";
    std::string zip = make_zip({{.name = "t.txt", .data = text}});
    // A 30-byte fixed local header plus the 5-byte name "t.txt", with no local extra field. Only
    // the "ERR: " prefix is checked, because where inflate fails depends on the garbled bytes.
    std::size_t data_start = 30 + 5;

    std::string garbled = zip;
    for (std::size_t i = data_start + 10; i < data_start + 60; ++i) garbled[i] ^= 0x5A;
    std::string got = read_all(open_bytes(garbled), 0);
    EXPECT_TRUE(got.starts_with("ERR: ")) << got.substr(0, 80);

    // The directory declares fewer compressed bytes than the stream needs.
    std::string cut = zip;
    std::size_t cd = cut.find("PK\x01\x02");
    // The central header's compressed-size field starts at offset 20. Setting its low two bytes
    // makes it 40, because the upper half is already 0.
    cut[cd + 20] = 40;
    cut[cd + 21] = 0;
    EXPECT_EQ(read_all(open_bytes(cut), 0), "ERR: entry t.txt is cut short");
}

TEST(Archive, ReaderStopsAtTheCallersLimit) {
    // 1000 bytes with a cap of 100; stored and deflated entries report the overrun in different
    // words.
    std::string text(1000, 'x');
    for (std::uint16_t method : {0, 8}) {
        Archive a = open_bytes(make_zip({{.name = "t.txt", .data = text, .method = method}}));
        auto reader = a.open_entry(0, 100);
        ASSERT_TRUE(reader.has_value());
        std::string out;
        char buf[64];
        std::string error;
        for (;;) {
            auto n = reader->read(buf);
            if (!n) {
                error = n.error();
                break;
            }
            // A zero here would mean the reader ended the entry normally after going past its cap.
            ASSERT_NE(*n, 0u) << "read past the limit without an error";
            out.append(buf, *n);
        }
        EXPECT_EQ(out.size(), 100u);
        EXPECT_EQ(error, method == 0 ? "entry t.txt is longer than 100 bytes"
                                     : "entry t.txt inflates past 100 bytes");
    }
}

TEST(Archive, LimitIsCheckedBeforeReading) {
    Archive a = open_bytes(make_zip({{.name = "big.txt", .data = std::string(5000, 'a')}}));
    auto r = a.read(0, 4999);
    ASSERT_FALSE(r.has_value());
    // The declared 5000 is compared with the limit, so nothing is inflated before the refusal.
    EXPECT_EQ(r.error(), "entry big.txt is 5000 bytes, over the 4999 byte limit");
    EXPECT_TRUE(a.read(0, 5000).has_value());
}

TEST(Archive, TruncatedOrLyingDirectory) {
    std::string zip =
        make_zip({{.name = "a.txt", .data = "alpha"}, {.name = "b.txt", .data = "b"}});
    // Every cut of the file fails cleanly.
    for (std::size_t n = 0; n < zip.size(); ++n) {
        // Every proper prefix of the file must fail with a non-empty error.
        auto a = Archive::open(memory_source(zip.substr(0, n)));
        ASSERT_FALSE(a.has_value()) << n;
        EXPECT_FALSE(a.error().empty());
    }
    // An end record that claims more entries than the directory holds.
    std::string lying = zip;
    // The end record is the last 22 bytes because there is no comment, and offset 10 is its total
    // entry count. Only that count becomes 3, so the directory holds 2 of the 3 entries it claims.
    lying[lying.size() - 22 + 10] = 3;
    auto a = Archive::open(memory_source(lying));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "the central directory holds 2 of its 3 entries");
    // A local header offset that points nowhere.
    std::string moved = zip;
    std::size_t cd = moved.find("PK\x01\x02");
    // Offset 42 is the first entry's local-header offset, which was 0; its low byte 0x70 moves it
    // to 112. The archive still opens, and the bad header is found only when the entry is opened.
    moved[cd + 42] = 0x70;
    Archive b = open_bytes(moved);
    EXPECT_EQ(read_all(b, 0), "ERR: entry a.txt has no valid local header");
}

}  // namespace
}  // namespace kiv::zip
