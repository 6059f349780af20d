/*
 * Tests the GIF and WebP frame listing and extraction, against fixture files and against files
 * built byte by byte. Helpers build little-endian fields, GIF streams from Image descriptions, and
 * RIFF chunks through push_riff_chunk itself. They pass the bytes through MediaFile::from_bytes to
 * list_frames_file and read_frame_file. Expected JSON and standalone files are spelled out in
 * full, so any change to the output format shows up as a byte difference. riff_codes walks each
 * WebP a frame read produces and checks its RIFF size and padding apart from the code under test.
 */
#include "image/frames.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/encode.h"

namespace kiv::image {
namespace {

// The environment variable overrides the compiled-in KIV_SOURCE_DIR. fixture("") names the fixture
// directory itself, which the Errors test uses to get EISDIR.
std::string fixture(std::string_view name) {
    const char* root = std::getenv("KIV_SOURCE_DIR");
    return std::string(root ? root : KIV_SOURCE_DIR) + "/tests/fixtures/image/" + std::string(name);
}

// A missing file yields an empty string rather than a failure, so a wrong fixture path shows up as
// a later mismatch.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both wrappers take the in-memory path of MediaFile, so no file on disk is touched.
Result<std::string> list_of(std::string bytes) {
    return list_frames_file(MediaFile::from_bytes(std::move(bytes)));
}
Result<std::string> frame_of(std::string bytes, std::uint64_t i) {
    return read_frame_file(MediaFile::from_bytes(std::move(bytes)), i);
}

// le16(0x0102) gives the bytes 02 01. le24 and le32 extend it, and le32 is built from its low and
// high halves.
std::string le16(std::uint32_t v) {
    return {char(v & 0xFF), char(v >> 8 & 0xFF)};
}
std::string le24(std::uint32_t v) {
    return le16(v) + char(v >> 16 & 0xFF);
}
std::string le32(std::uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}

// ---- GIF ------------------------------------------------------------------------------------

struct Image {
    // The defaults give a 2x2 image at the origin with no local table, no interlacing and no
    // graphic control block.
    std::uint16_t left = 0, top = 0, w = 2, h = 2;
    bool local = false;
    bool interlaced = false;
    std::optional<std::array<std::uint8_t, 4>> control;
};

// Tests compare extracted frames against these exact bytes, so a reader must copy image data
// unchanged.
const std::string k_lzw("\x02\x02\x44\x01\x00", 5);  // code size, one sub-block, terminator

// A GIF89a with a global table of 2 colours and the given images.
std::string gif(const std::vector<Image>& images, std::uint16_t w = 8, std::uint16_t h = 6) {
    // Packed byte 0x80 means a global table with size bits 0, so 3 * 2^1 = 6 table bytes follow
    // the 13-byte header.
    std::string s = "GIF89a" + le16(w) + le16(h) + std::string("\x80\0\0", 3) +
                    std::string("\0\0\0\xff\xff\xff", 6);
    for (const Image& im : images) {
        // A graphic control block is the introducer, the label, block size 4, the four given bytes
        // and a zero terminator.
        if (im.control) {
            s += "\x21\xF9\x04";
            for (auto b : *im.control) s += char(b);
            s += '\0';
        }
        // The comment sits between the control block and its image, so the walker must carry the
        // control across it.
        s += std::string("\x21\xFE\x03", 3) + "abc" + std::string(1, '\0');  // a comment, skipped
        s += '\x2C' + le16(im.left) + le16(im.top) + le16(im.w) + le16(im.h);
        // 0x81 sets the local table flag with size bits 1, so 3 * 2^2 = 12 table bytes follow;
        // 0x40 marks interlacing.
        s += char((im.local ? 0x81 : 0) | (im.interlaced ? 0x40 : 0));
        if (im.local) s += std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0", 12);
        s += k_lzw;
    }
    // ';' is the trailer that ends the stream.
    return s + ";";
}

TEST(ListFrames, GifFixture) {
    EXPECT_EQ(list_frames(fixture("anim.gif")).value(),
              R"({"w":8,"h":6,"frames":[{"x":0,"y":0,"w":8,"h":6,"delay":70,"dispose":2},)"
              R"({"x":2,"y":1,"w":4,"h":3,"delay":120,"dispose":1},)"
              R"({"x":0,"y":0,"w":8,"h":6,"delay":70,"dispose":1}]})");
    EXPECT_EQ(list_frames(fixture("still.gif")).value(), R"({"frames":[]})");
}

TEST(ReadFrame, GifFrameStandsAloneAtTheOrigin) {
    const std::string file = slurp(fixture("anim.gif"));
    auto scan = parse_gif_frames(MediaFile::from_bytes(file), 10);
    ASSERT_TRUE(scan.has_value());
    ASSERT_EQ(scan->frames.size(), 3u);
    // Frame 1 carries a local table, which is the case where the standalone file must promote it
    // to the global one.
    const GifFrame& f = scan->frames[1];
    ASSERT_TRUE(f.has_local_table);
    // Screen of the frame's own size, its local table as the global one, the control block as
    // stored, the image at 0,0 without a local table, the data as stored.
    std::string want = "GIF89a" + le16(4) + le16(3) + std::string("\xF0\0\0", 3) +
                       file.substr(f.local_table_offset, 6) + "\x21\xF9\x04" +
                       std::string("\x04\x0c\0\0", 4) + std::string(1, '\0') + "\x2C" +
                       std::string(4, '\0') + le16(4) + le16(3) + std::string(1, '\0') +
                       file.substr(f.data_offset, f.data_length) + ";";
    // 0xF0 is the global flag 0x80 plus colour resolution bits 0x70 plus table bits 0 (6 bytes).
    // Control bytes 04 0c give dispose (0x04 >> 2) & 7 = 1 and 12 hundredths, which is the 120 ms
    // in the fixture list.
    EXPECT_EQ(read_frame(fixture("anim.gif"), 1).value(), want);
    // data_length includes the zero terminator of the sub-blocks.
    EXPECT_EQ(file.substr(f.data_offset, f.data_length).back(), '\0');

    // A still GIF lists nothing but serves its one frame, which walks as a GIF again.
    auto still = read_frame(fixture("still.gif"), 0);
    ASSERT_TRUE(still.has_value()) << still.error();
    // Walking the output again shows it is a valid GIF in its own right.
    auto again = parse_gif_frames(MediaFile::from_bytes(*still), 10);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->frames.size(), 1u);
    // The still file has exactly one frame, so index 1 fails even though the list was empty.
    EXPECT_EQ(read_frame(fixture("still.gif"), 1).error(), "frame: index out of range");
}

TEST(GifFrames, WrittenByHand) {
    // control = {} leaves the optional empty, so no graphic control block is written.
    Image plain{.left = 10, .top = 20, .w = 3, .h = 4, .interlaced = true, .control = {}};
    // Flags 0x09 give dispose (0x09 >> 2) & 7 = 2 with the transparency bit set, then a delay of 7
    // and transparent index 3.
    Image timed{
        .w = 5, .h = 5, .local = true, .control = std::array<std::uint8_t, 4>{0x09, 7, 0, 3}};
    const std::string file = gif({plain, timed});
    // No control block: delay and dispose 0; a delay of 7 hundredths: 70 ms, dispose 2.
    EXPECT_EQ(list_of(file).value(),
              R"({"w":8,"h":6,"frames":[{"x":10,"y":20,"w":3,"h":4,"delay":0,"dispose":0},)"
              R"({"x":0,"y":0,"w":5,"h":5,"delay":70,"dispose":2}]})");

    // The interlaced frame keeps its flag and takes the file's global table (1 bit: 6 bytes).
    std::string f0 = frame_of(file, 0).value();
    // Packed 0xF0 declares size bits 0, which matches the 6-byte table copied from the file.
    EXPECT_EQ(f0, "GIF89a" + le16(3) + le16(4) + std::string("\xF0\0\0", 3) +
                      std::string("\0\0\0\xff\xff\xff", 6) + "\x2C" + std::string(4, '\0') +
                      le16(3) + le16(4) + "\x40" + k_lzw + ";");
    // The control block goes with the next image only.
    std::string f1 = frame_of(file, 1).value();
    // These eight bytes are the control block as written, terminator included, so it was copied
    // whole.
    EXPECT_NE(f1.find(std::string("\x21\xF9\x04\x09\x07\0\x03\0", 8)), std::string::npos);
    // Offset 13 is right after the header, where the promoted local table sits.
    EXPECT_EQ(f1.substr(13, 12),
              std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0", 12));
    // 0xF1 is 0x80 | 0x70 | 1, so size bits 1 describe the 12-byte table.
    EXPECT_EQ(std::uint8_t(f1[10]), 0xF1);  // the local table's bits

    // A GIF without any colour table gets none.
    std::string bare = "GIF87a" + le16(1) + le16(1) + std::string(3, '\0') + "\x2C" +
                       std::string(4, '\0') + le16(1) + le16(1) + std::string(1, '\0') + k_lzw +
                       ";";
    // Packed 0 means no global table. The output keeps packed 0 and has no table, but its
    // signature becomes GIF89a.
    EXPECT_EQ(frame_of(bare, 0).value(), "GIF89a" + le16(1) + le16(1) + std::string(3, '\0') +
                                             "\x2C" + std::string(4, '\0') + le16(1) + le16(1) +
                                             std::string(1, '\0') + k_lzw + ";");
}

TEST(GifFrames, CutOrDamagedFilesKeepTheCompleteImages) {
    const std::string file = slurp(fixture("anim.gif"));
    auto scan = parse_gif_frames(MediaFile::from_bytes(file), 10).value();
    // The third frame's offsets locate the cut points used below.
    const GifFrame& last = scan.frames[2];
    // Cut inside the last image's data: two frames remain, the third is out of range.
    std::string cut = file.substr(0, last.data_offset + last.data_length - 1);
    auto listed = list_of(cut).value();
    EXPECT_NE(listed.find(R"("x":2,"y":1)"), std::string::npos);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '{'), 3);  // the answer and two frames
    EXPECT_EQ(frame_of(cut, 2).error(), "frame: index out of range");
    // Frame 1 lies wholly before the cut, so it still reads.
    EXPECT_TRUE(frame_of(cut, 1).has_value());
    // Cut inside the second image: one frame is no animation.
    EXPECT_EQ(list_of(file.substr(0, scan.frames[1].data_offset + 2)).value(), R"({"frames":[]})");
    // A byte that starts no block ends the walk; what came before stands.
    std::string junk = gif({Image{}, Image{}});
    // The inserted part is a one-image GIF without its 13-byte header and 6-byte table, placed
    // after 0x99 and before the trailer. The walk stops at 0x99, so that image is never counted.
    junk.insert(junk.size() - 1, "\x99" + gif({Image{}}).substr(13 + 6));
    std::string junk_list = list_of(junk).value();
    // One brace is the answer and two are the frames before the junk byte.
    EXPECT_EQ(std::count(junk_list.begin(), junk_list.end(), '{'), 3);
    // A global table that runs past the end: no frames, no error.
    EXPECT_EQ(list_of("GIF89a" + le16(1) + le16(1) + std::string("\x87\0\0", 3) + "abc").value(),
              R"({"frames":[]})");
}

