// Entry names as Windows tools and hand-mended archives leave them: Unicode Path fields whose
// CRC-32 no longer matches the name beside them, and backslashes between folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zip/test_zip.h"
#include "zip/zip.h"

namespace kiv::zip {
namespace {

using namespace testing;
using W = ZipItem;

// An Info-ZIP Unicode Path field (0x7075, version 1) naming `utf8`, checked against `checked`.
std::string unicode_path(std::string_view checked, std::string_view utf8) {
    std::string f;
    put_le(f, 0x7075, 2);
    put_le(f, 5 + utf8.size(), 2);
    f += '\x01';
    put_le(f, crc_of(checked), 4);
    f += utf8;
    return f;
}

constexpr std::uint16_t k_dos = 0x0014, k_ntfs = 0x0B14, k_vfat = 0x0E14, k_unix = 0x0314;

TEST(Names, UnicodePathFieldsThatFailTheirCheckAreIgnored) {
    // As a Windows tool wrote them and a hand mended them afterwards: CP437 names in the central
    // directory, "xx" in the local headers; each field is taken only where its CRC-32 is that of
    // the name in the same header.
    const std::string o = "\xC3\xB6", a = "\xC3\xA5";  // ö, å
    Archive z = open_bytes(make_zip({
        // Stale in the central directory, sound in the local header.
        {.name = "File 2 - \x94.txt",
         .extra = unicode_path("File 2 - xx.txt", "File 2 - " + o + ".txt"),
         .made_by = k_dos,
         .local_name = "File 2 - xx.txt",
         .local_extra = unicode_path("File 2 - xx.txt", "File 2 - " + o + ".txt")},
        // Sound in the central directory, stale in the local header: the local name stands.
        {.name = "File 4 - \x86.txt",
         .extra = unicode_path("File 4 - \x86.txt", "File 4 - " + a + ".txt"),
         .made_by = k_dos,
         .local_name = "File 4 - xx.txt",
         .local_extra = unicode_path("File 4 - \x86.txt", "File 4 - " + a + ".txt")},
        // A stale central field and no local one: the stored name, as code page 437.
        {.name = "caf\x82.txt", .extra = unicode_path("cafe.txt", "other.txt"), .made_by = k_dos},
        // A sound central field and no local one.
        {.name = "na\x8Bve.txt", .extra = unicode_path("na\x8Bve.txt", "na\xC3\xAFve.txt")},
    }));
    ASSERT_EQ(z.size(), 4u);
    EXPECT_EQ(z.entry(0).name, "File 2 - " + o + ".txt");
    EXPECT_EQ(z.entry(1).name, "File 4 - xx.txt");
    EXPECT_EQ(z.entry(2).name, "caf\xC3\xA9.txt");
    EXPECT_EQ(z.entry(3).name, "na\xC3\xAFve.txt");
    // Entries are found under the names listed.
    EXPECT_EQ(z.find("File 4 - xx.txt"), 1u);
    EXPECT_EQ(z.find("caf\xC3\xA9.txt"), 2u);
}

TEST(Names, BackslashesOfWindowsToolsSeparateFolders) {
    Archive z = open_bytes(make_zip({
        {.name = "arc\\", .method = 0, .made_by = k_dos},
        {.name = "arc\\test", .data = "t", .made_by = k_dos},
        {.name = "arc\\sub\\deep.txt", .data = "d", .made_by = k_ntfs},
        {.name = "v\\\x82.txt", .data = "v", .made_by = k_vfat},
        // A name flagged UTF-8, or made on Unix, may hold a backslash of its own.
        {.name = "utf8\\name", .flags = 0x800, .made_by = k_dos},
        {.name = "unix\\name", .made_by = k_unix},
    }));
    const std::vector<std::string> names = {"arc/",           "arc/test",   "arc/sub/deep.txt",
                                            "v/\xC3\xA9.txt", "utf8\\name", "unix\\name"};
    ASSERT_EQ(z.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(z.entry(i).name, names[i]) << i;
        EXPECT_EQ(z.find(names[i]), i) << names[i];
    }
    EXPECT_EQ(z.find("arc\\test"), std::nullopt);
    auto r = z.read(1, 100);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "t");
}

}  // namespace
}  // namespace kiv::zip
