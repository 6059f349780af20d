// File access shared by the image readers (EXIF, animation frames): positioned, bounded reads
// of an image file, and a bounds-checked cursor for the bytes read.
//
// Nothing here trusts the file: a read never allocates more than the bytes the file actually
// gives back (so a declared size of 4 GiB in a 100-byte file costs 100 bytes), and every field
// is read through ByteCursor, which fails instead of reading past its buffer.
//
// Thread safety: a MediaFile is used by one request at a time; the functions hold no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kiv::image {

// An image file opened for reading, or (for tests and fuzzing) bytes standing in for one.
class MediaFile {
public:
    MediaFile(MediaFile&&) noexcept;
    MediaFile& operator=(MediaFile&&) noexcept;
    ~MediaFile();

    static MediaFile from_bytes(std::string bytes);

private:
    friend Result<MediaFile> open_media(std::string_view path);
    friend Result<std::string> read_media_at(const MediaFile& file, std::uint64_t offset,
                                             std::uint64_t max_len);
    friend Result<std::uint64_t> media_file_size(const MediaFile& file);
    MediaFile() = default;

    int fd_ = -1;
    std::shared_ptr<const std::string> bytes_;
};

// The file opened read-only. Error: "media: open: {system text}".
Result<MediaFile> open_media(std::string_view path);
// Up to max_len bytes from offset: fewer at the end of the file, none past it. Interrupted reads
// are retried. Error: "media: read: {system text}" ("media: seek: ..." for an offset the system
// cannot address).
Result<std::string> read_media_at(const MediaFile& file, std::uint64_t offset,
                                  std::uint64_t max_len);
// Error: "media: stat: {system text}".
Result<std::uint64_t> media_file_size(const MediaFile& file);

// A big-endian unsigned value of `width` bytes (0, 2, 4 or 8) at `pos`, advancing it; none when
// the width is another number or the value does not fit before the end. Width 0 gives 0.
std::optional<std::uint64_t> read_be_uint(std::string_view buf, std::size_t& pos, unsigned width);

// Reads fixed-width numbers from untrusted bytes; every read checks the bounds first and gives
// none (leaving the position alone) when the bytes are not there.
class ByteCursor {
public:
    explicit ByteCursor(std::string_view bytes, std::size_t pos = 0) : bytes_(bytes), pos_(pos) {}

    std::size_t pos() const { return pos_; }
    std::size_t size() const { return bytes_.size(); }
    std::size_t remaining() const { return pos_ <= bytes_.size() ? bytes_.size() - pos_ : 0; }
    bool has(std::size_t n) const { return remaining() >= n; }

    std::optional<std::uint8_t> u8();
    std::optional<std::uint16_t> u16le();
    std::optional<std::uint16_t> u16be();
    std::optional<std::uint32_t> u24le();
    std::optional<std::uint32_t> u32le();
    std::optional<std::uint32_t> u32be();
    std::optional<std::uint64_t> u64be();
    // n bytes as a view into the buffer.
    std::optional<std::string_view> take(std::size_t n);
    bool skip(std::size_t n);

private:
    std::string_view bytes_;
    std::size_t pos_;
};

// Little-endian helpers over a view already checked to hold the bytes.
inline std::uint32_t le24(std::string_view b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16;
}
inline std::uint32_t le32(std::string_view b, std::size_t at) {
    return le24(b, at) | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

}  // namespace kiv::image
