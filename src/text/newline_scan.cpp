/*
 * Counts newline bytes and collects the offset where every sixteenth line begins, for the line
 * index scan. On x86-64 each public function tests k_has_avx2 (set once during static
 * initialization) and runs either an SSE2 build or an AVX2-with-popcnt build of the same loop. On
 * other platforms plain byte loops do the same work. collect_group_starts first turns 64 KiB
 * blocks into 64-bit newline bitmaps with newline_masks, then walks them with collect_from_masks.
 * The running line number travels through `line`, so consecutive buffers must be fed in file
 * order.
 */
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

// Walks 64-bit newline masks (bit b of word i: the byte at base + 64 i + b is "\n") and appends
// the start of every line whose number is a multiple of 16. `line` is the number of the line
// holding the first byte; on return, of the line after the last word.
template <class MaskAt, class Out>
inline void select_starts(std::size_t words, MaskAt mask_at, std::uint64_t base,
                          std::uint64_t& line, std::vector<Out>& out) {
    // Newlines still to pass before the one that ends a line numbered 15 modulo 16, plus one.
    unsigned need = 16 - static_cast<unsigned>(line % 16);
    // Total newlines over all words. It is added to `line` once at the end, while the walk itself
    // only tracks `need`.
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t m = mask_at(i);
        unsigned count = static_cast<unsigned>(__builtin_popcountll(m));
        seen += count;
        // This word has fewer newlines than still needed, so no start lies in it and only the
        // distance shrinks.
        if (count < need) {
            need -= count;
            continue;
        }
        // Several starts can fall in one word. Example: line = 14 gives need = 2, and the word has
        // newlines at bits 3, 10 and 20. One bit is cleared, ctz finds bit 10 and base + 64 i + 11
        // is appended. Bit 10 is then dropped, count becomes 1 and need resets to 16, leaving need
        // = 15 for the next word.
        while (count >= need) {
            // Clears the lowest need - 1 set bits, so the lowest remaining bit is the need-th
            // newline.
            for (unsigned k = 1; k < need; ++k) m &= m - 1;
            // The + 1 is there because a line begins at the byte after its newline; that byte may
            // lie one past the buffer's end.
            out.push_back(
                static_cast<Out>(base + 64 * i + static_cast<unsigned>(__builtin_ctzll(m)) + 1));
            m &= m - 1;
            count -= need;
            need = 16;
        }
        // The while loop exits with count < need, so need stays at 1 or more.
        need -= count;
    }
    line += seen;
}

// The mask of a last, partial word of fewer than 64 bytes.
inline std::uint64_t tail_mask(const char* p, std::size_t n) {
    // Bits at b >= n stay 0, so the popcount of a short last word counts only real bytes.
    std::uint64_t m = 0;
    for (std::size_t b = 0; b < n; ++b)
        if (p[b] == '\n') m |= std::uint64_t{1} << b;
    return m;
}

// Fills n / 64 full words with mask64, plus one tail word when n is not a multiple of 64, so
// `masks` must hold (n + 63) / 64 words. Returns the number of set bits over all of them.
template <class Mask64>
inline std::uint64_t masks_loop(const char* data, std::size_t n, std::uint64_t* masks,
                                Mask64 mask64) {
    const std::size_t full = n / 64;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < full; ++i) {
        masks[i] = mask64(data + 64 * i);
        count += static_cast<unsigned>(__builtin_popcountll(masks[i]));
    }
    if (n % 64) {
        masks[full] = tail_mask(data + 64 * full, n % 64);
        count += static_cast<unsigned>(__builtin_popcountll(masks[full]));
    }
    return count;
}

// Four 16-byte compares. Each movemask yields 16 bits, widened to 64 before shifting so the masks
// of bytes 16 to 63 reach the high bits.
inline std::uint64_t sse2_mask64(const char* p) {
    const __m128i nl = _mm_set1_epi8('\n');
    auto m = [&](int k) -> std::uint64_t {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)));
    };
    return m(0) | (m(1) << 16) | (m(2) << 32) | (m(3) << 48);
}