TEST(GifFrames, ListStopsAtTenThousandFrames) {
    // 10001 default images is one more than k_frame_list_max.
    std::vector<Image> many(10001);
    const std::string file = gif(many);
    std::string listed = list_of(file).value();
    // One brace is the answer and 10000 are frames, so the last image is dropped.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '{'), 10001);
    EXPECT_TRUE(frame_of(file, 9999).has_value());
    EXPECT_EQ(frame_of(file, 10000).error(), "frame: index out of range");
    // The largest possible index gives the same error.
    EXPECT_EQ(frame_of(file, ~0ull).error(), "frame: index out of range");
}

TEST(GifFrames, Errors) {
    // A GIF signature with too few bytes for the 13-byte header is an error. Data that is no GIF
    // at all lists empty instead, as the loop below shows.
    EXPECT_EQ(list_of("GIF89a\x01\0").error(), "gif: read: unexpected end of file");
    // GIF88a is neither GIF87a nor GIF89a.
    EXPECT_EQ(parse_gif_frames(MediaFile::from_bytes("GIF88a" + std::string(10, '\0')), 10).error(),
              "gif: bad signature");
    EXPECT_EQ(list_frames("/nonexistent/kiv/a.gif").error(),
              "media: open: " + util::os_error_text(ENOENT));
    // The directory opens but fails at the read, and open_media reports it under "media: read".
    EXPECT_EQ(read_frame(fixture(""), 0).error(), "media: read: " + util::os_error_text(EISDIR));
    for (std::string other :
         {std::string(), std::string("GIF8"), std::string("\x89PNG\r\n\x1a\n", 8),
          std::string("RIFF\0\0\0\0WAVE", 12)}) {
        // Empty input, a cut signature, a PNG and a RIFF of another form all list no frames, but
        // reading a frame from them fails.
        EXPECT_EQ(list_of(other).value(), R"({"frames":[]})");
        EXPECT_EQ(frame_of(other, 0).error(), "frame: not an animated GIF or WebP");
    }
}

