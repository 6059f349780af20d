/*
 * Lists and extracts the frames of animated GIF and WebP files. For a GIF, GifReader streams bytes
 * through a 64 KiB buffer and parse_gif_frames walks the blocks, recording for each image the file
 * offsets of its colour table and image data together with the graphic control that preceded it.
 * build_gif_frame then reads those ranges again and writes a one-frame GIF. For a WebP,
 * parse_webp_frames records the ANMF chunks met by for_each_riff_chunk, and wrap_webp_frame turns
 * one ANMF payload into a standalone RIFF file. The entry points tell the two formats apart by the
 * first 16 bytes, and any other file gives an empty frame list.
 */
#include "image/frames.h"

#include <fmt/format.h>

#include <algorithm>

namespace kiv::image {

namespace {

// Bytes fetched per refill of GifReader's buffer.
constexpr std::size_t k_gif_buffer = 65536;
// The chunk count handed to for_each_riff_chunk for every WebP walk.
constexpr int k_riff_chunks = 20000;

bool is_gif(std::string_view head) {
    return head.size() >= 6 && (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a");
}

// Only the RIFF and WEBP codes are checked; the size field at bytes 4 to 7 is not.
bool is_webp(std::string_view head) {
    return head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP";
}

// The detail of a file helper's error ("media: read: X" gives "X"), for the GIF walker's texts.
std::string_view detail_of(std::string_view error) {
    for (std::string_view area : {"media: read: ", "media: seek: "})
        if (error.starts_with(area)) return error.substr(area.size());
    return error;
}

// The GIF walker's reader: one byte at a time through a 64 KiB buffer, skipping by position.
class GifReader {
  public:
    // Keeps a reference, so the file must outlive the reader.
    explicit GifReader(const MediaFile& file) : file_(file) {}

    // The absolute file offset of the next byte, counting bytes skipped as well as bytes read.
    std::uint64_t pos() const { return pos_; }

    // gif_read
    Result<std::uint8_t> byte() {
        // An exhausted or cleared buffer is refilled from pos_, which after a skip may lie beyond
        // anything buffered so far.
        if (at_ >= buf_.size()) {
            auto more = read_media_at(file_, pos_, k_gif_buffer);
            if (!more) return fail(fmt::format("gif: read: {}", detail_of(more.error())));
            // An empty read means pos_ is at or past the end of the file.
            if (more->empty()) return fail("gif: read: unexpected end of file");
            buf_ = std::move(*more);
            at_ = 0;
        }
        ++pos_;
        return std::uint8_t(buf_[at_++]);
    }

    // gif_seek: forward by n bytes. Past the end is allowed; the next read fails there.
    Result<void> skip(std::uint64_t n) {
        // Catches pos_ + n wrapping around 64 bits.
        if (pos_ + n < pos_) return fail("gif: seek: offset out of range");
        pos_ += n;
        // A skip that stays inside the buffered bytes only moves the index. A skip that reaches or
        // passes the buffer's end drops the buffer: with 10 bytes left, skip(10) clears it and the
        // next byte() reads from pos_.
        if (n < buf_.size() - at_) {
            at_ += std::size_t(n);
        } else {
            buf_.clear();
            at_ = 0;
        }
        return {};
    }

    // Stops at the first failed byte and leaves out partly written.
    Result<void> bytes(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto b = byte();
            if (!b) return fail(b.error());
            out[i] = *b;
        }
        return {};
    }

    // Data sub-blocks (length byte, that many bytes) up to the zero-length one.
    Result<void> skip_sub_blocks() {
        for (;;) {
            auto len = byte();
            if (!len) return fail(len.error());
            if (*len == 0) return {};
            if (auto s = skip(*len); !s) return s;
        }
    }

  private:
    const MediaFile& file_;
    std::string buf_;
    std::size_t at_ = 0;
    std::uint64_t pos_ = 0;
};

// A table of 2^(bits+1) RGB entries: bits 7 gives 768 bytes and bits 0 gives 6.
std::uint64_t table_bytes(unsigned bits) {
    return 3ull << (bits + 1);
}

void push_u16le(std::string& out, std::uint32_t v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}

void push_u24le(std::string& out, std::uint32_t v) {
    push_u16le(out, v);
    out += char((v >> 16) & 0xFF);
}

void push_u32le(std::string& out, std::uint32_t v) {
    push_u16le(out, v);
    push_u16le(out, v >> 16);
}

std::string over_cap(std::uint64_t n) {
    return fmt::format("frame: {} bytes of image data, over the cap", n);
}

// Frame `index` of the GIF as a GIF of its own.
Result<std::string> build_gif_frame(const MediaFile& file, const GifScan& scan, const GifFrame& f) {
    // The cap is checked before reserve, so an oversized length is never allocated.
    if (f.data_length > k_frame_data_max) return fail(over_cap(f.data_length));
    std::string out;
    out.reserve(std::size_t(f.data_length) + 800);
    out += "GIF89a";
    push_u16le(out, f.width);
    push_u16le(out, f.height);
    // The frame's own table, or else the global one, becomes the new file's global table, so the
    // image descriptor below carries no local-table flag.
    bool table = f.has_local_table || scan.has_global_table;
    unsigned bits = f.has_local_table ? f.local_table_bits : scan.global_table_bits;
    // 0xF0 sets the global-table flag and all three colour-resolution bits, and the low bits give
    // the table size.
    out += char(table ? 0xF0 | bits : 0x00);
    out += '\0';  // background colour index
    out += '\0';  // pixel aspect ratio
    if (table) {
        std::uint64_t at = f.has_local_table ? f.local_table_offset : scan.global_table_offset;
        auto colors = read_media_at(file, at, table_bytes(bits));
        if (!colors) return fail(colors.error());
        // A short read means the file ends inside the table.
        if (colors->size() < table_bytes(bits)) return fail("frame: truncated color table");
        out += *colors;
    }
    if (f.has_control) {
        // Extension introducer, graphic-control label and block size 4, then the four saved bytes
        // and the block terminator.
        out += "\x21\xF9\x04";
        for (std::uint8_t b : f.control) out += char(b);
        out += '\0';
    }
    out += '\x2C';
    out.append(4, '\0');  // left and top: the page places the frame itself
    push_u16le(out, f.width);
    push_u16le(out, f.height);
    // Only the interlace bit is set; the 0x80 local-table bit stays clear because the table went
    // into the header.
    out += char(f.interlaced ? 0x40 : 0x00);
    // data_offset points at the LZW minimum-code-size byte, so this copies that byte, every
    // sub-block and the terminator.
    auto data = read_media_at(file, f.data_offset, f.data_length);
    if (!data) return fail(data.error());
    if (data->size() < f.data_length) return fail("frame: truncated image data");
    out += *data;
    out += '\x3B';
    return out;
}

// Fewer than two frames is reported as an empty list without w and h; otherwise the item texts are
// joined into the array.
std::string frames_answer(std::uint32_t w, std::uint32_t h, const std::vector<std::string>& items) {
    if (items.size() < 2) return "{\"frames\":[]}";
    std::string out = fmt::format("{{\"w\":{},\"h\":{},\"frames\":[", w, h);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    out += "]}";
    return out;
}

}  // namespace

// Reads the 6-byte signature and the 7-byte screen descriptor first; only failures there or in the
// size lookup are returned as errors. Any later failure ends the walk, and the frames found so far
// are returned.
Result<GifScan> parse_gif_frames(const MediaFile& file, std::size_t limit) {
    auto size = media_file_size(file);
    if (!size) return fail(size.error());
    GifReader r(file);
    std::uint8_t hdr[13];
    if (auto ok = r.bytes(hdr, sizeof hdr); !ok) return fail(ok.error());
    if (!is_gif(std::string_view(reinterpret_cast<const char*>(hdr), 6)))
        return fail("gif: bad signature");
    GifScan scan;
    scan.width = util::load_le16(hdr + 6);
    scan.height = util::load_le16(hdr + 8);
    // Bit 7 of the packed byte flags a global table, and its low 3 bits give the size.
    if (hdr[10] & 0x80) {
        scan.has_global_table = true;
        scan.global_table_bits = hdr[10] & 7;
        if (auto s = r.skip(table_bytes(scan.global_table_bits)); !s) return fail(s.error());
    }

    // A graphic control block applies to the next image only; it is copied into that frame and
    // then cleared.
    bool has_control = false;
    std::array<std::uint8_t, 4> control{};
    // Every pass reads at least one byte, so the walk ends by the file's end at the latest.
    while (r.pos() < *size && scan.frames.size() < limit) {
        auto b = r.byte();
        if (!b) break;
        // An image descriptor: left, top, width and height as 16-bit little-endian values, then a
        // packed byte.
        if (*b == 0x2C) {
            std::uint8_t d[9];
            if (!r.bytes(d, sizeof d)) break;
            GifFrame f;
            f.left = util::load_le16(d + 0);
            f.top = util::load_le16(d + 2);
            f.width = util::load_le16(d + 4);
            f.height = util::load_le16(d + 6);
            f.interlaced = (d[8] & 0x40) != 0;
            if (d[8] & 0x80) {
                f.has_local_table = true;
                // The offset is taken before skipping, so build_gif_frame can read the table
                // later.
                f.local_table_offset = r.pos();
                f.local_table_bits = d[8] & 7;
                if (!r.skip(table_bytes(f.local_table_bits))) break;
            }
            f.data_offset = r.pos();
            // The first byte() consumes the minimum code size, then the sub-blocks follow.
            if (!r.byte() || !r.skip_sub_blocks()) break;
            // skip may move past the end without failing, so a position beyond the file size means
            // the image data is cut short, and that frame is not kept.
            if (r.pos() > *size) break;
            f.data_length = r.pos() - f.data_offset;
            f.has_control = has_control;
            f.control = control;
            has_control = false;
            scan.frames.push_back(f);
        } else if (*b == 0x21) {
            auto label = r.byte();
            if (!label) break;
            if (*label == 0xF9) {
                auto block = r.byte();
                if (!block) break;
                if (*block == 4) {
                    std::uint8_t c[4];
                    if (!r.bytes(c, 4)) break;
                    std::copy(c, c + 4, control.begin());
                    has_control = true;
                } else if (!r.skip(*block)) {
                    break;
                }
            }
            if (!r.skip_sub_blocks()) break;
        } else {
            break;  // the trailer, or bytes that are no block
        }
    }
    return scan;
}

// The callback ends the walk by returning true, for a still image or once `limit` frames are held.
// Errors come only from reads of the file.
Result<WebpScan> parse_webp_frames(const MediaFile& file, std::size_t limit) {
    WebpScan scan;
    bool animated = false;
    auto walked = for_each_riff_chunk(
        file, k_riff_chunks,
        [&](std::string_view code, std::uint64_t off, std::uint32_t len) -> Result<bool> {
            if (code == "VP8X") {
                // off is the chunk's start, so its payload begins 8 bytes later. Byte 0 holds the
                // flags (0x02 means animation), and canvas width and height minus one follow as
                // 24-bit values at 4 and 7.
                auto data = read_media_at(file, off + 8, 10);
                if (!data) return fail(data.error());
                animated = !data->empty() && (std::uint8_t((*data)[0]) & 0x02) != 0;
                scan.width = data->size() >= 7 ? util::load_le24(data->data() + 4) + 1 : 0;
                scan.height = data->size() >= 10 ? util::load_le24(data->data() + 7) + 1 : 0;
            } else if ((code == "VP8 " || code == "VP8L") && !animated) {
                return true;  // a still image
            } else if (code == "ANMF" && animated && len > 15) {
                auto a = read_media_at(file, off + 8, 16);
                if (!a) return fail(a.error());
                if (a->size() == 16) {
                    WebpFrame f;
                    f.payload_offset = off + 24;
                    f.payload_size = len - 16;
                    f.x = 2 * util::load_le24(a->data() + 0);
                    f.y = 2 * util::load_le24(a->data() + 3);
                    f.w = util::load_le24(a->data() + 6) + 1;
                    f.h = util::load_le24(a->data() + 9) + 1;
                    f.duration = util::load_le24(a->data() + 12);
                    f.flags = std::uint8_t((*a)[15]);
                    scan.frames.push_back(f);
                }
            }
            return scan.frames.size() >= limit;
        });
    if (!walked) return fail(walked.error());
    scan.animated = animated;
    // A file that never turned out animated reports no frames.
    if (!animated) scan.frames.clear();
    return scan;
}

// An odd-sized chunk gets a zero pad byte that its size field does not count.
void push_riff_chunk(std::string& out, std::string_view code, std::string_view data) {
    out += code;
    push_u32le(out, std::uint32_t(data.size()));
    out += data;
    if (data.size() & 1) out += '\0';
}

// Walks the sub-chunks of the ANMF payload, keeping the first ALPH and stopping at the first VP8
// or VP8L. The new file holds that image chunk alone, or for a lossy VP8 with an ALPH before it,
// VP8X, ALPH and VP8.
Result<std::string> wrap_webp_frame(const MediaFile& file, const WebpFrame& frame) {
    if (frame.payload_size > k_frame_data_max) return fail(over_cap(frame.payload_size));
    auto payload = read_media_at(file, frame.payload_offset, frame.payload_size);
    if (!payload) return fail(payload.error());
    std::string_view p = *payload;
    std::string_view alpha;
    bool has_alpha = false;
    std::size_t pos = 0;
    // Each sub-chunk needs its 8-byte header to be present.
    while (p.size() - pos >= 8) {
        std::string_view code = p.substr(pos, 4);
        std::uint32_t len = util::load_le32(p.data() + pos + 4);
        // A declared length past the payload's end stops the walk.
        if (len > p.size() - pos - 8) break;
        std::string_view data = p.substr(pos + 8, len);
        if (code == "ALPH" && !has_alpha) {
            alpha = data;
            has_alpha = true;
        } else if (code == "VP8 " || code == "VP8L") {
            bool with_alpha = has_alpha && code == "VP8 ";
            std::string body;
            body.reserve(4 + 18 + alpha.size() + 9 + data.size() + 2);
            body += "WEBP";
            if (with_alpha) {
                std::string vp8x;
                // 0x10 is the VP8X alpha flag; the canvas size written after it is the frame's
                // width and height minus one.
                vp8x += '\x10';
                vp8x.append(3, '\0');
                push_u24le(vp8x, frame.w - 1);
                push_u24le(vp8x, frame.h - 1);
                push_riff_chunk(body, "VP8X", vp8x);
                push_riff_chunk(body, "ALPH", alpha);
            }
            push_riff_chunk(body, code, data);
            std::string out;
            out.reserve(8 + body.size());
            out += "RIFF";
            // The RIFF size counts "WEBP" plus the chunks, not the 8-byte RIFF header.
            push_u32le(out, std::uint32_t(body.size()));
            out += body;
            return out;
        }
        // Computed in 64 bits because len can be up to 0xFFFFFFFF; the pad byte of an odd chunk
        // that runs past the end also stops the walk.
        std::uint64_t step = 8ull + len + (len & 1);
        if (step > p.size() - pos) break;
        pos += std::size_t(step);
    }
    return fail("frame: ANMF has no VP8/VP8L image");
}

// dispose is flags bit 0, and blend is true when bit 1 is clear.
std::vector<std::string> webp_frames_json(const std::vector<WebpFrame>& frames) {
    std::vector<std::string> out;
    out.reserve(frames.size());
    for (const WebpFrame& f : frames)
        out.push_back(fmt::format(
            R"({{"x":{},"y":{},"w":{},"h":{},"delay":{},"dispose":{},"blend":{}}})", f.x, f.y, f.w,
            f.h, f.duration, f.flags & 1, (f.flags & 2) == 0 ? "true" : "false"));
    return out;
}

Result<std::string> list_frames_file(const MediaFile& file) {
    auto head = read_media_at(file, 0, 16);
    if (!head) return fail(head.error());
    if (is_gif(*head)) {
        auto scan = parse_gif_frames(file, k_frame_list_max);
        if (!scan) return fail(scan.error());
        std::vector<std::string> items;
        items.reserve(scan->frames.size());
        for (const GifFrame& f : scan->frames) {
            // Control bytes are packed, delay low, delay high and transparent index. The delay is
            // in hundredths of a second: bytes 0x0A 0x00 give 100 ms. Bits 2 to 4 of the packed
            // byte give disposal, so 0x08 means 2.
            unsigned delay =
                f.has_control ? unsigned(util::load_le16(f.control.data() + 1)) * 10 : 0;
            unsigned dispose = f.has_control ? (f.control[0] >> 2) & 7 : 0;
            items.push_back(
                fmt::format(R"({{"x":{},"y":{},"w":{},"h":{},"delay":{},"dispose":{}}})", f.left,
                            f.top, f.width, f.height, delay, dispose));
        }
        return frames_answer(scan->width, scan->height, items);
    }
    if (is_webp(*head)) {
        auto scan = parse_webp_frames(file, k_frame_list_max);
        if (!scan) return fail(scan.error());
        // A still WebP has no frames to list.
        if (!scan->animated) return std::string("{\"frames\":[]}");
        return frames_answer(scan->width, scan->height, webp_frames_json(scan->frames));
    }
    // Files of other kinds are not an error here.
    return std::string("{\"frames\":[]}");
}

Result<std::string> read_frame_file(const MediaFile& file, std::uint64_t index) {
    auto head = read_media_at(file, 0, 16);
    if (!head) return fail(head.error());
    // Frames after the wanted one are never walked; an index past the list's limit is out of
    // range whatever the file holds.
    std::size_t limit = index >= k_frame_list_max ? k_frame_list_max : std::size_t(index) + 1;
    if (is_gif(*head)) {
        auto scan = parse_gif_frames(file, limit);
        if (!scan) return fail(scan.error());
        if (index >= scan->frames.size()) return fail("frame: index out of range");
        // The index was checked against the scan, which holds at most index+1 frames, so the
        // wanted frame is the last one read.
        return build_gif_frame(file, *scan, scan->frames[std::size_t(index)]);
    }
    if (is_webp(*head)) {
        auto scan = parse_webp_frames(file, limit);
        if (!scan) return fail(scan.error());
        if (!scan->animated) return fail("frame: not an animated WebP");
        if (index >= scan->frames.size()) return fail("frame: index out of range");
        return wrap_webp_frame(file, scan->frames[std::size_t(index)]);
    }
    return fail("frame: not an animated GIF or WebP");
}

// Opens the file, then does the same as list_frames_file; read_frame below does the same for
// read_frame_file.
Result<std::string> list_frames(std::string_view path) {
    auto file = open_media(path);
    if (!file) return fail(file.error());
    return list_frames_file(*file);
}

Result<std::string> read_frame(std::string_view path, std::uint64_t index) {
    auto file = open_media(path);
    if (!file) return fail(file.error());
    return read_frame_file(*file, index);
}

}  // namespace kiv::image