// A matching byte compares to 0xFF, which is -1, so subtracting the compare result adds 1 to that
// byte's counter. Four accumulators cover 64 bytes per step.
std::uint64_t count_sse2(const char* data, std::size_t n) {
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t total = 0;
    std::size_t i = 0;
    // Byte-wide counters overflow after 255 steps; fold them into 64-bit sums before that.
    while (n - i >= 64) {
        // Rounds are capped at 255 steps so no byte counter passes 255. Example: 1000 full 64-byte
        // chunks run as rounds of 255, 255, 255 and 235 steps.
        std::size_t steps = std::min<std::size_t>((n - i) / 64, 255);
        __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (std::size_t s = 0; s < steps; ++s, i += 64) {
            const __m128i* p = reinterpret_cast<const __m128i*>(data + i);
            a0 = _mm_sub_epi8(a0, _mm_cmpeq_epi8(_mm_loadu_si128(p), nl));
            a1 = _mm_sub_epi8(a1, _mm_cmpeq_epi8(_mm_loadu_si128(p + 1), nl));
            a2 = _mm_sub_epi8(a2, _mm_cmpeq_epi8(_mm_loadu_si128(p + 2), nl));
            a3 = _mm_sub_epi8(a3, _mm_cmpeq_epi8(_mm_loadu_si128(p + 3), nl));
        }
        // _mm_sad_epu8 against zero adds each group of 8 counter bytes into a 64-bit lane, so the
        // round's counts end as two 64-bit partial sums.
        __m128i sum = _mm_add_epi64(_mm_add_epi64(_mm_sad_epu8(a0, zero), _mm_sad_epu8(a1, zero)),
                                    _mm_add_epi64(_mm_sad_epu8(a2, zero), _mm_sad_epu8(a3, zero)));
        total += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
    }
    // Fewer than 64 bytes remain; they are counted one at a time.
    for (; i < n; ++i) total += data[i] == '\n';
    return total;
}

std::uint64_t masks_sse2(const char* data, std::size_t n, std::uint64_t* masks) {
    return masks_loop(data, n, masks, sse2_mask64);
}

template <class Out>
void from_masks_plain(const std::uint64_t* masks, std::size_t words, std::uint64_t base,
                      std::uint64_t& line, std::vector<Out>& out) {
    select_starts(
        words, [&](std::size_t i) { return masks[i]; }, base, line, out);
}

// Two 32-byte compares; the upper half's mask is widened before it is shifted up by 32.
__attribute__((target("avx2,popcnt"))) inline std::uint64_t avx2_mask64(const char* p) {
    const __m256i nl = _mm256_set1_epi8('\n');
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    std::uint64_t lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, nl)));
    std::uint64_t hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, nl)));
    return lo | (hi << 32);
}

// Same scheme as count_sse2 with 32-byte vectors: 128 bytes per step, rounds capped at 255 steps,
// and a byte loop for the last bytes when fewer than 128 remain.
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
        // _mm256_sad_epu8 leaves four 64-bit sums. They are stored to an aligned array so all four
        // can be added.
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
        total += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    for (; i < n; ++i) total += data[i] == '\n';
    return total;
}

__attribute__((target("avx2,popcnt"))) std::uint64_t masks_avx2(const char* data, std::size_t n,
                                                                std::uint64_t* masks) {
    return masks_loop(data, n, masks, avx2_mask64);
}

// The body matches from_masks_plain. The target attribute lets the __builtin_popcountll calls in
// select_starts compile to the popcnt instruction.
template <class Out>
__attribute__((target("avx2,popcnt"))) void from_masks_avx2(const std::uint64_t* masks,
                                                            std::size_t words, std::uint64_t base,
                                                            std::uint64_t& line,
                                                            std::vector<Out>& out) {
    select_starts(
        words, [&](std::size_t i) { return masks[i]; }, base, line, out);
}

// This runs during static initialization. __builtin_cpu_init must be called first there, before
// __builtin_cpu_supports can read the CPU features. Both avx2 and popcnt are required because the
// AVX2 builds are compiled for both.
const bool k_has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}();

}  // namespace

std::uint64_t count_newline_bytes(const char* data, std::size_t n) {
    return k_has_avx2 ? count_avx2(data, n) : count_sse2(data, n);
}

