/*
 * Tests read_exif and its helpers against fixture files and against byte strings built by the
 * tests themselves. The fixtures hold one photo in six files, and the expected answer for each is
 * the same. The Tiff class writes small TIFF blocks in either byte order for cases no camera
 * makes, and jpeg, box and heif wrap such a block in a JPEG, PNG, RIFF or HEIF container. Each row
 * of the formatting table goes through format_exif over a single window, in both byte orders.
 * Separate tests cover damaged directories, windows far into a file, decimal rounding, big-endian
 * reads and bounded file reads.
 */
#include "image/exif.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "util/encode.h"

namespace kiv::image {
namespace {

// The KIV_SOURCE_DIR environment variable, when set, takes precedence over the macro of the same
// name fixed at build time.
std::string fixture(std::string_view name) {
    const char* root = std::getenv("KIV_SOURCE_DIR");
    return std::string(root ? root : KIV_SOURCE_DIR) + "/tests/fixtures/image/" + std::string(name);
}

// A failed read is recorded as a test failure and yields "<error>", so the caller's equality check
// fails as well instead of reading an empty answer.
std::string exif_of_bytes(std::string bytes) {
    auto r = read_exif_file(MediaFile::from_bytes(std::move(bytes)));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or("<error>");
}

// ---- a small TIFF writer for the cases no camera makes --------------------------------------

struct Field {
    // A raw directory entry; build writes tag, type and count as they stand, so a test can give
    // types and counts that no helper would make.
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::string data;  // the value bytes, already in the block's byte order
};

// Builds a TIFF block field by field: fill ifd0, exif and gps, then call build. The byte order
// chosen at construction applies to every number the helpers write.
class Tiff {
  public:
    explicit Tiff(bool little = true) : little_(little) {}

    // The low byte goes first in little-endian order: u16(0x0102) gives "\x02\x01" for II and
    // "\x01\x02" for MM.
    std::string u16(std::uint32_t v) const {
        std::string s(2, '\0');
        s[little_ ? 0 : 1] = char(v & 0xFF);
        s[little_ ? 1 : 0] = char(v >> 8 & 0xFF);
        return s;
    }
    // Splits v into 16-bit halves, low half first for II: u32(0x01020304) in II is
    // "\x04\x03\x02\x01".
    std::string u32(std::uint32_t v) const {
        return little_ ? u16(v & 0xFFFF) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xFFFF);
    }
    // The count includes the added NUL, so ascii(tag, "Nikon") has count 6 and 6 data bytes, which
    // puts the value out of line.
    Field ascii(std::uint16_t tag, std::string text) const {
        text += '\0';
        return {tag, 2, std::uint32_t(text.size()), text};
    }
    Field shorts(std::uint16_t tag, std::vector<std::uint32_t> vs) const {
        std::string d;
        for (auto v : vs) d += u16(v);
        return {tag, 3, std::uint32_t(vs.size()), d};
    }
    // Each pair is numerator then denominator, 8 bytes per value; type defaults to 5 (unsigned
    // rational), and another type can be given for the same byte layout.
    Field rationals(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> vs,
                    std::uint16_t type = 5) const {
        std::string d;
        for (auto [n, den] : vs) d += u32(n) + u32(den);
        return {tag, type, std::uint32_t(vs.size()), d};
    }
    Field rational(std::uint16_t tag, std::uint32_t n, std::uint32_t d) const {
        return rationals(tag, {{n, d}});
    }

    // Callers put only their own fields here; build adds the 0x8769 and 0x8825 pointers to IFD0
    // itself whenever exif or gps is non-empty.
    std::vector<Field> ifd0, exif, gps;