// ---- WebP -------------------------------------------------------------------------------------

std::string chunk(std::string_view code, std::string data) {
    std::string s;
    push_riff_chunk(s, code, data);
    return s;
}

// The RIFF size counts the 4-byte form code plus the chunks, not the 8-byte RIFF header.
std::string riff(const std::string& chunks) {
    return "RIFF" + le32(std::uint32_t(chunks.size() + 4)) + "WEBP" + chunks;
}

// VP8X holds a flags byte, three reserved bytes, then canvas width and height minus one as 24-bit
// values.
std::string vp8x(std::uint8_t flags, std::uint32_t w, std::uint32_t h) {
    return chunk("VP8X",
                 std::string(1, char(flags)) + std::string(3, '\0') + le24(w - 1) + le24(h - 1));
}

// The fields are taken as stored. Offsets are halved and sizes are minus one, so anmf(5, 0, 99, 9,
// ...) is a 100x10 frame at x 10.
std::string anmf(std::uint32_t xf, std::uint32_t yf, std::uint32_t wf, std::uint32_t hf,
                 std::uint32_t dur, std::uint8_t flags, const std::string& payload) {
    return chunk("ANMF",
                 le24(xf) + le24(yf) + le24(wf) + le24(hf) + le24(dur) + char(flags) + payload);
}

