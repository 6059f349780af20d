#include "text/find.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/fingerprint.h"
#include "util/panic.h"

namespace kiv::text {

namespace {

constexpr char fold_byte(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// A to Z become a to z; every other byte stays. Only the fall-back search folds a haystack.
void fold_ascii(char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) data[i] = fold_byte(data[i]);
}

// How common a byte is in ordinary text and logs, higher is more common. The search filters
// candidate starts by the needle's two rarest bytes, so a needle made of dates and numbers
// ("2026-12-14T10:00") still finds a selective pair ('T' and '1' rather than '-' and '2').
int commonness(unsigned char c) {
    static constexpr std::string_view frequent = "etaoinsrhldcumfpgwybvk";
    if (c == ' ' || c == 0) return 300;
    if (c == '\n') return 0;  // never in a searched needle
    if (c == '-' || c == ':' || c == '.' || c == '/' || c == '0' || c == '1' || c == '2')
        return 260;
    if (auto at = frequent.find(static_cast<char>(c)); at != std::string_view::npos)
        return 250 - static_cast<int>(at);
    if (c >= '0' && c <= '9') return 235;  // logs are full of numbers
    if (c >= 'a' && c <= 'z') return 200;
    if (c == ',' || c == '_' || c == '=' || c == '"' || c == '\t' || c == '\r') return 190;
    if (c >= 'A' && c <= 'Z') return 150;
    if (c < 0x20 || c == 0x7F) return 50;
    if (c >= 0x80) return 100;
    return 120;
}

// Finds a needle in memory. Candidates are found by the needle's rarest byte: with memchr (the
// C library's vector loop) when that byte has one form, else (a letter while ignoring case) by a
// vector test of the two rarest bytes at their offsets, where ORing 0x20 into a byte maps exactly
// A-Z onto a-z. Ignoring case therefore costs no pass over the haystack. Each candidate is
// compared whole; when candidates keep failing (the rare byte is common here), memchr hands over
// to the pair test, and the pair test to a linear general search (memmem).
class Matcher {
  public:
    // `needle` is already folded when `ignore_case`.
    Matcher(std::string_view needle, bool ignore_case) : needle_(needle), fold_(ignore_case) {
        const std::size_t len = needle.size();
        auto rank = [&](std::size_t i) {
            return commonness(static_cast<unsigned char>(needle[i]));
        };
        for (std::size_t i = 1; i < len; ++i)
            if (rank(i) < rank(i1_)) i1_ = i;
        i2_ = i1_;
        for (std::size_t i = 0; i < len; ++i)
            if (i != i1_ && (i2_ == i1_ || rank(i) < rank(i2_))) i2_ = i;
        b1_ = needle.empty() ? 0 : needle[i1_];
        b2_ = needle.empty() ? 0 : needle[i2_];
        m1_ = fold_ && b1_ >= 'a' && b1_ <= 'z' ? 0x20 : 0;
        m2_ = fold_ && b2_ >= 'a' && b2_ <= 'z' ? 0x20 : 0;
    }

    // The first match starting in hay[0, n - len], or null. May fold the haystack in place.
    const char* first(char* hay, std::size_t n) const {
        const std::size_t len = needle_.size();
        if (len == 0 || n < len) return nullptr;
        const std::size_t starts = n - len + 1;  // candidate start positions
        std::size_t p = 0, misses = 0;
        if (m1_ == 0) {
            while (p < starts) {
                const void* hit = std::memchr(hay + p + i1_, b1_, starts - p);
                if (!hit) return nullptr;
                const std::size_t at =
                    static_cast<std::size_t>(static_cast<const char*>(hit) - hay) - i1_;
                if (pair_at(hay + at) && equal_at(hay + at)) return hay + at;
                p = at + 1;
                if (++misses > 64 && p < misses * 64)
                    break;  // one miss per 64 bytes: not rare here
            }
            misses = 0;
        }
        while (p < starts) {
            const std::size_t at = next_pair(hay, p, starts);
            if (at == starts) return nullptr;
            if (equal_at(hay + at)) return hay + at;
            p = at + 1;
            if (++misses * len > 4 * p + 4096) return fallback_first(hay, n, p);
        }
        return nullptr;
    }

