// Newline counting and line-start collection over memory buffers: the inner loops of the line
// index scan. SSE2 on x86-64 (always present there), plain loops elsewhere. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv::text {

// The number of "\n" bytes in data[0, n).
std::uint64_t count_newline_bytes(const char* data, std::size_t n);

// Walks the "\n" bytes of data[0, n), where data[0] lies at file offset `base` and belongs to
// line number `line`. For every "\n" ending a line whose number is 15 modulo 16, appends the
// offset just after it (the start of a line whose number is a multiple of 16). On return `line`
// is the number of the line holding the byte after the buffer.
void collect_group_starts(const char* data, std::size_t n, std::uint64_t base, std::uint64_t& line,
                          std::vector<std::uint64_t>& out);

// Fills masks[0, (n + 63) / 64) with the newline bitmap of data[0, n) (bit b of word i set when
// data[64 i + b] is "\n"; bits past n are 0) and returns the number of newlines. One pass that
// does not need to know any line number yet.
std::uint64_t newline_masks(const char* data, std::size_t n, std::uint64_t* masks);

// collect_group_starts over a bitmap made by newline_masks of bytes starting at offset `base`.
void collect_from_masks(const std::uint64_t* masks, std::size_t words, std::uint64_t base,
                        std::uint64_t& line, std::vector<std::uint64_t>& out);

// The same with offsets relative to the bitmap's first byte, for bitmaps of at most 4 GiB of
// bytes: half the memory while the parallel scan holds them.
void collect_from_masks(const std::uint64_t* masks, std::size_t words, std::uint64_t& line,
                        std::vector<std::uint32_t>& out);

}  // namespace kiv::text