// The chunk codes of a RIFF file, checking every length on the way.
std::vector<std::string> riff_codes(const std::string& file) {
    std::vector<std::string> codes;
    // Sentinel strings in place of codes make a malformed file fail the code-list comparison with
    // a readable value.
    if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WEBP")
        return {"bad header"};
    // The declared size must match the file length exactly.
    if (le32(std::uint32_t(file.size() - 8)) != file.substr(4, 4)) return {"bad RIFF size"};
    std::size_t pos = 12;
    while (pos + 8 <= file.size()) {
        std::uint32_t len = std::uint8_t(file[pos + 4]) | std::uint8_t(file[pos + 5]) << 8 |
                            std::uint8_t(file[pos + 6]) << 16 |
                            std::uint32_t(std::uint8_t(file[pos + 7])) << 24;
        codes.push_back(file.substr(pos, 4));
        // Skips the header, the data and the pad byte of an odd length.
        pos += 8 + len + (len & 1);
    }
    // A walk that overshoots the end, for example through a missing pad byte, is flagged.
    if (pos != file.size()) codes.push_back("bad end");
    return codes;
}

TEST(ListFrames, WebpFixtures) {
    EXPECT_EQ(
        list_frames(fixture("anim-lossy.webp")).value(),
        R"({"w":12,"h":10,"frames":[{"x":0,"y":0,"w":12,"h":10,"delay":70,"dispose":0,"blend":false},)"
        R"({"x":0,"y":0,"w":12,"h":10,"delay":120,"dispose":0,"blend":true}]})");
    EXPECT_EQ(
        list_frames(fixture("anim-lossless.webp")).value(),
        R"({"w":12,"h":10,"frames":[{"x":0,"y":0,"w":12,"h":10,"delay":50,"dispose":0,"blend":false},)"
        R"({"x":0,"y":0,"w":12,"h":10,"delay":50,"dispose":0,"blend":true}]})");
    EXPECT_EQ(list_frames(fixture("photo.webp")).value(), R"({"frames":[]})");
}

TEST(ReadFrame, WebpFramesAreWrappedAsStillFiles) {
    using Codes = std::vector<std::string>;
    // Frame 0 of the lossy fixture has alpha, so an ALPH chunk and a VP8X chunk come ahead of its
    // VP8 data.
    std::string lossy_alpha = read_frame(fixture("anim-lossy.webp"), 0).value();
    EXPECT_EQ(riff_codes(lossy_alpha), (Codes{"VP8X", "ALPH", "VP8 "}));
    // Offset 20 is past the RIFF header (12) and the VP8X chunk header (8). Then come flags 0x10,
    // three reserved bytes, and canvas values 11 and 9, which is 12x10 minus one.
    EXPECT_EQ(lossy_alpha.substr(20, 10), std::string("\x10\0\0\0", 4) + le24(11) + le24(9));
    // Frame 1 has no alpha and is wrapped as a bare VP8 chunk.
    EXPECT_EQ(riff_codes(read_frame(fixture("anim-lossy.webp"), 1).value()), (Codes{"VP8 "}));
    EXPECT_EQ(riff_codes(read_frame(fixture("anim-lossless.webp"), 0).value()), (Codes{"VP8L"}));
    EXPECT_EQ(read_frame(fixture("anim-lossless.webp"), 2).error(), "frame: index out of range");
    // A still WebP has no frames to serve.
    EXPECT_EQ(read_frame(fixture("photo.webp"), 0).error(), "frame: not an animated WebP");
}