    // The last match starting in hay[0, n - len], or null. May fold the haystack in place.
    const char* last(char* hay, std::size_t n) const {
        const std::size_t len = needle_.size();
        if (len == 0 || n < len) return nullptr;
        std::size_t end = n - len + 1;  // candidate starts below `end` are still to test
        std::size_t misses = 0;
        if (m1_ == 0) {
            while (end > 0) {
                const void* hit = ::memrchr(hay + i1_, b1_, end);
                if (!hit) return nullptr;
                const std::size_t at =
                    static_cast<std::size_t>(static_cast<const char*>(hit) - hay) - i1_;
                if (pair_at(hay + at) && equal_at(hay + at)) return hay + at;
                end = at;
                if (++misses > 64 && n - end < misses * 64) break;
            }
            misses = 0;
        }
        while (end > 0) {
            const std::size_t at = prev_pair(hay, end);
            if (at == npos) return nullptr;
            if (equal_at(hay + at)) return hay + at;
            end = at;
            if (++misses * len > 4 * (n - end) + 4096) return fallback_last(hay, at + len - 1);
        }
        return nullptr;
    }

  private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    bool pair_at(const char* at) const {
        return static_cast<char>(at[i1_] | m1_) == b1_ && static_cast<char>(at[i2_] | m2_) == b2_;
    }
    bool equal_at(const char* at) const {
        if (!fold_) return std::memcmp(at, needle_.data(), needle_.size()) == 0;
        for (std::size_t k = 0; k < needle_.size(); ++k)
            if (fold_byte(at[k]) != needle_[k]) return false;
        return true;
    }

    // The first start in [p, starts) passing the pair test, else `starts`.
    std::size_t next_pair(const char* hay, std::size_t p, std::size_t starts) const {
#if defined(__x86_64__)
        if (has_avx2()) return next_pair_avx2(hay, p, starts);
#endif
#if defined(__SSE2__)
        const __m128i b1 = _mm_set1_epi8(b1_), b2 = _mm_set1_epi8(b2_);
        const __m128i m1 = _mm_set1_epi8(m1_), m2 = _mm_set1_epi8(m2_);
        for (; starts - p >= 16; p += 16) {
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + p + i1_));
            const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + p + i2_));
            const int mask =
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v1, m1), b1),
                                                _mm_cmpeq_epi8(_mm_or_si128(v2, m2), b2)));
            if (mask)
                return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
#endif
        for (; p < starts; ++p)
            if (pair_at(hay + p)) return p;
        return starts;
    }

    // The last start below `end` passing the pair test, else npos.
    std::size_t prev_pair(const char* hay, std::size_t end) const {
#if defined(__x86_64__)
        if (has_avx2()) return prev_pair_avx2(hay, end);
#endif
#if defined(__SSE2__)
        const __m128i b1 = _mm_set1_epi8(b1_), b2 = _mm_set1_epi8(b2_);
        const __m128i m1 = _mm_set1_epi8(m1_), m2 = _mm_set1_epi8(m2_);
        for (; end >= 16; end -= 16) {
            const std::size_t p = end - 16;
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + p + i1_));
            const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + p + i2_));
            const int mask =
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v1, m1), b1),
                                                _mm_cmpeq_epi8(_mm_or_si128(v2, m2), b2)));
            if (mask)
                return p + 31u -
                       static_cast<std::size_t>(__builtin_clz(static_cast<unsigned>(mask)));
        }
#endif
        for (; end > 0; --end)
            if (pair_at(hay + end - 1)) return end - 1;
        return npos;
    }

