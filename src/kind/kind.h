// What a path is (FileKind) and how its bytes are labelled on the wire (mime_type). Extensions
// come from util::lower_extension. Every function here is safe to call from any thread; none of
// them keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kiv::kind {

// The numbers are part of the contract (the page and the caches see them).
enum class FileKind : std::uint8_t {
    dir = 0,
    text = 1,
    markdown = 2,
    pdf = 3,
    image = 4,
    video = 5,
    audio = 6,
    sheet = 7,
    csv = 8,
    docx = 9,
    pptx = 10,
    doc = 11,
    zip = 12,
    iwork = 13,
    binary = 14,
};

// "dir", "text", ... "binary": the "kind" value the page receives.
std::string_view kind_name(FileKind kind);

// The kind an extension (already lower case) stands for, or nothing for txt, json, source code
// and everything else that has to be sniffed.
std::optional<FileKind> kind_from_extension(std::string_view ext);

// True when the lower-case extension is png, jpg, jpeg, gif, bmp, svg, tif, tiff or webp: the
// pictures a document may show inline.
bool is_web_image(std::string_view path);

// The Content-Type of an extension (already lower case); "application/octet-stream" for any
// extension outside the table. Allocates nothing.
std::string_view mime_type(std::string_view ext);

// True when the sample holds a NUL byte, unless it is empty or starts with a UTF-16 byte-order
// mark (FF FE or FE FF).
bool looks_binary(std::span<const unsigned char> sample);

// Reads the start of the file into `buffer` until it is full or the file ends; returns the
// number of bytes read. Opens with O_NONBLOCK, so a named pipe or device never blocks the
// caller: it gives EAGAIN instead. The error is the OS error text (util/encode.h
// os_error_text), or the NUL-byte refusal for a path holding a NUL.
Result<std::size_t> read_head(std::string_view path, std::span<unsigned char> buffer);

// The FileKind of a path: folders by their extension (doc and iwork packages), other paths by
// their extension, and otherwise by the first 8192 bytes. Only regular files are sampled; a
// named pipe, socket or device with an unknown extension is judged on an empty sample (text)
// without being opened. The error is the OS error text of the status query or of the read,
// unwrapped: callers add their own area ("meta: detect: {}").
Result<FileKind> detect_kind(std::string_view path);

}  // namespace kiv::kind
