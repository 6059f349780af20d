#include "text/newline_scan.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kiv::text {

#if defined(__x86_64__)
namespace {

// Two builds of each loop: SSE2 (every x86-64) and AVX2 with the popcnt instruction, chosen once
// at run time. Without popcnt, std::popcount is a library call per 64 bytes.

template <class Mask64>
inline void collect_loop(const char* data, std::size_t n, std::uint64_t base, std::uint64_t& line,
                         std::vector<std::uint64_t>& out, Mask64 mask64) {
  std::size_t i = 0;
  // Newlines still to pass before the one that ends a line numbered 15 modulo 16, plus one.
  unsigned need = 16 - static_cast<unsigned>(line % 16);
  std::uint64_t seen = 0;
  for (; n - i >= 64; i += 64) {
    std::uint64_t m = mask64(data + i);
    unsigned count = static_cast<unsigned>(__builtin_popcountll(m));
    seen += count;
    if (count < need) {
      need -= count;
      continue;
    }
    while (count >= need) {
      for (unsigned k = 1; k < need; ++k) m &= m - 1;
      out.push_back(base + i + static_cast<unsigned>(__builtin_ctzll(m)) + 1);
      m &= m - 1;
      count -= need;
      need = 16;
    }
    need -= count;
  }
  line += seen;
  for (; i < n; ++i) {
    if (data[i] != '\n') continue;
    if (line % 16 == 15) out.push_back(base + i + 1);
    ++line;
  }
}

inline std::uint64_t sse2_mask64(const char* p) {
  const __m128i nl = _mm_set1_epi8('\n');
  auto m = [&](int k) -> std::uint64_t {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)));
  };
  return m(0) | (m(1) << 16) | (m(2) << 32) | (m(3) << 48);
}

std::uint64_t count_sse2(const char* data, std::size_t n) {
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

void collect_sse2(const char* data, std::size_t n, std::uint64_t base, std::uint64_t& line,
                  std::vector<std::uint64_t>& out) {
  collect_loop(data, n, base, line, out, sse2_mask64);
}

__attribute__((target("avx2,popcnt"))) inline std::uint64_t avx2_mask64(const char* p) {
  const __m256i nl = _mm256_set1_epi8('\n');
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  std::uint64_t lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, nl)));
  std::uint64_t hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, nl)));
  return lo | (hi << 32);
}

__attribute__((target("avx2,popcnt"))) std::uint64_t count_avx2(const char* data, std::size_t n) {
  const __m256i nl = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (n - i >= 128) {
    std::size_t steps = std::min<std::size_t>((n - i) / 128, 255);
    __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (std::size_t s = 0; s < steps; ++s, i += 128) {
      const __m256i* p = reinterpret_cast<const __m256i*>(data + i);
      a0 = _mm256_sub_epi8(a0, _mm256_cmpeq_epi8(_mm256_loadu_si256(p), nl));
      a1 = _mm256_sub_epi8(a1, _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 1), nl));
      a2 = _mm256_sub_epi8(a2, _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 2), nl));
      a3 = _mm256_sub_epi8(a3, _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 3), nl));
    }
    __m256i sum = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_sad_epu8(a0, zero), _mm256_sad_epu8(a1, zero)),
        _mm256_add_epi64(_mm256_sad_epu8(a2, zero), _mm256_sad_epu8(a3, zero)));
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    total += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  for (; i < n; ++i) total += data[i] == '\n';
  return total;
}

__attribute__((target("avx2,popcnt"))) void collect_avx2(const char* data, std::size_t n,
                                                         std::uint64_t base, std::uint64_t& line,
                                                         std::vector<std::uint64_t>& out) {
  collect_loop(data, n, base, line, out, avx2_mask64);
}

const bool k_has_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}();

}  // namespace

std::uint64_t count_newline_bytes(const char* data, std::size_t n) {
  return k_has_avx2 ? count_avx2(data, n) : count_sse2(data, n);
}

void collect_group_starts(const char* data, std::size_t n, std::uint64_t base,
                          std::uint64_t& line, std::vector<std::uint64_t>& out) {
  if (k_has_avx2)
    collect_avx2(data, n, base, line, out);
  else
    collect_sse2(data, n, base, line, out);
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
