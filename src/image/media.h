// File access shared by the image readers (EXIF, animation frames): positioned, bounded reads
// of an image file, and a bounds-checked cursor for the bytes read.
//
// Nothing here trusts the file: a read never allocates more than the bytes the file actually
// gives back (so a declared size of 4 GiB in a 100-byte file costs 100 bytes), and every field
// is read through util::ByteCursor (util/bytes.h), which fails instead of reading past its buffer.
//
// Thread safety: a MediaFile is used by one request at a time; the functions hold no state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"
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

// The chunks of a RIFF file (WebP, AVI, WAVE) in order, at most `max_chunks` of them and none
// past the size its header declares: `visit(code, offset, length)` gets each chunk's four-byte
// code, the offset of its header and its data length, and returns true to stop.
Result<void> for_each_riff_chunk(
    const MediaFile& file, int max_chunks,
    const std::function<Result<bool>(std::string_view code, std::uint64_t offset,
                                     std::uint32_t length)>& visit);

// A big-endian unsigned value of `width` bytes (0, 2, 4 or 8) at `pos`, advancing it; none when
// the width is another number or the value does not fit before the end. Width 0 gives 0.
std::optional<std::uint64_t> read_be_uint(std::string_view buf, std::size_t& pos, unsigned width);

}  // namespace kiv::image