#if defined(__x86_64__)
    static bool has_avx2() {
        static const bool yes = __builtin_cpu_supports("avx2");
        return yes;
    }

    __attribute__((target("avx2"))) __m256i pair_mask(const char* at) const {
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i1_));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i2_));
        return _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_or_si256(v1, _mm256_set1_epi8(m1_)), _mm256_set1_epi8(b1_)),
            _mm256_cmpeq_epi8(_mm256_or_si256(v2, _mm256_set1_epi8(m2_)), _mm256_set1_epi8(b2_)));
    }

    // 64 starts a step, one branch per step.
    __attribute__((target("avx2"))) std::size_t next_pair_avx2(const char* hay, std::size_t p,
                                                               std::size_t starts) const {
        for (; starts - p >= 64; p += 64) {
            const __m256i a = pair_mask(hay + p), b = pair_mask(hay + p + 32);
            if (_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) continue;
            const std::uint64_t mask =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
                std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32;
            return p + static_cast<std::size_t>(__builtin_ctzll(mask));
        }
        for (; starts - p >= 32; p += 32)
            if (const auto mask =
                    static_cast<std::uint32_t>(_mm256_movemask_epi8(pair_mask(hay + p))))
                return p + static_cast<std::size_t>(__builtin_ctz(mask));
        for (; p < starts; ++p)
            if (pair_at(hay + p)) return p;
        return starts;
    }

    __attribute__((target("avx2"))) std::size_t prev_pair_avx2(const char* hay,
                                                               std::size_t end) const {
        for (; end >= 64; end -= 64) {
            const __m256i a = pair_mask(hay + end - 64), b = pair_mask(hay + end - 32);
            if (_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) continue;
            const std::uint64_t mask =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
                std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32;
            return end - 64 + 63u - static_cast<std::size_t>(__builtin_clzll(mask));
        }
        for (; end > 0; --end)
            if (pair_at(hay + end - 1)) return end - 1;
        return npos;
    }
#endif

    // memmem (linear) over hay[from, n), folded first when ignoring case.
    const char* fallback_first(char* hay, std::size_t n, std::size_t from) const {
        if (fold_) fold_ascii(hay + from, n - from);
        return static_cast<const char*>(
            ::memmem(hay + from, n - from, needle_.data(), needle_.size()));
    }
    // The last match lying wholly inside hay[0, n), by forward searches.
    const char* fallback_last(char* hay, std::size_t n) const {
        if (fold_) fold_ascii(hay, n);
        const char* found = nullptr;
        for (std::size_t from = 0; n - from >= needle_.size();) {
            auto* hit = static_cast<const char*>(
                ::memmem(hay + from, n - from, needle_.data(), needle_.size()));
            if (!hit) break;
            found = hit;
            from = static_cast<std::size_t>(hit - hay) + 1;
        }
        return found;
    }

    std::string_view needle_;
    bool fold_;
    std::size_t i1_ = 0, i2_ = 0;  // offsets of the two rarest bytes (equal for a 1-byte needle)
    char b1_, b2_, m1_, m2_;
};

// Reads [start, end) into `buffer` with positioned reads; fewer bytes when the file ended early.
ReadResult<std::size_t> read_piece(const File& file, std::uint64_t start, std::uint64_t end,
                                   std::vector<char>& buffer) {
    std::size_t filled = 0;
    const std::size_t want = static_cast<std::size_t>(end - start);
    while (filled < want) {
        auto got = file.read_at(buffer.data() + filled, want - filled, start + filled);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    return filled;
}

// Decodes one UTF-8 character at text[i]; invalid bytes give U+FFFD and advance by one.
char32_t decode_at(std::string_view text, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
        ++i;
        return c;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    i += len;
    return cp;
}

// The offset where line `s` starts, or the index's size when s is past the last line.
ReadResult<std::uint64_t> start_offset(const File& file, const LineIndex& index, std::uint64_t s) {
    if (s >= index.lines) return index.size;
    std::uint64_t group = s / 16;
    if (group >= index.offsets.size()) return index.size;
    std::uint64_t at = index.offsets[group];
    std::uint64_t skip = s % 16;
    if (skip == 0) return at;
    char block[16384];
    for (;;) {
        auto got = file.read_at(block, sizeof block, at);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return index.size;
        for (std::size_t i = 0; i < *got; ++i) {
            if (block[i] == '\n' && --skip == 0) return at + i + 1;
        }
        at += *got;
    }
}

}  // namespace

