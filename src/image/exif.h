// EXIF data of an image file as one flat JSON object of display texts keyed by English tag names
// ({"Make":"Canon","ExposureTime":"1/250 s",...}), for the image view's EXIF panel.
//
// The TIFF-structured EXIF block is found in TIFF-based files (TIFF and the camera formats built
// on it), JPEG (APP1), PNG (eXIf), WebP (EXIF chunk) and ISO base media files (HEIF, AVIF: the
// Exif item of the meta box). Only bounded parts of a file are read: a head of 1 MiB, at most
// three 80 KiB windows more for a TIFF, and at most 4 MiB for a found block. Three directories
// (IFD0, Exif, GPS) are read for a fixed set of tags; the Exif and GPS directories are reached
// from IFD0 only, one level deep, so a hostile file cannot make the walk recurse.
//
// No EXIF, a damaged block or a file of any other kind gives "{}"; only failures of the file
// itself are errors ("media: open|seek|read|stat: ..."). Thread safety: no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image/media.h"
#include "util/result.h"

namespace kiv::image {

// A part of the file that has been read: its file offset and its bytes. A value is readable
// only when it lies wholly inside one window.
struct MediaWindow {
    std::uint64_t offset = 0;
    std::string bytes;
};

enum class ByteOrder { little, big };

// Text, or at most 32 numbers.
using ExifValue = std::variant<std::string, std::vector<double>>;

struct IfdEntry {
    std::uint16_t tag = 0;
    ExifValue value;
};

// The JSON answer of /api/exif for the file at `path`, or an error text ("media: ...").
Result<std::string> read_exif(std::string_view path);
// The same over an opened file.
Result<std::string> read_exif_file(const MediaFile& file);

// The EXIF block of a WebP (RIFF "EXIF" chunk, a leading "Exif\0\0" removed) or an ISO base
// media file (the "Exif" item of the meta box), or none.
Result<std::optional<std::string>> find_riff_exif(const MediaFile& file);
Result<std::optional<std::string>> find_heif_exif(const MediaFile& file);

// The entries of the directory at `offset` whose tag is in `wanted`, in directory order. At most
// 1,024 entries are looked at; unreadable entries and types outside 1 to 10 are skipped.
std::vector<IfdEntry> read_tiff_ifd(std::span<const MediaWindow> windows, ByteOrder order,
                                    std::uint64_t offset, std::span<const std::uint16_t> wanted);

// The JSON object of display texts for the TIFF structure starting at the first window's start.
std::string format_exif(std::span<const MediaWindow> windows);

// v with exactly `decimals` decimals (correctly rounded), then trailing zeros and a trailing
// point removed: (2.8, 1) "2.8", (4.0, 1) "4", (250.0, 0) "250". A result of "-0" is "0".
std::string format_decimal(double v, int decimals);

}  // namespace kiv::image
