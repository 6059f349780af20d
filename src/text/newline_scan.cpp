#include "text/newline_scan.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv::text {

#if defined(__SSE2__)
namespace {

// Bit i set when p[i] is "\n", for 64 bytes.
inline std::uint64_t newline_mask64(const char* p) {
  const __m128i nl = _mm_set1_epi8('\n');
  auto m = [&](int k) -> std::uint64_t {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)));
  };
  return m(0) | (m(1) << 16) | (m(2) << 32) | (m(3) << 48);
}

}  // namespace

std::uint64_t count_newline_bytes(const char* data, std::size_t n) {
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t total = 0;
  std::size_t i = 0;
  // Byte-wide counters overflow after 255 steps; fold them into 64-bit sums before that.
  while (n - i >= 64) {
    std::size_t steps = std::min<std::size_t>((n - i) / 64, 255);
    __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (std::size_t s = 0; s < steps; ++s, i += 64) {
      const __m128i* p = reinterpret_cast<const __m128i*>(data + i);
      a0 = _mm_sub_epi8(a0, _mm_cmpeq_epi8(_mm_loadu_si128(p), nl));
      a1 = _mm_sub_epi8(a1, _mm_cmpeq_epi8(_mm_loadu_si128(p + 1), nl));
      a2 = _mm_sub_epi8(a2, _mm_cmpeq_epi8(_mm_loadu_si128(p + 2), nl));
      a3 = _mm_sub_epi8(a3, _mm_cmpeq_epi8(_mm_loadu_si128(p + 3), nl));
    }
    __m128i sum = _mm_add_epi64(_mm_add_epi64(_mm_sad_epu8(a0, zero), _mm_sad_epu8(a1, zero)),
                                _mm_add_epi64(_mm_sad_epu8(a2, zero), _mm_sad_epu8(a3, zero)));
    total += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
  }
  for (; i < n; ++i) total += data[i] == '\n';
  return total;
}

void collect_group_starts(const char* data, std::size_t n, std::uint64_t base,
                          std::uint64_t& line, std::vector<std::uint64_t>& out) {
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    std::uint64_t mask = newline_mask64(data + i);
    if (!mask) continue;
    unsigned count = static_cast<unsigned>(std::popcount(mask));
    // Newlines to pass before the one that ends a line numbered 15 modulo 16.
    unsigned skip = 15 - static_cast<unsigned>(line % 16);
    std::uint64_t m = mask;
    while (static_cast<unsigned>(std::popcount(m)) > skip) {
      for (unsigned k = 0; k < skip; ++k) m &= m - 1;
      out.push_back(base + i + static_cast<unsigned>(std::countr_zero(m)) + 1);
      m &= m - 1;
      skip = 15;
    }
    line += count;
  }
  for (; i < n; ++i) {
    if (data[i] != '\n') continue;
    if (line % 16 == 15) out.push_back(base + i + 1);
    ++line;
  }
}

#else

std::uint64_t count_newline_bytes(const char* data, std::size_t n) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += data[i] == '\n';
  return total;
}

void collect_group_starts(const char* data, std::size_t n, std::uint64_t base,
                          std::uint64_t& line, std::vector<std::uint64_t>& out) {
  const char* p = data;
  const char* end = data + n;
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!hit) break;
    p = static_cast<const char*>(hit) + 1;
    if (line % 16 == 15) out.push_back(base + static_cast<std::uint64_t>(p - data));
    ++line;
  }
}

#endif

}  // namespace kiv::text
