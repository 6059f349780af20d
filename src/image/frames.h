// Frames of animated GIF and WebP files, for the image view's own player: the list of frames
// (position, size, delay, disposal, blending) and each frame as a small standalone image that a
// browser can decode. The page composites the frames itself.
//
// The walkers read only block headers and skip image data by position, so a large animation
// costs little; at most 10,000 frames are listed and 20,000 WebP chunks walked, and a frame is at
// most 64 MiB of image data. A GIF cut short, or with a damaged block, gives the frames that lie
// wholly in the file. Errors: "media: ...", "gif: ...", "frame: ...".
//
// Thread safety: no shared state; each call opens and walks its file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/media.h"
#include "util/result.h"

namespace kiv::image {

// One image of a GIF.
struct GifFrame {
    bool has_local_table = false;
    std::uint64_t local_table_offset = 0;
    unsigned local_table_bits = 0;  // the table holds 3 * 2^(bits + 1) bytes
    // The image data as stored: minimum code size, the sub-blocks and their terminator.
    std::uint64_t data_offset = 0;
    std::uint64_t data_length = 0;
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    bool has_control = false;
    // The graphic control extension that came last before this image: flags, delay in
    // hundredths of a second (16-bit little-endian), transparent index.
    std::array<std::uint8_t, 4> control{};
    bool interlaced = false;
};

struct GifScan {
    bool has_global_table = false;
    std::uint64_t global_table_offset = 13;
    unsigned global_table_bits = 0;
    std::vector<GifFrame> frames;
    std::uint16_t width = 0, height = 0;  // the logical screen
};

// One ANMF chunk of a WebP.
struct WebpFrame {
    std::uint64_t payload_offset = 0;  // the frame data after the 16-byte ANMF header
    std::uint32_t payload_size = 0;
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    std::uint32_t duration = 0;  // milliseconds
    std::uint8_t flags = 0;      // bit 0 dispose to background, bit 1 no blending
};

struct WebpScan {
    bool animated = false;
    std::vector<WebpFrame> frames;
    std::uint32_t width = 0, height = 0;  // the canvas; 0 without a VP8X chunk
};

inline constexpr std::size_t k_frame_list_max = 10000;
inline constexpr std::uint64_t k_frame_data_max = 64ull << 20;

// {"w":W,"h":H,"frames":[{"x":..,"y":..,"w":..,"h":..,"delay":..,"dispose":..[,"blend":..]},...]}
// for two frames or more, else {"frames":[]}.
Result<std::string> list_frames(std::string_view path);
Result<std::string> list_frames_file(const MediaFile& file);

// Frame `index` as a standalone GIF (the frame at 0,0 on a screen of its own size) or WebP.
Result<std::string> read_frame(std::string_view path, std::uint64_t index);
Result<std::string> read_frame_file(const MediaFile& file, std::uint64_t index);

Result<GifScan> parse_gif_frames(const MediaFile& file, std::size_t limit);
Result<WebpScan> parse_webp_frames(const MediaFile& file, std::size_t limit);
Result<std::string> wrap_webp_frame(const MediaFile& file, const WebpFrame& frame);

// Appends code, the 32-bit little-endian length, the data and a pad byte for an odd length.
void push_riff_chunk(std::string& out, std::string_view code, std::string_view data);
std::vector<std::string> webp_frames_json(const std::vector<WebpFrame>& frames);

}  // namespace kiv::image
