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
void collect_group_starts(const char* data, std::size_t n, std::uint64_t base,
                          std::uint64_t& line, std::vector<std::uint64_t>& out);

}  // namespace kiv::text
