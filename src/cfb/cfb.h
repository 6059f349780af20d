// OLE2 compound files (the container of Excel, Word and PowerPoint 97-2003 files): the bytes of
// one named stream out of a whole file held in memory. Every sector number, chain and size is
// checked against the file, so a damaged or hostile file gives an error text, never a read
// outside the file, an endless walk or an allocation larger than the file. Error texts start with
// the caller's label ("xls: corrupt file (...)"). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kiv::cfb {

inline constexpr std::string_view k_signature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};
inline constexpr std::uint32_t k_end_of_chain = 0xFFFFFFFE;
inline constexpr std::uint32_t k_free_sector = 0xFFFFFFFF;

// True when the bytes start with the OLE2 signature.
bool has_signature(std::string_view bytes);

// What a chain walk works on: the FAT, the sector size, the file and the label of error texts.
struct ChainContext {
    std::span<const std::uint32_t> fat;
    std::uint32_t sector_size = 512;
    std::string_view file;
    std::string_view label;
};

// The bytes of the chain that starts at `first`, cut to at most `limit` bytes. The walk takes at
// most FAT-size + 1 steps. Errors: "{label}: corrupt file (sector chain loops)", "... (sector out
// of range)", "... (FAT index out of range)".
Result<std::string> read_cfb_chain(const ChainContext& ctx, std::uint32_t first,
                                   std::uint64_t limit);

// The stream entry whose name equals one of `names` (same byte length, ASCII case ignored), an
// earlier name in `names` winning over a later one and, for one name, the first entry in
// directory order; nothing when none matches. Only the root storage's own streams count, so the
// streams of an embedded object never stand in for the document's; a directory whose tree
// cannot be followed (dangling or looping links) is searched whole, in directory order. The
// caller has checked the signature.
// Errors: "{label}: corrupt OLE2 header", "... (DIFAT loops)", "... (FAT sector out of range)",
// the chain texts, "... (stream claims {} bytes in a {} byte file)", "... (no root entry)",
// "... (mini chain loops)", "... (mini sector out of range)", "... (mini FAT index)".
Result<std::optional<std::string>> parse_cfb(std::string_view file, std::string_view label,
                                             std::span<const std::string_view> names);

// One stream by name, with the label "cfb". Errors: "cfb: not an OLE2 compound file", the texts
// of parse_cfb, "cfb: no {} stream".
Result<std::string> read_cfb_stream(std::string_view file, std::string_view name);

// UTF-16LE code units as UTF-8 (an odd last byte is ignored, unpaired surrogates become U+FFFD).
std::string decode_utf16le(std::string_view bytes);
// The same over code units already assembled.
void append_utf16(std::string& out, std::span<const std::uint16_t> units);

}  // namespace kiv::cfb