    // Header, IFD0, Exif IFD, GPS IFD, then the out-of-line values; `base` is added to every
    // offset, for a block placed later in a file.
    std::string build(std::uint32_t base = 0) const {
        // Works on a copy so build stays const and can be called again, for example with a
        // different base.
        std::vector<Field> i0 = ifd0;
        // Placeholders for the sub-directory pointers, fixed below.
        if (!exif.empty()) i0.push_back({0x8769, 4, 1, u32(0)});
        if (!gps.empty()) i0.push_back({0x8825, 4, 1, u32(0)});
        // A directory is a 2-byte count, 12 bytes per entry and a 4-byte next pointer: one entry
        // takes 18 bytes. An empty list takes none and is not written.
        auto ifd_size = [](const std::vector<Field>& f) {
            return f.empty() ? 0 : 2 + 12 * f.size() + 4;
        };
        // The directories follow the 8-byte header back to back. IFD0 holding one field plus the
        // Exif pointer takes 2+24+4 = 30 bytes, so the Exif IFD starts at 38.
        std::uint32_t at_ifd0 = 8, at_exif = at_ifd0 + ifd_size(i0),
                      at_gps = at_exif + ifd_size(exif);
        std::uint32_t data_at = at_gps + ifd_size(gps);
        // The Exif pointer was pushed before the GPS pointer, so it is second from last when a GPS
        // pointer follows and last otherwise.
        if (!exif.empty()) i0[i0.size() - (gps.empty() ? 1 : 2)].data = u32(base + at_exif);
        if (!gps.empty()) i0.back().data = u32(base + at_gps);
        std::string head = little_ ? std::string("II*\0", 4) : std::string("MM\0*", 4);
        head += u32(base + at_ifd0);
        std::string dirs, data;
        for (const std::vector<Field>* f :
             std::initializer_list<const std::vector<Field>*>{&i0, &exif, &gps}) {
            if (f->empty()) continue;
            dirs += u16(std::uint32_t(f->size()));
            for (const Field& e : *f) {
                dirs += u16(e.tag) + u16(e.type) + u32(e.count);
                // Values of up to 4 bytes sit in the entry, zero-padded to 4 bytes; longer ones go
                // to the data area after the directories, and the entry holds their offset.
                if (e.data.size() <= 4) {
                    dirs += e.data + std::string(4 - e.data.size(), '\0');
                } else {
                    dirs += u32(base + data_at + std::uint32_t(data.size()));
                    data += e.data;
                    // Pads each out-of-line value to even length, so every following value starts
                    // at an even offset.
                    if (data.size() & 1) data += '\0';
                }
            }
            // A next pointer of 0 ends each directory, so no chained IFD1 is ever written.
            dirs += u32(0);
        }
        return head + dirs + data;
    }