TEST(WebpFrames, WrittenByHand) {
    // Three data bytes get a pad byte, so the chunk is 12 bytes long.
    const std::string image = chunk("VP8L", "\x2f\x01\x02");  // odd length: padded
    const std::string two = anmf(5, 0, 99, 9, 40, 0x02, image) + anmf(0, 3, 0, 0, 7, 0x01, image);
    // Flags 0x12 include the animation bit 0x02. The ANIM chunk is passed over, and the canvas
    // comes from VP8X.
    EXPECT_EQ(
        list_of(riff(vp8x(0x12, 300, 200) + chunk("ANIM", std::string(6, '\0')) + two)).value(),
        R"({"w":300,"h":200,"frames":[{"x":10,"y":0,"w":100,"h":10,"delay":40,"dispose":0,"blend":false},)"
        R"({"x":0,"y":6,"w":1,"h":1,"delay":7,"dispose":1,"blend":true}]})");
    // This file has no ANIM chunk, and a frame holding only a VP8L chunk comes back as that chunk
    // alone in a RIFF.
    EXPECT_EQ(frame_of(riff(vp8x(0x02, 1, 1) + two), 1).value(), riff(image));

    // Without the animation flag, or with the image before any VP8X, nothing is animated.
    for (const std::string& still :
         {riff(vp8x(0x10, 1, 1) + two), riff(image + vp8x(0x02, 1, 1) + two)}) {
        // 0x10 lacks the animation bit, and in the second file an image chunk comes before the
        // VP8X.
        EXPECT_EQ(list_of(still).value(), R"({"frames":[]})");
        EXPECT_EQ(frame_of(still, 0).error(), "frame: not an animated WebP");
    }
    // The RIFF size ends the walk.
    std::string shortened = riff(vp8x(0x02, 1, 1) + two);
    // The RIFF now ends at 29 + 8 = 37, seven bytes into the first ANMF, so its 8-byte header does
    // not fit and no frame is found.
    shortened.replace(4, 4, le32(4 + 18 + 7));  // the ANMF header would pass it
    // The animation flag was seen, so the error is the range one rather than "not an animated
    // WebP".
    EXPECT_EQ(frame_of(shortened, 0).error(), "frame: index out of range");

    // A frame without an image, a frame whose image runs past the frame, a huge frame.
    EXPECT_EQ(
        frame_of(riff(vp8x(0x02, 1, 1) + anmf(0, 0, 0, 0, 0, 0, chunk("XYZW", "ab"))), 0).error(),
        "frame: ANMF has no VP8/VP8L image");
    std::string overlong = chunk("VP8 ", "abcd");
    // The VP8 chunk declares 1000 bytes but holds 4, so it runs past its ANMF.
    overlong.replace(4, 4, le32(1000));
    EXPECT_EQ(frame_of(riff(vp8x(0x02, 1, 1) + anmf(0, 0, 0, 0, 0, 0, overlong)), 0).error(),
              "frame: ANMF has no VP8/VP8L image");
    std::string huge = riff(vp8x(0x02, 1, 1) + anmf(0, 0, 0, 0, 0, 0, image));
    // Offset 12 + 18 + 4 is the ANMF length field. A length of 16 + 64 MiB + 1 leaves a
    // 67108865-byte payload, one over k_frame_data_max.
    huge.replace(12 + 18 + 4, 4, le32(16 + (64u << 20) + 1));
    huge.replace(4, 4, le32(0xFFFFFFF0));
    EXPECT_EQ(frame_of(huge, 0).error(), "frame: 67108865 bytes of image data, over the cap");
    // An ANMF of 15 bytes or less is no frame.
    EXPECT_EQ(frame_of(riff(vp8x(0x02, 1, 1) + chunk("ANMF", std::string(15, '\0'))), 0).error(),
              "frame: index out of range");
}

TEST(PushRiffChunk, PadsOddLengths) {
    std::string out;
    push_riff_chunk(out, "ABCD", "xyz");
    push_riff_chunk(out, "EFGH", "");
    // 20 bytes: an 8-byte header, 3 data bytes and 1 pad byte, then an 8-byte header with length 0
    // and no pad.
    EXPECT_EQ(out, std::string("ABCD\x03\0\0\0xyz\0EFGH\0\0\0\0", 20));
}

}  // namespace
}  // namespace kiv::image
