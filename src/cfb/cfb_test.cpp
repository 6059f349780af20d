#include "cfb/cfb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cfb/test_cfb.h"

namespace kiv::cfb {
namespace {

using testing::build_cfb;
using testing::CfbImage;

std::string pattern(std::size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + i / 251) & 0xFF);
    return s;
}

Result<std::optional<std::string>> find(std::string_view file, std::vector<std::string_view> names,
                                        std::string_view label = "xls") {
    return parse_cfb(file, label, names);
}

TEST(Cfb, StreamsReadThroughFatAndMiniStreamAtBothSectorSizes) {
    for (unsigned shift : {9u, 12u}) {
        SCOPED_TRACE(shift);
        // 4096 is the cutoff: that stream goes through the FAT, one byte less through the mini
        // stream; 5000 ends inside its last sector, 70 inside its second mini sector.
        const std::vector<testing::TestStream> streams = {
            {"Small", pattern(70, 1)},
            {"AtCutoff", pattern(4096, 2)},
            {"Below", pattern(4095, 3)},
            {"Big", pattern(5000, 4)},
            {"Empty", ""},
        };
        const CfbImage img = build_cfb(streams, shift);
        for (const auto& s : streams) {
            SCOPED_TRACE(s.name);
            auto got = read_cfb_stream(img.bytes, s.name);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, s.bytes);
        }
    }
}

TEST(Cfb, EarlierWantedNameWinsThenDirectoryOrderCaseIgnored) {
    const CfbImage img = build_cfb(
        {{"Other", "x"}, {"BOOK", "biff5"}, {"Workbook", "biff8"}, {"WORKBOOK", "second"}});
    // A file with both streams is read from the first name asked for, wherever it lies.
    auto got = find(img.bytes, {"Workbook", "Book"});
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "biff8");
    got = find(img.bytes, {"Book", "Workbook"});
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "biff5");
    got = find(img.bytes, {"workbook"});
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "biff8");
    got = find(img.bytes, {"Workbook2", "Boo"});
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(read_cfb_stream(img.bytes, "Missing").error(), "cfb: no Missing stream");
    EXPECT_EQ(read_cfb_stream("PK\3\4 not ole", "Workbook").error(),
              "cfb: not an OLE2 compound file");
}

TEST(Cfb, OnlyTheRootStoragesOwnStreamsCount) {
    // An embedded object's storage, first in the directory, holds streams of the same names.
    CfbImage img = build_cfb({{"WordDocument", "embedded", "_1234567"},
                              {"Workbook", "embedded book", "_1234567"},
                              {"WordDocument", "document"}});
    auto got = find(img.bytes, {"WordDocument"});
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "document");
    EXPECT_EQ(read_cfb_stream(img.bytes, "WordDocument").value(), "document");
    EXPECT_EQ(read_cfb_stream(img.bytes, "Workbook").error(), "cfb: no Workbook stream");

    // A tree that cannot be followed (the root's child link dangles, or a sibling link loops
    // back) leaves the whole directory in its order.
    for (std::uint32_t bad : {1000u, 0u}) {
        CfbImage damaged = img;
        if (bad == 0)
            damaged.put_u32(damaged.dir_entry(4) + 72, 1);  // the last child points back
        else
            damaged.put_u32(damaged.dir_entry(0) + 76, bad);
        EXPECT_EQ(read_cfb_stream(damaged.bytes, "Workbook").value(), "embedded book") << bad;
        EXPECT_EQ(read_cfb_stream(damaged.bytes, "WordDocument").value(),
                  bad == 0 ? "document" : "embedded")
            << bad;
    }
}

// Writers may end the file inside the last sector of the last stream: the stream reads as long
// as the bytes it needs are there.
TEST(Cfb, FinalPartialSector) {
    const std::string data = pattern(5000, 9);
    CfbImage img = build_cfb({{"Small", pattern(100)}, {"Workbook", data}});
    // Move the stream's last sector (392 bytes used) to the end of the file and cut the padding.
    const std::uint32_t first = img.stream_first[1];
    const std::uint32_t last = first + 9, moved = std::uint32_t(img.bytes.size() / 512 - 1);
    img.set_fat(first + 8, moved);
    img.set_fat(moved, 0xFFFFFFFE);
    img.set_fat(last, 0xFFFFFFFF);
    img.bytes += data.substr(4608);
    auto got = read_cfb_stream(img.bytes, "Workbook");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, data);
    EXPECT_EQ(read_cfb_stream(img.bytes, "Small").value(), pattern(100));
    // One byte fewer than the stream needs is still out of range.
    img.bytes.pop_back();
    EXPECT_EQ(read_cfb_stream(img.bytes, "Workbook").error(),
              "cfb: corrupt file (sector out of range)");
}