  private:
    bool little_;
};

// ---- the five containers ----------------------------------------------------------------------

const std::string k_photo_json =
    R"({"Make":"Canon","Model":"Canon EOS 5D","LensModel":"EF50mm f/1.8",)"
    R"("DateTimeOriginal":"2024:05:06 07:08:09","ExposureTime":"1/250 s","FNumber":"f/2.8",)"
    R"("ISO":"200","FocalLength":"50 mm","FocalLengthIn35mm":"50 mm","Flash":"Off, did not fire",)"
    R"("Orientation":"Rotate 90 CW","PixelXDimension":"16","PixelYDimension":"16",)"
    R"("Software":"kiv fixture","ColorSpace":"sRGB","GPSLatitude":"37.7749",)"
    R"("GPSLongitude":"-122.4194","GPSAltitude":"-12"})";

// Little- and big-endian TIFF, JPEG APP1, PNG eXIf, WebP EXIF and the HEIF Exif item must all give
// the same text, down to key order.
TEST(ReadExif, EveryContainerOfTheSamePhotoGivesTheSameAnswer) {
    for (const char* name :
         {"photo.jpg", "photo.png", "photo-le.tif", "photo-be.tif", "photo.webp", "photo.heic"}) {
        auto r = read_exif(fixture(name));
        ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
        EXPECT_EQ(*r, k_photo_json) << name;
    }
}

// GIFs, a still WebP and a text file carry no EXIF; the byte strings below are empty, cut short or
// point their directories nowhere.
TEST(ReadExif, FilesWithoutExifGiveAnEmptyObject) {
    for (const char* name : {"still.gif", "anim.gif", "anim-lossy.webp", "README.md"}) {
        auto r = read_exif(fixture(name));
        ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
        EXPECT_EQ(*r, "{}") << name;
    }
    // The PNG signature followed by only an empty IEND chunk with its CRC.
    const std::string png_without_exif =
        std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    // These include a JPEG with nothing between SOI and EOI, a 4-byte TIFF header, a TIFF header
    // whose IFD0 offset 8 is at the end of the data, and one whose IFD0 offset is 0xFFFFFFFF.
    for (std::string bytes :
         {std::string(), std::string("x"), std::string("BM\x3a\0\0\0", 6), png_without_exif,
          std::string("\xFF\xD8\xFF\xD9", 4), std::string("II*\0", 4),
          std::string("MM\0*\0\0\0\x08", 8), std::string("II*\0\xff\xff\xff\xff", 8)})
        EXPECT_EQ(exif_of_bytes(bytes), "{}");
}

// A missing file fails at open, the fixture directory itself opens but fails at read with EISDIR,
// and a path with an embedded NUL fails at open.
TEST(ReadExif, FileErrorsNameTheStep) {
    EXPECT_EQ(read_exif("/nonexistent/kiv/x.jpg").error(),
              "media: open: " + util::os_error_text(ENOENT));
    EXPECT_EQ(read_exif(fixture("")).error(), "media: read: " + util::os_error_text(EISDIR));
    EXPECT_EQ(read_exif(std::string("a\0b", 3)).error().substr(0, 13), "media: open: ");
}

// A JPEG of the given segments (marker byte, payload) after SOI, then EOI.
std::string jpeg(std::vector<std::pair<std::uint8_t, std::string>> segments) {
    // The length field counts its own two bytes and is big-endian: a "JFIF" payload gets length 6.
    std::string s("\xFF\xD8", 2);
    for (auto& [marker, payload] : segments) {
        s += '\xFF';
        s += char(marker);
        std::size_t len = payload.size() + 2;
        s += char(len >> 8);
        s += char(len & 0xFF);
        s += payload;
    }
    return s + std::string("\xFF\xD9", 2);
}

TEST(ReadExif, JpegSegments) {
    Tiff t;
    t.ifd0 = {t.ascii(0x010F, "Nikon")};
    std::string app1 = std::string("Exif\0\0", 6) + t.build();
    // An APP1 whose payload starts with the XMP namespace rather than "Exif\0\0" must be passed
    // over, not taken as the EXIF block.
    std::string xmp = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + "<x/>";

    // XMP first, EXIF second: the EXIF one counts.
    EXPECT_EQ(exif_of_bytes(jpeg({{0xE0, "JFIF"}, {0xE1, xmp}, {0xE1, app1}})),
              R"({"Make":"Nikon"})");
    // Fill bytes and markers without length are stepped over.
    std::string filled = jpeg({{0xE1, app1}});
    // After both inserts the bytes after SOI are FF FF FF D0: two fill bytes, then RST0, a marker
    // that carries no length.
    filled.insert(2, std::string("\xFF\xFF\xD0", 3));
    filled.insert(2, std::string("\xFF", 1));
    EXPECT_EQ(exif_of_bytes(filled), R"({"Make":"Nikon"})");
    // After the start of scan nothing is looked at.
    EXPECT_EQ(exif_of_bytes(jpeg({{0xDA, "scan"}, {0xE1, app1}})), "{}");
    // An APP1 that starts beyond the first MiB is not found.
    std::vector<std::pair<std::uint8_t, std::string>> big(17, {0xE0, std::string(65000, 'a')});
    big.push_back({0xE1, app1});
    EXPECT_EQ(exif_of_bytes(jpeg(big)), "{}");
    // With 15 fillers the APP1 starts at 975,062 and its 42 bytes end well inside the head.
    big.erase(big.begin(), big.begin() + 2);
    EXPECT_EQ(exif_of_bytes(jpeg(big)), R"({"Make":"Nikon"})");
    // A length below 2, or a segment longer than the head, ends the walk without harm.
    EXPECT_EQ(exif_of_bytes(std::string("\xFF\xD8\xFF\xE1\x00\x01", 6)), "{}");
    // A length of 0xFFFF claims far more bytes than the 4 that follow.
    EXPECT_EQ(exif_of_bytes(std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6) + "Exif"), "{}");
}

// Chunked containers written byte by byte.
std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
}
std::string le32s(std::uint32_t v) {
    return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
}
// The size field covers the 8-byte header as well as the content.
std::string box(std::string_view type, std::string content) {
    return be32(std::uint32_t(content.size() + 8)) + std::string(type) + content;
}