std::uint64_t parse_start_line(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

bool needle_has_uppercase(std::string_view needle) {
    for (std::size_t i = 0; i < needle.size();) {
        if (is_uppercase(decode_at(needle, i))) return true;
    }
    return false;
}

ReadResult<std::optional<std::uint64_t>> find_in_range(const File& file, std::uint64_t a,
                                                       std::uint64_t b, std::string_view needle,
                                                       bool ignore_case, bool backwards,
                                                       std::uint64_t window, unsigned threads) {
    const std::uint64_t len = needle.size();
    if (a >= b || b - a < len || len == 0) return std::nullopt;
    window = std::max<std::uint64_t>(window, 1);
    const Matcher matcher(needle, ignore_case);
    // Piece k holds the match starts [a + k * window, ...), reading len - 1 bytes past its last.
    const std::uint64_t starts = b - a - len + 1;
    const std::uint64_t pieces = (starts - 1) / window + 1;
    const std::size_t buffer_size = static_cast<std::size_t>(std::min(starts, window) + len - 1);
    auto search_piece = [&](std::uint64_t k,
                            std::vector<char>& buffer) -> ReadResult<std::optional<std::uint64_t>> {
        const std::uint64_t s = a + k * window;
        const std::uint64_t e = std::min(s + window, a + starts) + len - 1;
        auto got = read_piece(file, s, e, buffer);
        if (!got) return std::unexpected(got.error());
        const char* hit =
            backwards ? matcher.last(buffer.data(), *got) : matcher.first(buffer.data(), *got);
        if (!hit) return std::nullopt;
        return s + static_cast<std::uint64_t>(hit - buffer.data());
    };
    // Pieces are taken in search order: j-th taken is piece j, or pieces - 1 - j backwards.
    auto piece_of = [&](std::uint64_t j) { return backwards ? pieces - 1 - j : j; };

    if (threads == 0) threads = b - a >= k_parallel_find_from ? scan_chunk_count(b - a) : 1;
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, pieces));
    if (threads <= 1) {
        std::vector<char> buffer(buffer_size);
        for (std::uint64_t j = 0; j < pieces; ++j) {
            auto r = search_piece(piece_of(j), buffer);
            if (!r || *r) return r;
        }
        return std::nullopt;
    }

    // Several threads take pieces in search order; a result (a match or a read error) in the j-th
    // piece ends the taking of later pieces, and the earliest result wins once every piece before
    // it is done. Every piece before a result was taken, so nothing is skipped.
    struct Shared {
        std::atomic<std::uint64_t> next{0};
        std::mutex mutex;
        std::uint64_t best = UINT64_MAX;  // search-order number of the earliest result so far
        ReadResult<std::optional<std::uint64_t>> result = std::nullopt;
    } shared;
    auto settle = [&](std::uint64_t j, ReadResult<std::optional<std::uint64_t>> r) {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (j < shared.best) {
            shared.best = j;
            shared.result = std::move(r);
        }
    };
    auto lane = [&]() noexcept {
        std::uint64_t j = 0;
        try {
            std::vector<char> buffer(buffer_size);
            for (;;) {
                j = shared.next.fetch_add(1, std::memory_order_relaxed);
                if (j >= pieces) return;
                {
                    std::lock_guard<std::mutex> lock(shared.mutex);
                    if (j > shared.best) return;
                }
                auto r = search_piece(piece_of(j), buffer);
                if (!r || *r) return settle(j, std::move(r));
            }
        } catch (...) {
            util::report_current_exception();
            settle(j, std::unexpected(ReadError{"find thread panicked", false}));
        }
    };
    {
        std::vector<std::jthread> pool;
        try {
            pool.reserve(threads - 1);
            for (unsigned t = 1; t < threads; ++t) pool.emplace_back(lane);
        } catch (...) {
            // Fewer helpers than asked: this thread still takes every piece that is left.
        }
        lane();
    }
    return std::move(shared.result);
}

ReadResult<std::uint64_t> count_matches(const File& file, std::uint64_t size,
                                        std::string_view needle, bool ignore_case,
                                        std::uint64_t window) {
    const std::uint64_t len = needle.size();
    if (len == 0 || size < len) return 0;
    window = std::max<std::uint64_t>(window, 1);
    const Matcher matcher(needle, ignore_case);
    std::vector<char> buffer(static_cast<std::size_t>(std::min(size, window) + len));
    std::uint64_t count = 0;
    std::uint64_t next = 0;  // the earliest start a further match may have
    for (std::uint64_t m = 0; m < size; m += window) {
        const std::uint64_t end = std::min(size, m + window + len - 1);
        auto got = read_piece(file, m, end, buffer);
        if (!got) return std::unexpected(got.error());
        std::size_t pos = static_cast<std::size_t>(std::max(next, m) - m);
        while (pos <= *got) {
            const char* hit = matcher.first(buffer.data() + pos, *got - pos);
            if (!hit) break;
            const std::uint64_t start = m + static_cast<std::uint64_t>(hit - buffer.data());
            if (start >= m + window) break;  // it belongs to the next window
            ++count;
            next = start + len;
            pos = static_cast<std::size_t>(next - m);
        }
        if (*got < end - m) break;  // the file ended early
    }
    return count;
}

