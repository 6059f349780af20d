/*
 * Exercises the kind module: the table functions with direct inputs, then detect_kind and
 * read_head against real files, folders and named pipes created in a TempDir. The table cases pin
 * exact strings and enum numbers, and the detection cases fix the order of checks, showing where
 * an extension wins over the bytes and where the 8192-byte sample ends.
 */
#include "kind/kind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/encode.h"
#include "util/path.h"
#include "util/test_temp_dir.h"

namespace kiv::kind {
namespace {

namespace fs = std::filesystem;

using util::TempDir;

// Letter case and directory parts are ignored; image kinds missing from the web list (heic, heif,
// avif, ico) and names with no real extension must answer false.
TEST(IsWebImage, ByLowerCaseExtension) {
    for (std::string_view yes : {"picture.JPEG", "a/b.png", "x.Jpg", "x.gif", "x.bmp", "x.svg",
                                 "x.tif", "x.TIFF", "media/image1.webp"})
        EXPECT_TRUE(is_web_image(yes)) << yes;
    for (std::string_view no :
         {"picture.heic", "x.heif", "x.avif", "x.ico", "png", ".png", "x.emf", "x.wmf", ""})
        EXPECT_FALSE(is_web_image(no)) << no;
}

// Takes entries from most length buckets and shows the match is exact: "MD" and "mdxx" fail
// although "md" and "mdx" exist, and txt, json and log stay unknown so they get sniffed.
TEST(KindFromExtension, TableAndUnknown) {
    struct Case {
        const char* ext;
        FileKind kind;
    } known[] = {
        {"md", FileKind::markdown},    {"markdown", FileKind::markdown},
        {"pdf", FileKind::pdf},        {"avif", FileKind::image},
        {"webm", FileKind::video},     {"flac", FileKind::audio},
        {"xlsb", FileKind::sheet},     {"tsv", FileKind::csv},
        {"docx", FileKind::docx},      {"ppt", FileKind::pptx},
        {"potx", FileKind::pptx},      {"webarchive", FileKind::doc},
        {"wordml", FileKind::doc},     {"nupkg", FileKind::zip},
        {"7z", FileKind::zip},         {"nmbtemplate", FileKind::iwork},
        {"template", FileKind::iwork}, {"numbers", FileKind::iwork},
    };
    for (const Case& c : known) EXPECT_EQ(kind_from_extension(c.ext), c.kind) << c.ext;
    for (const char* ext : {"", "txt", "json", "log", "xml", "cpp", "MD", "mdxx", "x"})
        EXPECT_EQ(kind_from_extension(ext), std::nullopt) << ext;
}

// Casting 0 through 14 ties each enum number to its name, so renumbering FileKind or reordering
// the names fails here.
TEST(KindName, NumbersAndNames) {
    const char* names[] = {"dir", "text", "markdown", "pdf", "image", "video", "audio", "sheet",
                           "csv", "docx", "pptx",     "doc", "zip",   "iwork", "binary"};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(kind_name(static_cast<FileKind>(i)), names[i]);
}

// Lists every table row, then names that fall to the default; upper-case "PNG" fails because the
// lookup is case sensitive.
TEST(MimeType, AllRowsAndDefault) {
    struct Case {
        const char* ext;
        const char* type;
    } cases[] = {
        {"md", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"csv", "text/plain; charset=utf-8"},
        {"log", "text/plain; charset=utf-8"},
        {"json", "application/json"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"webp", "image/webp"},
        {"heic", "image/heic"},
        {"heif", "image/heic"},
        {"avif", "image/avif"},
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mov", "video/quicktime"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"m4a", "audio/mp4"},
        {"aac", "audio/mp4"},
        {"ogg", "audio/ogg"},
        {"flac", "audio/flac"},
        // Kinds by extension that are still served as bytes.
        {"markdown", "application/octet-stream"},
        {"mdx", "application/octet-stream"},
        {"tsv", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"PNG", "application/octet-stream"},
        {"html", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(mime_type(c.ext), c.type) << c.ext;
}

// Views the string's bytes as unsigned without copying; the span is valid only while the string
// lives.
std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The byte-order-mark rows carry NULs after the mark yet are text; the last row shows that FF 00
// is not a mark.
TEST(LooksBinary, Table) {
    struct Case {
        std::string sample;
        bool binary;
    } cases[] = {
        {"", false},
        {std::string(1, '\0'), true},
        {"plain text\n", false},
        {std::string("\xFF\xFE", 2) + std::string(40, '\0'), false},
        {std::string("\xFE\xFF", 2) + std::string(3, '\0'), false},
        {std::string(15, 'a') + '\0', true},         // short path
        {std::string(100, 'a') + '\0' + "b", true},  // word path, unaligned tail
        {std::string(4096, 'x'), false},
        {std::string("\xFF", 1) + std::string(1, '\0'), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(looks_binary(bytes(c.sample)), c.binary) << c.sample.size();
}

// late_nul puts its NUL at offset 8192, one past the sample, so it reads as text, while
// early_nul's NUL at 5000 falls inside and makes it binary. tar has "ustar" at 257 in 300 bytes;
// short_tar ends at 261 bytes, under the 262 the check needs.
TEST(DetectKind, BySample) {
    TempDir tmp;
    std::string tar(300, '\0');
    tar.replace(257, 5, "ustar");
    std::string short_tar(261, '\0');
    short_tar.replace(257, 4, "usta");
    std::string late_nul = std::string(8192, 'a') + '\0';
    std::string early_nul = std::string(5000, 'a') + '\0' + "tail";
    struct Case {
        const char* name;
        std::string bytes;
        FileKind kind;
    } cases[] = {
        {"notes.txt", "hello\nworld\n", FileKind::text},
        {"nul.txt", early_nul, FileKind::binary},
        {"late.txt", late_nul, FileKind::text},
        {"utf16.txt", std::string("\xFF\xFEh\0i\0", 6), FileKind::text},
        {"empty", "", FileKind::text},
        {"zero", std::string(1, '\0'), FileKind::binary},
        {"jpeg", "\xFF\xD8\xFF", FileKind::image},
        {"png", "\x89PNG\r\n", FileKind::image},
        {"gif", "GIF89a", FileKind::image},
        {"doc.bin", "%PDF-1.7", FileKind::pdf},
        {"pk", std::string("PK\x03\x04", 4) + std::string(10, '\0'), FileKind::zip},
        {"gzip", "\x1F\x8B", FileKind::zip},
        {"sevenz", "7z\xBC\xAF\x27\x1C", FileKind::zip},
        {"xz",
         std::string("\xFD"
                     "7zXZ\0",
                     6),
         FileKind::zip},
        {"tarball", tar, FileKind::zip},
        {"short-tar", short_tar, FileKind::binary},
        {".gitignore", "build/\n", FileKind::text},
        {"dot.", "%PDF", FileKind::pdf},
        // Known extensions win without a look at the bytes.
        {"photo.JPG", "not a jpeg", FileKind::image},
        {"Archive.TAR.GZ", "", FileKind::zip},
        {"data.tsv", std::string(1, '\0'), FileKind::csv},
    };
    // Each case writes a fresh file and detects it; names with no known extension, such as
    // .gitignore or dot., are judged only by their bytes.
    for (const Case& c : cases) {
        auto got = detect_kind(tmp.write(c.name, c.bytes));
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.kind) << c.name;
    }
}

// Only doc and iwork extensions survive on folders, after lower-casing (Deck.KEY); a trailing
// slash after Notes.rtfd still yields doc.
TEST(DetectKind, Folders) {
    TempDir tmp;
    struct Case {
        const char* name;
        FileKind kind;
    } cases[] = {
        {"Report.pages", FileKind::iwork},  {"Notes.rtfd", FileKind::doc},
        {"Page.webarchive", FileKind::doc}, {"src.zip", FileKind::dir},
        {"plain", FileKind::dir},           {"Deck.KEY", FileKind::iwork},
    };
    for (const Case& c : cases) EXPECT_EQ(detect_kind(tmp.make_dir(c.name)), c.kind) << c.name;
    EXPECT_EQ(detect_kind(tmp.path() + "/Notes.rtfd/"), FileKind::doc);
}

// The errors are the bare OS texts of the status query: ENOENT for a missing file and ENOTDIR when
// a path goes below a regular file. A path holding a NUL fails with the NUL-path text instead.
TEST(DetectKind, Errors) {
    TempDir tmp;
    auto missing = detect_kind(tmp.path() + "/missing.txt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), util::os_error_text(ENOENT));

    auto not_dir = detect_kind(tmp.write("f", "x") + "/below");
    ASSERT_FALSE(not_dir.has_value());
    EXPECT_EQ(not_dir.error(), util::os_error_text(ENOTDIR));

    std::string with_nul = tmp.write("a", "x") + std::string(1, '\0') + "b";
    EXPECT_EQ(detect_kind(with_nul),
              kiv::Result<FileKind>(fail(std::string(util::k_nul_path_text))));
}

// A named pipe without a writer would block a plain open() for ever; it must come back at once.
TEST(DetectKind, NamedPipeNeverBlocks) {
    TempDir tmp;
    std::string fifo = tmp.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without an extension the fifo is not regular, so it is never opened and the empty sample
    // gives text.
    EXPECT_EQ(detect_kind(fifo), FileKind::text);
    std::string jpg_fifo = tmp.path() + "/pipe.jpg";
    ASSERT_EQ(::mkfifo(jpg_fifo.c_str(), 0600), 0);
    // The extension decides before the file type is looked at.
    EXPECT_EQ(detect_kind(jpg_fifo), FileKind::image);
    // read_head on a pipe without data fails instead of waiting.
    unsigned char buf[8];
    auto got = read_head(fifo, buf);
    // Either outcome passes, zero bytes or any error text; what matters is that the call returns.
    EXPECT_TRUE(got.has_value() ? *got == 0 : !got.error().empty());
}

// Ten bytes into an 8-byte buffer stop when it is full; into 64 bytes they stop at end of file
// with 10. A directory is refused with the EISDIR text.
TEST(ReadHead, FillsBufferOrStopsAtEnd) {
    TempDir tmp;
    std::string p = tmp.write("f", "0123456789");
    unsigned char small[8] = {};
    EXPECT_EQ(read_head(p, small), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 8), "01234567");
    unsigned char big[64] = {};
    EXPECT_EQ(read_head(p, big), 10u);
    auto dir = read_head(tmp.path(), big);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error(), util::os_error_text(EISDIR));
}

}  // namespace
}  // namespace kiv::kind