// A HEIF with an Exif item stored by `method` at the end of the file.
std::string heif(const std::string& block, unsigned method, unsigned iloc_version = 1) {
    // An infe of version 2: item ID 7, protection index 0, item type "Exif" and an empty name.
    std::string infe = box("infe", std::string("\x02\0\0\0", 4) + std::string("\0\x07\0\0", 4) +
                                       "Exif" + std::string(1, '\0'));
    // A full-box header of zeros, then an entry count of 1.
    std::string iinf = box("iinf", std::string("\0\0\0\0\0\x01", 6) + infe);
    std::string item = be32(0) + block;  // no header bytes before the TIFF block
    std::string ftyp = box("ftyp", "heic" + be32(0) + "mif1heic");
    auto make = [&](std::uint32_t at) {
        // After version and flags, 0x44 sets offset and length sizes to 4 bytes, and 0x00 sets
        // base offset size and index size to 0.
        std::string iloc =
            std::string(1, char(iloc_version)) + std::string(3, '\0') + std::string("\x44\x00", 2);
        // Version 2 takes 32-bit item count and item ID, the earlier versions 16-bit ones; both
        // give one item with ID 7.
        iloc += iloc_version == 2 ? be32(1) + be32(7) : std::string("\0\x01\0\x07", 4);
        // Version 0 has no construction-method field, so method is written only for versions 1 and
        // 2.
        if (iloc_version > 0) iloc += std::string("\0", 1) + char(method);
        iloc += std::string("\0\0", 2) + std::string("\0\x01", 2) + be32(at) +
                be32(std::uint32_t(item.size()));
        return box("meta", std::string(4, '\0') + box("hdlr", std::string(24, '\0')) + iinf +
                               box("iloc", iloc));
    };
    // make(0) has the same size as make(at), so the item starts right after the 8-byte mdat
    // header.
    std::uint32_t at = std::uint32_t(ftyp.size() + make(0).size() + 8);
    return ftyp + make(at) + box("mdat", item);
}

TEST(ReadExif, ChunkedContainers) {
    Tiff t(false);
    t.ifd0 = {t.ascii(0x0110, "Z 9")};
    const std::string block = t.build();
    const std::string want = R"({"Model":"Z 9"})";

    // IHDR has 13 zero data bytes and a zero CRC, and the eXIf chunk is followed by a zero CRC as
    // well.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" +
                      std::string(13 + 4, '\0') + be32(std::uint32_t(block.size())) + "eXIf" +
                      block + be32(0);
    EXPECT_EQ(exif_of_bytes(png), want);

    // The 26-byte block is even, so the EXIF chunk needs no pad byte.
    std::string chunks = "VP8X" + le32s(10) + std::string(10, '\0') + "EXIF" +
                         le32s(std::uint32_t(block.size() + 6)) + std::string("Exif\0\0", 6) +
                         block;
    // The RIFF size counts "WEBP" plus every chunk.
    EXPECT_EQ(exif_of_bytes("RIFF" + le32s(std::uint32_t(chunks.size() + 4)) + "WEBP" + chunks),
              want);
    // The RIFF size ends the walk: a chunk past it is not read.
    EXPECT_EQ(exif_of_bytes("RIFF" + le32s(4 + 18) + "WEBP" + chunks), "{}");

    // Construction method 0 with iloc versions 1, 0 and 2.
    EXPECT_EQ(exif_of_bytes(heif(block, 0)), want);
    EXPECT_EQ(exif_of_bytes(heif(block, 0, 0)), want);
    EXPECT_EQ(exif_of_bytes(heif(block, 0, 2)), want);
    // Construction method 1 is an offset into the idat box, not the file: no block.
    EXPECT_EQ(exif_of_bytes(heif(block, 1)), "{}");
}