ReadResult<std::uint64_t> line_of_offset(const File& file, const LineIndex& index,
                                         std::uint64_t offset) {
    auto it = std::upper_bound(index.offsets.begin(), index.offsets.end(), offset);
    std::size_t k =
        it == index.offsets.begin() ? 0 : static_cast<std::size_t>(it - index.offsets.begin()) - 1;
    std::uint64_t from = index.offsets.empty() ? 0 : index.offsets[k];
    auto counted = count_newlines(file, from, std::max(from, offset));
    if (!counted) return std::unexpected(counted.error());
    return 16 * static_cast<std::uint64_t>(k) + *counted;
}

kiv::Result<std::string> api_find(LineIndexCache& indexes, const FindQuery& query) {
    const std::string_view path = query.path;
    const bool ignore_case = !query.exact_case && !needle_has_uppercase(query.q);
    std::string needle(query.q);
    if (ignore_case) fold_ascii(needle.data(), needle.size());

    auto fp = util::stat_fingerprint(path);
    if (!fp) return kiv::fail(fp.error());
    auto shared = get_line_index(indexes, path, *fp);
    if (!shared) return kiv::fail(shared.error());
    const LineIndex& index = **shared;

    std::optional<std::uint64_t> line;
    bool wrapped = false;
    if (!needle.empty() && needle.find('\n') == std::string::npos) {
        auto search = [&]() -> ReadResult<void> {
            auto file = File::open(path);
            if (!file) return std::unexpected(file.error());
            auto fsize = file->size();
            if (!fsize) return std::unexpected(fsize.error());
            const std::uint64_t size = std::min(*fsize, index.size);
            auto v = start_offset(*file, index, parse_start_line(query.s));
            if (!v) return std::unexpected(v.error());
            const std::uint64_t w =
                std::min(size, *v + std::min<std::uint64_t>(size, needle.size() - 1));
            auto first = query.rev ? find_in_range(*file, 0, w, needle, ignore_case, true)
                                   : find_in_range(*file, *v, size, needle, ignore_case, false);
            if (!first) return std::unexpected(first.error());
            std::optional<std::uint64_t> hit = *first;
            if (!hit) {
                auto second = query.rev ? find_in_range(*file, *v, size, needle, ignore_case, true)
                                        : find_in_range(*file, 0, w, needle, ignore_case, false);
                if (!second) return std::unexpected(second.error());
                hit = *second;
                wrapped = hit.has_value();
            }
            if (hit) {
                auto l = line_of_offset(*file, index, *hit);
                if (!l) return std::unexpected(l.error());
                line = *l;
            }
            return {};
        };
        if (auto r = search(); !r) return kiv::fail(read_error_text("find", r.error()));
    }

    std::optional<std::uint64_t> count;
    {
        auto file = File::open(path);
        if (!file) return kiv::fail("find: " + file.error().text);
        auto fsize = file->size();
        if (!fsize) return kiv::fail("find: " + fsize.error().text);
        if (!needle.empty() && *fsize <= k_count_limit) {
            auto counted = count_matches(*file, *fsize, needle, ignore_case);
            if (!counted) return kiv::fail("find: " + counted.error().text);
            count = *counted;
        }
    }

    if (auto same = check_unchanged(path, *fp, index); !same) return kiv::fail(same.error());
    std::string c = count ? std::to_string(*count) : "null";
    if (!line) return fmt::format(R"({{"line":null,"count":{}}})", c);
    return fmt::format(R"({{"line":{},"wrapped":{},"count":{}}})", *line, wrapped, c);
}

}  // namespace kiv::text
