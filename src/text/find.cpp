#include "text/find.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/fingerprint.h"

namespace kiv::text {

namespace {

// A to Z become a to z; every other byte stays. Sixteen bytes at a time where SSE2 is there:
// a search that ignores case folds every byte it reads.
void fold_ascii(char* data, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i before_a = _mm_set1_epi8('A' - 1);
  const __m128i after_z = _mm_set1_epi8('Z' + 1);
  const __m128i bit = _mm_set1_epi8(0x20);
  for (; n - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Signed compares: bytes from 0x80 up are negative and never in A..Z.
    __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
    v = _mm_or_si128(v, _mm_and_si128(upper, bit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data + i), v);
  }
#endif
  for (; i < n; ++i)
    if (data[i] >= 'A' && data[i] <= 'Z') data[i] = static_cast<char>(data[i] - 'A' + 'a');
}

// How common a byte is in ordinary text and logs, higher is more common. The search looks for
// the needle's rarest byte with memchr (vectorised, many GB/s) and checks each candidate, which
// beats a general substring search on logs and on long runs of one byte (sparse files).
int commonness(unsigned char c) {
  static constexpr std::string_view frequent = "etaoinsrhldcumfpgwybvk";
  if (c == ' ' || c == 0) return 300;
  if (c == '\n') return 0;  // never in a searched needle
  if (auto at = frequent.find(static_cast<char>(c)); at != std::string_view::npos)
    return 250 - static_cast<int>(at);
  if (c >= 'a' && c <= 'z') return 200;
  if (c >= '0' && c <= '9') return 230;  // logs are full of numbers
  if (c == '.' || c == ',' || c == '-' || c == '_' || c == '/' || c == ':' || c == '=') return 170;
  if (c >= 'A' && c <= 'Z') return 150;
  if (c < 0x20 || c == 0x7F) return 50;
  if (c >= 0x80) return 100;
  return 120;
}

const char* search_first(const char* hay, std::size_t n, std::string_view needle) {
  const std::size_t len = needle.size();
  if (len == 0 || n < len) return nullptr;
  if (len == 1) return static_cast<const char*>(std::memchr(hay, needle[0], n));
  std::size_t rare = 0;
  for (std::size_t i = 1; i < len; ++i)
    if (commonness(static_cast<unsigned char>(needle[i])) <
        commonness(static_cast<unsigned char>(needle[rare])))
      rare = i;
  const char byte = needle[rare];
  const char* last_start = hay + (n - len);
  const char* from = hay;  // the next candidate start to consider
  std::size_t misses = 0;
  while (from <= last_start) {
    const char* hit = static_cast<const char*>(
        std::memchr(from + rare, byte, static_cast<std::size_t>(last_start - from) + 1));
    if (!hit) return nullptr;
    const char* start = hit - rare;
    if (std::memcmp(start, needle.data(), len) == 0) return start;
    from = start + 1;
    // The rare byte is not rare here: hand the rest to the general search, which stays linear.
    if (++misses > 64 && static_cast<std::size_t>(from - hay) < misses * 64)
      return static_cast<const char*>(
          ::memmem(from, static_cast<std::size_t>(hay + n - from), needle.data(), len));
  }
  return nullptr;
}

const char* search_last(const char* hay, std::size_t n, std::string_view needle) {
  const char* last = nullptr;
  const char* from = hay;
  const char* end = hay + n;
  while (static_cast<std::size_t>(end - from) >= needle.size()) {
    const char* hit = search_first(from, static_cast<std::size_t>(end - from), needle);
    if (!hit) break;
    last = hit;
    from = hit + 1;
  }
  return last;
}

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
  if (c < 0x80) { ++i; return c; }
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else { ++i; return 0xFFFD; }
  if (i + len > text.size()) { ++i; return 0xFFFD; }
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xC0) != 0x80) { ++i; return 0xFFFD; }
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
                                                       std::uint64_t window) {
  const std::uint64_t len = needle.size();
  if (a >= b || b - a < len || len == 0) return std::nullopt;
  std::vector<char> buffer(static_cast<std::size_t>(len + std::min(b - a, window)));
  // Reads the window starting at m; returns the bytes read.
  auto read_window = [&](std::uint64_t m) -> ReadResult<std::size_t> {
    std::uint64_t end = std::min(b, m + window + len - 1);
    auto got = file.read_at(buffer.data(), static_cast<std::size_t>(end - m), m);
    if (got && ignore_case) fold_ascii(buffer.data(), *got);
    return got;
  };
  if (!backwards) {
    for (std::uint64_t m = a;; m += window) {
      auto got = read_window(m);
      if (!got) return std::unexpected(got.error());
      if (const char* hit = search_first(buffer.data(), *got, needle))
        return m + static_cast<std::uint64_t>(hit - buffer.data());
      if (*got == 0 || m + window + len - 1 >= b) return std::nullopt;
    }
  }
  std::uint64_t m = b > window ? std::max(a, b - window) : a;
  for (;;) {
    auto got = read_window(m);
    if (!got) return std::unexpected(got.error());
    if (const char* hit = search_last(buffer.data(), *got, needle))
      return m + static_cast<std::uint64_t>(hit - buffer.data());
    if (m == a) return std::nullopt;
    m = m - a > window ? m - window : a;
  }
}

ReadResult<std::uint64_t> count_matches(const File& file, std::uint64_t size,
                                        std::string_view needle, bool ignore_case,
                                        std::uint64_t window) {
  const std::uint64_t len = needle.size();
  if (len == 0 || size < len) return 0;
  std::vector<char> buffer(static_cast<std::size_t>(std::min(size, window) + len));
  std::uint64_t count = 0;
  std::uint64_t next = 0;  // the earliest start a further match may have
  for (std::uint64_t m = 0; m < size; m += window) {
    const std::uint64_t end = std::min(size, m + window + len - 1);
    auto got = read_piece(file, m, end, buffer);
    if (!got) return std::unexpected(got.error());
    if (ignore_case) fold_ascii(buffer.data(), *got);
    std::size_t pos = static_cast<std::size_t>(std::max(next, m) - m);
    while (pos <= *got) {
      const char* hit = search_first(buffer.data() + pos, *got - pos, needle);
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
  std::size_t k = it == index.offsets.begin() ? 0 : static_cast<std::size_t>(it - index.offsets.begin()) - 1;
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
      const std::uint64_t w = std::min(size, *v + std::min<std::uint64_t>(size, needle.size() - 1));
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