TEST(ReadExif, TiffDirectoriesFarIntoALargeFileAreReadThroughWindows) {
    Tiff t;
    t.ifd0 = {t.ascii(0x010F, "Far")};
    t.exif = {t.shorts(0x8827, {400})};
    t.gps = {t.ascii(1, "S"), t.rationals(2, {{10, 1}, {30, 1}, {0, 1}}), t.ascii(3, "E"),
             t.rationals(4, {{20, 1}, {0, 1}, {0, 1}})};
    // build(base) shifts every offset by 3 MiB. The file keeps the 8-byte header at 0 and inserts
    // base zero bytes, so IFD0 lands at base+8 as its offsets say.
    const std::uint32_t base = 3u << 20;  // beyond the 1 MiB head
    std::string block = t.build(base);
    std::string file = block.substr(0, 8) + std::string(base, '\0') + block.substr(8);
    // Latitude S 10°30' gives -10.5 and longitude E 20° gives 20.
    EXPECT_EQ(exif_of_bytes(file),
              R"({"Make":"Far","ISO":"400","GPSLatitude":"-10.5","GPSLongitude":"20"})");

    // IFD0 in the head, the Exif IFD 5 MiB further: a window of its own.
    const std::uint32_t far = 5u << 20;
    Tiff sub;
    sub.ifd0 = {sub.ascii(0xA434, "Far lens")};
    Tiff top;
    // An Exif pointer written by hand to far+8, where sub's IFD0 will lie; sub's own TIFF header
    // at far is never read.
    top.ifd0 = {top.ascii(0x010F, "Near"), {0x8769, 4, 1, top.u32(far + 8)}};
    std::string near = top.build();
    // Zero padding puts sub's block exactly at far, matching the offsets it was built with.
    std::string two = near + std::string(far - near.size(), '\0') + sub.build(far);
    EXPECT_EQ(exif_of_bytes(two), R"({"Make":"Near","LensModel":"Far lens"})");
}

// One row of the formatting table: the fields of IFD0, the Exif IFD and the GPS IFD.
struct FormatCase {
    const char* name;
    std::function<void(Tiff&)> fill;
    std::string want;
};