TEST(Cfb, DamagedFilesGiveTheirErrorText) {
    const std::vector<testing::TestStream> streams = {{"Big", pattern(5000)},
                                                      {"Small", pattern(200)}};
    struct Case {
        const char* what;
        void (*damage)(CfbImage&);
        const char* stream;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"100 bytes with a signature", [](CfbImage& i) { i.bytes.resize(100); }, "Big",
         "xls: corrupt OLE2 header"},
        {"sector shift 10", [](CfbImage& i) { i.put_u16(30, 10); }, "Big",
         "xls: corrupt OLE2 header"},
        {"more FAT sectors than the file has", [](CfbImage& i) { i.put_u32(44, 1000); }, "Big",
         "xls: corrupt OLE2 header"},
        {"FAT sector past the end", [](CfbImage& i) { i.put_u32(76, 5000); }, "Big",
         "xls: corrupt file (FAT sector out of range)"},
        {"chain points back at itself",
         [](CfbImage& i) { i.set_fat(i.stream_first[0] + 1, i.stream_first[0]); }, "Big",
         "xls: corrupt file (sector chain loops)"},
        {"chain runs off the file", [](CfbImage& i) { i.set_fat(i.stream_first[0], 4000); }, "Big",
         "xls: corrupt file (sector out of range)"},
        {"no FAT at all", [](CfbImage& i) { i.put_u32(44, 0); }, "Big",
         "xls: corrupt file (FAT index out of range)"},
        {"stream larger than the file",
         [](CfbImage& i) { i.put_u32(i.dir_entry(1) + 120, 0x7FFFFFFF); }, "Big",
         ""},  // filled in below: needs the file length
        {"root entry is not a root", [](CfbImage& i) { i.bytes[i.dir_entry(0) + 66] = 1; }, "Small",
         "xls: corrupt file (no root entry)"},
        {"mini chain loops",
         [](CfbImage& i) { i.set_minifat(i.stream_first[1] + 1, i.stream_first[1]); }, "Small",
         "xls: corrupt file (mini chain loops)"},
        {"mini sector past the mini stream",
         [](CfbImage& i) { i.put_u32(i.dir_entry(0) + 120, 64); }, "Small",
         "xls: corrupt file (mini sector out of range)"},
        {"mini chain past the mini FAT", [](CfbImage& i) { i.set_minifat(i.stream_first[1], 200); },
         "Small", "xls: corrupt file (mini sector out of range)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbImage img = build_cfb(streams);
        c.damage(img);
        auto got = find(img.bytes, {c.stream});
        ASSERT_FALSE(got);
        const std::string want =
            c.error.empty() ? fmt::format(
                                  "xls: corrupt file (stream claims 2147483647 bytes in a {} "
                                  "byte file)",
                                  img.bytes.size())
                            : c.error;
        EXPECT_EQ(got.error(), want);
    }
}

TEST(Cfb, MiniFatIndexAndDifatLoop) {
    // A mini sector inside the mini stream that the (here empty) mini FAT does not cover.
    CfbImage img = build_cfb({{"A", pattern(64)}, {"B", pattern(300)}});
    img.put_u32(60, 0xFFFFFFFE);
    auto got = find(img.bytes, {"A"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "xls: corrupt file (mini FAT index)");

    // One FAT sector more than the header lists, found through a DIFAT sector that names itself.
    img = build_cfb({{"A", pattern(5000)}});
    const std::uint32_t extra = std::uint32_t(img.bytes.size() / 512 - 1);
    std::string sector(512, '\xFF');
    img.bytes += sector;
    img.put_u32(img.sector_offset(extra) + 508, extra);
    img.put_u32(44, std::uint32_t(img.fat_sectors.size() + 1));
    img.put_u32(68, extra);
    got = find(img.bytes, {"A"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "xls: corrupt file (DIFAT loops)");
}

TEST(Cfb, EveryTruncationAndByteFlipEndsCleanly) {
    const CfbImage img = build_cfb({{"Workbook", pattern(4500)}, {"Small", pattern(130)}});
    for (std::size_t n = 0; n < img.bytes.size(); n += 7) {
        auto got = find(std::string_view(img.bytes).substr(0, n), {"Workbook", "Small"});
        if (got && *got) {
            EXPECT_LE((*got)->size(), n);
        }
    }
    for (std::size_t pos = 0; pos < img.bytes.size(); pos += 3) {
        std::string b = img.bytes;
        b[pos] = char(b[pos] ^ 0xA5);
        auto got = find(b, {"Workbook"});
        if (got && *got) {
            EXPECT_LE((*got)->size(), b.size());
        }
    }
}

TEST(Cfb, Utf16Decoding) {
    EXPECT_EQ(decode_utf16le(std::string("A\0\xAC\x20", 4)), "A\u20AC");
    EXPECT_EQ(decode_utf16le(std::string("\x3D\xD8\x00\xDE", 4)), "\U0001F600");
    EXPECT_EQ(decode_utf16le(std::string("\x3D\xD8"
                                         "A\0",
                                         4)),
              "\uFFFDA");
    EXPECT_EQ(decode_utf16le(std::string("\x00\xDE"
                                         "B\0C",
                                         5)),
              "\uFFFDB");
}

}  // namespace
}  // namespace kiv::cfb