std::uint64_t newline_masks(const char* data, std::size_t n, std::uint64_t* masks) {
    return k_has_avx2 ? masks_avx2(data, n, masks) : masks_sse2(data, n, masks);
}

// Both branches append the same offsets; the two builds differ only in speed.
void collect_from_masks(const std::uint64_t* masks, std::size_t words, std::uint64_t base,
                        std::uint64_t& line, std::vector<std::uint64_t>& out) {
    if (k_has_avx2)
        from_masks_avx2(masks, words, base, line, out);
    else
        from_masks_plain(masks, words, base, line, out);
}

// Passes base 0, so each offset is counted from the bitmap's first byte and then cast to uint32_t.
void collect_from_masks(const std::uint64_t* masks, std::size_t words, std::uint64_t& line,
                        std::vector<std::uint32_t>& out) {
    if (k_has_avx2)
        from_masks_avx2(masks, words, 0, line, out);
    else
        from_masks_plain(masks, words, 0, line, out);
}

// Bitmap first, then selection: both loops stay tight, several times faster than selecting
// while comparing bytes.
void collect_group_starts(const char* data, std::size_t n, std::uint64_t base, std::uint64_t& line,
                          std::vector<std::uint64_t>& out) {
    // 64 KiB blocks keep `masks` at 1,024 words (8 KiB) on the stack. base + at keeps offsets
    // absolute, and `line` carries from one block to the next.
    constexpr std::size_t block = 64 * 1024;
    std::uint64_t masks[block / 64];
    for (std::size_t at = 0; at < n; at += block) {
        std::size_t len = std::min(block, n - at);
        newline_masks(data + at, len, masks);
        // (len + 63) / 64 includes the partial last word; its bits past len are 0, so no extra
        // newlines are counted.
        collect_from_masks(masks, (len + 63) / 64, base + at, line, out);
    }
}

#else

std::uint64_t count_newline_bytes(const char* data, std::size_t n) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += data[i] == '\n';
    return total;
}

void collect_group_starts(const char* data, std::size_t n, std::uint64_t base, std::uint64_t& line,
                          std::vector<std::uint64_t>& out) {
    // memchr jumps from newline to newline. After each one, p is the start of the next line, and
    // it is recorded when the line that just ended is numbered 15 modulo 16.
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

std::uint64_t newline_masks(const char* data, std::size_t n, std::uint64_t* masks) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < (n + 63) / 64; ++i) {
        std::uint64_t m = 0;
        // The inner loop stops at n inside the last word, so that word's high bits stay 0.
        for (std::size_t b = 0; b < 64 && 64 * i + b < n; ++b)
            if (data[64 * i + b] == '\n') m |= std::uint64_t{1} << b;
        masks[i] = m;
        count += static_cast<unsigned>(__builtin_popcountll(m));
    }
    return count;
}

void collect_from_masks(const std::uint64_t* masks, std::size_t words, std::uint64_t base,
                        std::uint64_t& line, std::vector<std::uint64_t>& out) {
    for (std::size_t i = 0; i < words; ++i) {
        // m &= m - 1 drops the lowest set bit, so each newline is visited once, in increasing byte
        // order.
        for (std::uint64_t m = masks[i]; m; m &= m - 1) {
            if (line % 16 == 15)
                out.push_back(base + 64 * i + static_cast<unsigned>(__builtin_ctzll(m)) + 1);
            ++line;
        }
    }
}

void collect_from_masks(const std::uint64_t* masks, std::size_t words, std::uint64_t& line,
                        std::vector<std::uint32_t>& out) {
    // Same walk as above without a base: offsets start at the bitmap's first byte and are cast to
    // uint32_t.
    for (std::size_t i = 0; i < words; ++i) {
        for (std::uint64_t m = masks[i]; m; m &= m - 1) {
            if (line % 16 == 15)
                out.push_back(static_cast<std::uint32_t>(
                    64 * i + static_cast<unsigned>(__builtin_ctzll(m)) + 1));
            ++line;
        }
    }
}

#endif

}  // namespace kiv::text