// The expected texts show the rules: 1/4 s stays a fraction while 5/16 s becomes "0.3 s", 0/0 is
// dropped, unknown orientation and colour-space codes appear as numbers, and text is trimmed, cut
// to 512 bytes and has invalid UTF-8 replaced by U+FFFD.
TEST(FormatExif, Rows) {
    const std::vector<FormatCase> cases = {
        {"exposure 1/250", [](Tiff& t) { t.exif = {t.rational(0x829A, 1, 250)}; },
         R"({"ExposureTime":"1/250 s"})"},
        {"exposure 0.25", [](Tiff& t) { t.exif = {t.rational(0x829A, 1, 4)}; },
         R"({"ExposureTime":"1/4 s"})"},
        {"exposure 0.3125", [](Tiff& t) { t.exif = {t.rational(0x829A, 5, 16)}; },
         R"({"ExposureTime":"0.3 s"})"},
        {"exposure 2", [](Tiff& t) { t.exif = {t.rational(0x829A, 2, 1)}; },
         R"({"ExposureTime":"2 s"})"},
        {"exposure 0/0", [](Tiff& t) { t.exif = {t.rational(0x829A, 0, 0)}; }, "{}"},
        {"fnumber", [](Tiff& t) { t.exif = {t.rational(0x829D, 28, 10)}; },
         R"({"FNumber":"f/2.8"})"},
        {"focal", [](Tiff& t) { t.exif = {t.rational(0x920A, 50, 1)}; },
         R"({"FocalLength":"50 mm"})"},
        {"flash 0", [](Tiff& t) { t.exif = {t.shorts(0x9209, {0})}; },
         R"({"Flash":"Did not fire"})"},
        {"flash 1", [](Tiff& t) { t.exif = {t.shorts(0x9209, {1})}; }, R"({"Flash":"Fired"})"},
        {"flash 25", [](Tiff& t) { t.exif = {t.shorts(0x9209, {25})}; },
         R"({"Flash":"Auto, fired"})"},
        {"flash 65", [](Tiff& t) { t.exif = {t.shorts(0x9209, {65})}; },
         R"({"Flash":"Fired, red-eye reduction"})"},
        {"flash 33", [](Tiff& t) { t.exif = {t.shorts(0x9209, {33})}; },
         R"({"Flash":"No flash function"})"},
        {"orientation 9", [](Tiff& t) { t.ifd0 = {t.shorts(0x0112, {9})}; },
         R"({"Orientation":"9"})"},
        {"orientation 8", [](Tiff& t) { t.ifd0 = {t.shorts(0x0112, {8})}; },
         R"({"Orientation":"Rotate 270 CW"})"},
        {"colour 65535", [](Tiff& t) { t.exif = {t.shorts(0xA001, {65535})}; },
         R"({"ColorSpace":"Uncalibrated"})"},
        {"colour 7", [](Tiff& t) { t.exif = {t.shorts(0xA001, {7})}; }, R"({"ColorSpace":"7"})"},
        {"negative iso",
         [](Tiff& t) {
             // Type 8 is a signed short; 0xFFFE reads as -2.
             t.exif = {{0x8827, 8, 1, t.u16(0xFFFE)}};
         },
         R"({"ISO":"-2"})"},
        {"negative orientation",
         [](Tiff& t) {
             t.ifd0 = {{0x0112, 8, 1, t.u16(0xFFFF)}};
         },
         R"({"Orientation":"0"})"},
        {"make of 600", [](Tiff& t) { t.ifd0 = {t.ascii(0x010F, std::string(600, 'm'))}; },
         R"({"Make":")" + std::string(512, 'm') + "\"}"},
        {"make of spaces", [](Tiff& t) { t.ifd0 = {t.ascii(0x010F, "   ")}; }, "{}"},
        {"make trimmed, invalid utf-8 replaced",
         [](Tiff& t) { t.ifd0 = {t.ascii(0x010F, " A\xff ")}; }, "{\"Make\":\"A\xEF\xBF\xBD\"}"},
        {"make as a number", [](Tiff& t) { t.ifd0 = {t.shorts(0x010F, {3})}; }, "{}"},
        {"first entry wins",
         [](Tiff& t) {
             t.ifd0 = {t.ascii(0x0110, "one"), t.ascii(0x0110, "two")};
         },
         R"({"Model":"one"})"},
        {"gps south west",
         [](Tiff& t) {
             // 33°52' gives 33.866667 and 70°30'36" gives 70.51; the S and W references make both
             // negative.
             t.gps = {t.ascii(1, "S"), t.rationals(2, {{33, 1}, {52, 1}, {0, 1}}), t.ascii(3, "W"),
                      t.rationals(4, {{70, 1}, {30, 1}, {36, 1}})};
         },
         R"({"GPSLatitude":"-33.866667","GPSLongitude":"-70.51"})"},
        {"gps latitude 95 drops all",
         [](Tiff& t) {
             // A latitude of 95 degrees is out of range, and the expected "{}" shows longitude and
             // altitude dropped with it.
             t.gps = {t.rationals(2, {{95, 1}}), t.rationals(4, {{10, 1}}), t.rational(6, 12, 1)};
         },
         "{}"},
        {"altitude alone", [](Tiff& t) { t.gps = {t.rational(6, 12, 1)}; }, "{}"},
        {"altitude below sea level",
         [](Tiff& t) {
             // A byte field (type 1) for tag 5 with value 1 makes the altitude of 12 negative.
             t.gps = {t.rationals(2, {{1, 1}}),
                      t.rationals(4, {{2, 1}}),
                      {5, 1, 1, "\x01"},
                      t.rational(6, 12, 1)};
         },
         R"({"GPSLatitude":"1","GPSLongitude":"2","GPSAltitude":"-12"})"},
        {"minutes not finite",
         [](Tiff& t) {
             // The minutes value 1/0 is not finite, and the expected latitude is still "1".
             t.gps = {t.rationals(2, {{1, 1}, {1, 0}}), t.rationals(4, {{2, 1}})};
         },
         R"({"GPSLatitude":"1","GPSLongitude":"2"})"},
        {"unknown type ignored",
         [](Tiff& t) {
             // Type 13 lies outside the types 1 to 10 that are read.
             t.exif = {{0x8827, 13, 1, t.u32(5)}};
         },
         "{}"},
    };
    for (bool little : {true, false}) {
        for (const FormatCase& c : cases) {
            Tiff t(little);
            c.fill(t);
            std::string block = t.build();
            MediaWindow w{0, block};
            EXPECT_EQ(format_exif(std::span<const MediaWindow>(&w, 1)), c.want)
                << c.name << (little ? " (II)" : " (MM)");
        }
    }
}

// IFD0 claims 65,535 entries. The first is an Exif pointer back to IFD0 itself, the second a Make
// text of 0xFFFFFFFF bytes at 0xFFFFFFF0, the third an inline Model "ok", and the fourth ends
// after its count.
TEST(ReadTiffIfd, HostileDirectoriesEndQuietly) {
    Tiff t;
    // An entry count of 65535 with only a few entries present, values pointing anywhere, and an
    // Exif pointer back to IFD0 itself: nothing but what can be read.
    std::string block = std::string("II*\0\x08\0\0\0", 8) + t.u16(0xFFFF) + t.u16(0x8769) +
                        t.u16(4) + t.u32(1) + t.u32(8) + t.u16(0x010F) + t.u16(2) +
                        t.u32(0xFFFFFFFF) + t.u32(0xFFFFFFF0) + t.u16(0x0110) + t.u16(2) +
                        t.u32(3) + std::string("ok\0\0", 4) + t.u16(0x8827) + t.u16(3) +
                        t.u32(1);  // cut inside the entry
    MediaWindow w{0, block};
    EXPECT_EQ(format_exif(std::span<const MediaWindow>(&w, 1)), R"({"Model":"ok"})");
    const std::uint16_t wanted[] = {0x010F, 0x0110, 0x8769};
    auto entries = read_tiff_ifd(std::span<const MediaWindow>(&w, 1), ByteOrder::little, 8, wanted);
    // Only the Exif pointer and Model are returned: Make is unreadable and the cut entry is not
    // complete.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].tag, 0x8769);
    // At most 32 numbers are kept.
    Tiff many;
    // 40 shorts of which only the first 32 are kept.
    std::vector<std::uint32_t> values(40, 7);
    many.ifd0 = {many.shorts(0x0112, values)};
    std::string b2 = many.build();
    MediaWindow w2{0, b2};
    const std::uint16_t orientation[] = {0x0112};
    auto e2 =
        read_tiff_ifd(std::span<const MediaWindow>(&w2, 1), ByteOrder::little, 8, orientation);
    ASSERT_EQ(e2.size(), 1u);
    EXPECT_EQ(std::get<std::vector<double>>(e2[0].value).size(), 32u);
}

// Rounding is done on the stored binary value. 0.05 is stored a little above 0.05, so it rounds up
// to 0.1, while 2.5 is exact and rounds to even, giving 2. -0.04 rounds to -0.0 and prints as "0".
TEST(FormatDecimal, Cases) {
    struct {
        double v;
        int n;
        const char* want;
    } cases[] = {{2.8, 1, "2.8"},
                 {4.0, 1, "4"},
                 {250.0, 0, "250"},
                 {37.7749, 6, "37.7749"},
                 {0.05, 1, "0.1"},
                 {2.5, 0, "2"},
                 {1e21, 0, "1000000000000000000000"},
                 {-12.0, 1, "-12"},
                 {100.0, 1, "100"},
                 {-0.0, 1, "0"},
                 {-0.04, 1, "0"},
                 {-0.05, 1, "-0.1"}};
    for (const auto& c : cases) EXPECT_EQ(format_decimal(c.v, c.n), c.want) << c.v << " " << c.n;
}

// Reads `width` big-endian bytes at pos and advances pos past them. Width 0 gives 0 without
// moving, and a read that does not fit gives nullopt and leaves pos unchanged, as pos staying 7
// shows.
TEST(ReadBeUint, WidthsAndBounds) {
    const std::string buf("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);
    std::size_t pos = 1;
    EXPECT_EQ(read_be_uint(buf, pos, 0), 0u);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(read_be_uint(buf, pos, 2), 0x0203u);
    EXPECT_EQ(read_be_uint(buf, pos, 4), 0x04050607u);
    EXPECT_EQ(read_be_uint(buf, pos, 4), std::nullopt);  // two bytes left
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(read_be_uint(buf, pos, 3), std::nullopt);
    pos = 0;
    EXPECT_EQ(read_be_uint(buf, pos, 8), 0x0102030405060708u);
    pos = 100;
    EXPECT_EQ(read_be_uint(buf, pos, 2), std::nullopt);
}

// still.gif is 48 bytes long. A read is cut at the end of the file, a start past the end gives an
// empty string rather than an error, and an offset of ~0 fails at seek.
TEST(ReadMediaAt, BoundedByTheFileNotTheAsk) {
    auto f = open_media(fixture("still.gif"));
    ASSERT_TRUE(f.has_value());
    auto all = read_media_at(*f, 0, 1ull << 40);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 48u);
    EXPECT_EQ(read_media_at(*f, 40, 100)->size(), 8u);
    EXPECT_EQ(read_media_at(*f, 1000, 100)->size(), 0u);
    EXPECT_EQ(read_media_at(*f, ~0ull, 100).error().substr(0, 13), "media: seek: ");
    EXPECT_EQ(media_file_size(*f), 48u);
}

}  // namespace
}  // namespace kiv::image
