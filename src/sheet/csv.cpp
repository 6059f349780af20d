#include "sheet/csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fmt/format.h>

#include <thread>

#include "sheet/store.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/panic.h"
#include "util/path.h"
#include "util/thread.h"

namespace kiv::sheet {

namespace {

bool is_newline(char c) {
    return c == '\r' || c == '\n';
}

static_assert(std::endian::native == std::endian::little, "find_stop reads words little-endian");
constexpr std::uint64_t k_ones = 0x0101010101010101ull;
constexpr std::uint64_t k_highs = 0x8080808080808080ull;

// The high bit of every byte of v equal to the byte repeated in `pattern`. Bytes above a match may
// be flagged too (borrows), never bytes below one, so the lowest flag is exact.
std::uint64_t bytes_equal(std::uint64_t v, std::uint64_t pattern) {
    std::uint64_t x = v ^ pattern;
    return (x - k_ones) & ~x & k_highs;
}

// An open file read with pread, closed with the holder.
class CsvFile {
  public:
    static Result<CsvFile> open(std::string_view path) {
        auto file = util::open_regular(path);
        if (!file) return fail(fmt::format("csv: open: {}", file.error()));
        return CsvFile(file->release());
    }
    CsvFile(CsvFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    CsvFile& operator=(CsvFile&&) = delete;
    ~CsvFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Fills buf as far as the file goes; short only at the end of the file.
    ReadAt reader() const {
        int fd = fd_;
        return [fd](std::uint64_t offset, char* buf, std::size_t n) -> Result<std::size_t> {
            std::size_t got = 0;
            while (got < n) {
                ssize_t r = ::pread(fd, buf + got, n - got, off_t(offset + got));
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return fail(util::os_error_text(errno));
                }
                if (r == 0) break;
                got += std::size_t(r);
            }
            return got;
        };
    }

  private:
    explicit CsvFile(int fd) : fd_(fd) {}
    int fd_;
};

// Removes a UTF-8 sequence that the end of `s` cuts short.
void drop_partial_character(std::string& s) {
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (need > back) s.resize(n - back);
        return;
    }
}

}  // namespace

CsvReader::CsvReader(ReadAt read_at, std::uint64_t start, std::uint64_t end, char delimiter)
    : read_at_(std::move(read_at)),
      pos_(start),
      end_(end),
      delim_(delimiter),
      buf_(k_csv_buffer_bytes),
      bom_checked_(start != 0) {
    stops_[static_cast<unsigned char>(delimiter)] = stops_['\r'] = stops_['\n'] = true;
}

Result<bool> CsvReader::fill() {
    pos_ += at_;
    at_ = len_ = 0;
    if (eof_ || pos_ >= end_) {
        eof_ = true;
        return false;
    }
    if (!bom_checked_) {
        bom_checked_ = true;
        char head[3];
        std::size_t got = 0;
        while (got < sizeof head) {
            auto n = read_at_(pos_ + got, head + got, sizeof head - got);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            got += *n;
        }
        if (got == 3 && end_ >= 3 && std::memcmp(head, "\xEF\xBB\xBF", 3) == 0) {
            pos_ = 3;
            if (pos_ >= end_) {
                eof_ = true;
                return false;
            }
        }
    }
    std::size_t want = std::size_t(std::min<std::uint64_t>(buf_.size(), end_ - pos_));
    auto n = read_at_(pos_, buf_.data(), want);
    if (!n) return fail(n.error());
    if (*n == 0) {
        eof_ = true;
        return false;
    }
    len_ = std::min(*n, want);
    return true;
}

std::size_t CsvReader::find_stop(const char* b, std::size_t j, std::size_t len) const {
    // Eight bytes at a time (little-endian: the lowest flagged byte comes first), then bytewise.
    const std::uint64_t d = k_ones * static_cast<unsigned char>(delim_);
    const std::uint64_t cr = k_ones * '\r', lf = k_ones * '\n';
    while (j + 8 <= len) {
        std::uint64_t v;
        std::memcpy(&v, b + j, 8);
        if (std::uint64_t m = bytes_equal(v, d) | bytes_equal(v, cr) | bytes_equal(v, lf))
            return j + std::size_t(__builtin_ctzll(m) >> 3);
        j += 8;
    }
    while (j < len && !stops_[static_cast<unsigned char>(b[j])]) ++j;
    return j;
}

void CsvReader::begin_field() {
    field_cut_ = false;
    keeping_ = false;
    if (!keep_) return;
    if (budget_ < k_csv_field_cost) {
        keep_->cut = true;
        return;
    }
    budget_ -= k_csv_field_cost;
    keeping_ = true;
    cur_.clear();
}

void CsvReader::keep_bytes(const char* p, std::size_t n) {
    if (!keeping_ || field_cut_ || n == 0) return;
    if (n <= budget_) {
        cur_.append(p, n);
        budget_ -= n;
        return;
    }
    // The record keeps nothing after the cut, so the kept text is always a prefix of the field,
    // and it ends at a character boundary however the bytes arrived.
    cur_.append(p, std::size_t(budget_));
    drop_partial_character(cur_);
    budget_ = 0;
    field_cut_ = true;
    keep_->cut = true;
}

void CsvReader::end_field() {
    ++fields_;
    if (!keeping_) return;
    if (field_cut_) cur_.append(k_cut_mark);
    keep_->fields.push_back(std::move(cur_));
    cur_.clear();
    keeping_ = false;
}

Result<bool> CsvReader::next(CsvRecord* keep, std::uint64_t budget) {
    keep_ = keep;
    budget_ = budget;
    fields_ = 0;
    keeping_ = false;
    if (keep) {
        keep->fields.clear();
        keep->count = 0;
        keep->cut = false;
    }
    auto finish = [&] {
        if (keep_) keep_->count = fields_;
        keep_ = nullptr;
        return true;
    };
    State st = State::start_record;
    for (;;) {
        if (at_ == len_) {
            auto more = fill();
            if (!more) {
                keep_ = nullptr;
                return fail(more.error());
            }
            if (!*more) {
                if (st == State::start_record) {
                    keep_ = nullptr;
                    return false;
                }
                if (st == State::start_field) begin_field();
                end_field();
                return finish();
            }
        }
        const char* b = buf_.data();
        switch (st) {
            case State::start_record:
                while (at_ < len_ && is_newline(b[at_])) ++at_;
                if (at_ < len_) st = State::start_field;
                break;
            case State::start_field: {
                begin_field();
                char c = b[at_];
                if (c == '"') {
                    ++at_;
                    st = State::in_quoted;
                } else if (c == delim_) {
                    ++at_;
                    end_field();
                } else if (is_newline(c)) {
                    ++at_;
                    end_field();
                    return finish();
                } else {
                    st = State::in_field;
                }
                break;
            }
            case State::in_field: {
                std::size_t j = find_stop(b, at_, len_);
                keep_bytes(b + at_, j - at_);
                at_ = j;
                if (j == len_) break;
                char c = b[at_++];
                end_field();
                if (is_newline(c)) return finish();
                st = State::start_field;
                break;
            }
            case State::in_quoted: {
                const void* q = std::memchr(b + at_, '"', len_ - at_);
                std::size_t j = q ? std::size_t(static_cast<const char*>(q) - b) : len_;
                keep_bytes(b + at_, j - at_);
                at_ = j;
                if (q) {
                    ++at_;
                    st = State::quote_in_quoted;
                }
                break;
            }
            case State::quote_in_quoted: {
                char c = b[at_];
                if (c == '"') {
                    keep_bytes(b + at_, 1);
                    ++at_;
                    st = State::in_quoted;
                } else if (c == delim_) {
                    ++at_;
                    end_field();
                    st = State::start_field;
                } else if (is_newline(c)) {
                    ++at_;
                    end_field();
                    return finish();
                } else {
                    st = State::in_field;
                }
                break;
            }
        }
    }
}

char csv_delimiter(std::string_view path) {
    return util::lower_extension(path) == "tsv" ? '\t' : ',';
}

Result<CsvIndex> scan_csv(const ReadAt& read_at, std::uint64_t end, char delimiter) {
    CsvIndex index;
    index.delimiter = delimiter;
    CsvReader reader(read_at, 0, end, delimiter);
    for (;;) {
        std::uint64_t at = reader.position();
        auto got = reader.next();
        if (!got) return fail(fmt::format("csv: row {}: {}", index.rows + 1, got.error()));
        if (!*got) break;
        if (index.rows != 0 && index.rows % k_csv_index_every == 0) index.offsets.push_back(at);
        index.widest = std::max(index.widest, reader.field_count());
        ++index.rows;
    }
    return index;
}

namespace {

enum class ScanState : std::uint8_t {
    start_record,
    start_field,
    in_field,
    in_quoted,
    quote_in_quoted
};

// One reading of one piece from a given state: where its records end (bit i: the byte at i ends a
// record), fields before the first end (`head`, added to the fields the previous piece left
// open), the widest record that lies wholly inside, fields left open at the end and the exit state.
struct PieceRun {
    ScanState exit = ScanState::start_record;
    std::uint64_t head = 0, widest = 0, tail = 0, ends = 0;
    bool ended = false;
    // The record ends as words of 64 bits, written as the reading goes (words past `len` are
    // empty); from word `rest_from` on, a reading that met `rest` has that one's words.
    std::unique_ptr<std::uint64_t[]> bits;
    std::size_t cap = 0, len = 0;
    const PieceRun* rest = nullptr;
    std::size_t rest_from = SIZE_MAX;
    std::size_t words() const { return rest ? rest->len : len; }
    std::uint64_t word(std::size_t w) const {
        if (w >= rest_from) return rest->word(w);
        return w < len ? bits[w] : 0;
    }
    // Widths of the records after the head, the first 64 one by one, the rest as their widest: a
    // second reading that meets this one at a record end takes its widest from here.
    std::array<std::uint64_t, 64> early{};
    std::uint64_t late_widest = 0;
};

std::size_t find_stop_in(const char* b, std::size_t j, std::size_t len, char delim) {
    const std::uint64_t d = k_ones * static_cast<unsigned char>(delim);
    const std::uint64_t cr = k_ones * '\r', lf = k_ones * '\n';
    while (j + 8 <= len) {
        std::uint64_t v;
        std::memcpy(&v, b + j, 8);
        if (std::uint64_t m = bytes_equal(v, d) | bytes_equal(v, cr) | bytes_equal(v, lf))
            return j + std::size_t(__builtin_ctzll(m) >> 3);
        j += 8;
    }
    while (j < len && b[j] != delim && !is_newline(b[j])) ++j;
    return j;
}

// Masks of the line ends, delimiters and quotes among 64 bytes.
struct Masks {
    std::uint64_t nl, delim, quote;
};

// The block operations of the scan, for whatever the build targets (SSE2 on every x86-64).
struct BaseIsa {
    static Masks masks(const char* p, char d) {
#if defined(__SSE2__)
        const __m128i vd = _mm_set1_epi8(d), vq = _mm_set1_epi8('"'), vcr = _mm_set1_epi8('\r'),
                      vlf = _mm_set1_epi8('\n');
        Masks m{0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const auto bits = [&](__m128i eq) {
                return std::uint64_t(std::uint32_t(_mm_movemask_epi8(eq))) << (16 * k);
            };
            m.nl |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, vcr), _mm_cmpeq_epi8(v, vlf)));
            m.delim |= bits(_mm_cmpeq_epi8(v, vd));
            m.quote |= bits(_mm_cmpeq_epi8(v, vq));
        }
        return m;
#else
        Masks m{0, 0, 0};
        for (int k = 0; k < 64; ++k) {
            const std::uint64_t bit = std::uint64_t(1) << k;
            if (is_newline(p[k])) m.nl |= bit;
            if (p[k] == d) m.delim |= bit;
            if (p[k] == '"') m.quote |= bit;
        }
        return m;
#endif
    }
    // Bit i: the parity of the set bits at 0..i.
    static std::uint64_t prefix_xor(std::uint64_t x) {
        x ^= x << 1;
        x ^= x << 2;
        x ^= x << 4;
        x ^= x << 8;
        x ^= x << 16;
        x ^= x << 32;
        return x;
    }
};

#if defined(__x86_64__)
#define KIV_CSV_AVX2 "avx2,pclmul,popcnt,bmi,bmi2"
// The same with AVX2 compares and a carry-less multiply; used where the processor has them.
struct Avx2Isa {
    __attribute__((target(KIV_CSV_AVX2))) static Masks masks(const char* p, char d) {
        const __m256i vd = _mm256_set1_epi8(d), vq = _mm256_set1_epi8('"'),
                      vcr = _mm256_set1_epi8('\r'), vlf = _mm256_set1_epi8('\n');
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const auto bits = [](__m256i a, __m256i b) __attribute__((target(KIV_CSV_AVX2))) {
            return std::uint64_t(std::uint32_t(_mm256_movemask_epi8(a))) |
                   std::uint64_t(std::uint32_t(_mm256_movemask_epi8(b))) << 32;
        };
        Masks m;
        m.nl = bits(_mm256_or_si256(_mm256_cmpeq_epi8(lo, vcr), _mm256_cmpeq_epi8(lo, vlf)),
                    _mm256_or_si256(_mm256_cmpeq_epi8(hi, vcr), _mm256_cmpeq_epi8(hi, vlf)));
        m.delim = bits(_mm256_cmpeq_epi8(lo, vd), _mm256_cmpeq_epi8(hi, vd));
        m.quote = bits(_mm256_cmpeq_epi8(lo, vq), _mm256_cmpeq_epi8(hi, vq));
        return m;
    }
    __attribute__((target(KIV_CSV_AVX2))) static std::uint64_t prefix_xor(std::uint64_t x) {
        return std::uint64_t(_mm_cvtsi128_si64(
            _mm_clmulepi64_si128(_mm_set_epi64x(0, std::int64_t(x)), _mm_set1_epi8(-1), 0)));
    }
};

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
                            __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
                            __builtin_cpu_supports("bmi2");
    return yes;
}
#endif

// The reader's own state machine, without keeping fields. It must stay in step with
// CsvReader::next (the randomized test compares the two).
//
// Whole 64-byte blocks go by their masks: with the quote state as the parity of the quotes
// before a byte (a prefix XOR), the line ends and delimiters outside quotes are the record and
// field ends. That parity is the reader's own rule as long as every opening quote starts a
// field (it follows a delimiter, a line end, a closing quote or a record start) and every
// closing quote is followed by a delimiter, a line end or a quote; a block that breaks this
// (a stray quote) goes byte by byte, as does what is left at the end of a piece.
//
// With `primary` (a reading of the same bytes from another state), the run ends early once both
// readings end a record at the same byte: from there on they are the same.
template <class Isa>
void run_piece(const char* b, std::size_t n, ScanState st, char d, PieceRun& out,
               const PieceRun* primary = nullptr) {
    if (out.cap < (n + 63) / 64) {
        out.cap = (n + 63) / 64;
        out.bits.reset(new std::uint64_t[out.cap]);  // words are cleared as they are reached
    }
    out.rest = nullptr;
    out.rest_from = SIZE_MAX;
    // Kept here, not in `out`, so that they stay in registers while the words are written.
    std::uint64_t* const bits = out.bits.get();
    std::size_t len = 0;
    std::uint64_t ends = 0, head = 0, widest = 0, late_widest = 0;
    bool ended = false;
    std::uint64_t fields = 0;
    std::size_t i = 0;
    // Prefix count of the primary's record ends, kept up to word `pw`.
    std::size_t pw = 0;
    std::uint64_t pc = 0;
    bool watch = primary != nullptr;
    bool met = false;
    std::size_t met_at = 0;
    std::uint64_t met_index = 0;
    // Blocks go by masks only where a delimiter cannot be taken for a quote or a line end.
    const bool blocks = d != '"' && !is_newline(d);
    // The record whose fields `fields` counts has ended.
    auto count_record = [&] {
        if (!ended) {
            head = fields;
            ended = true;
        } else {
            widest = std::max(widest, fields);
            if (ends <= 64)
                out.early[std::size_t(ends - 1)] = fields;
            else
                late_widest = std::max(late_widest, fields);
        }
        fields = 0;
        ++ends;
    };
    auto end_record = [&](std::size_t at) {
        count_record();
        while (len <= (at >> 6)) bits[len++] = 0;
        bits[at >> 6] |= std::uint64_t(1) << (at & 63);
        if (!watch) return;
        const std::size_t w = at >> 6;
        for (; pw < w; ++pw) pc += std::uint64_t(std::popcount(primary->word(pw)));
        const std::uint64_t word = primary->word(w);
        const std::uint64_t bit = std::uint64_t(1) << (at & 63);
        if (!(word & bit)) return;
        const std::uint64_t e = pc + std::uint64_t(std::popcount(word & (bit - 1)));
        if (e > 64) {
            watch = false;  // too far in to take the primary's widths
            return;
        }
        met = true;
        met_at = at;
        met_index = e;
    };
    constexpr std::uint64_t all = ~std::uint64_t(0), top = std::uint64_t(1) << 63;
    while (i < n && !met) {
        if (blocks && (i & 63) == 0 && n - i >= 64) {
            const Masks m = Isa::masks(b + i, d);
            std::uint64_t inside = 0;  // bit k: byte k is inside quotes (opening quote included)
            if (m.quote || st == ScanState::in_quoted || st == ScanState::quote_in_quoted) {
                inside = Isa::prefix_xor(m.quote) ^ (st == ScanState::in_quoted ? all : 0);
                const std::uint64_t opens = m.quote & inside, closes = m.quote & ~inside;
                const std::uint64_t sep = m.nl | m.delim | m.quote;
                const bool may_open = st == ScanState::start_record ||
                                      st == ScanState::start_field ||
                                      st == ScanState::quote_in_quoted;
                const std::uint64_t stray = (opens & ~((sep << 1) | (may_open ? 1 : 0))) |
                                            (closes & ~((sep >> 1) | top)) |
                                            (st == ScanState::quote_in_quoted ? ~sep & 1 : 0);
                if (stray) goto bytewise;
            }
            {
                const std::uint64_t nl = m.nl & ~inside, delim = m.delim & ~inside;
                // A line end right after a record start or a line end ends nothing.
                std::uint64_t stops = nl & ~((nl << 1) | (st == ScanState::start_record ? 1 : 0));
                std::uint64_t from = all;  // the bytes after the last record end
                if (!watch && stops) {     // the whole word at once
                    while (len < (i >> 6)) bits[len++] = 0;
                    bits[len++] = stops;
                    for (; stops; stops &= stops - 1) {
                        const std::uint64_t e = stops & (0 - stops);
                        fields += std::uint64_t(std::popcount(delim & from & (e - 1))) + 1;
                        count_record();
                        from = ~((e << 1) - 1);
                    }
                }
                for (; stops && !met; stops &= stops - 1) {
                    const std::uint64_t e = stops & (0 - stops);
                    fields += std::uint64_t(std::popcount(delim & from & (e - 1))) + 1;
                    end_record(i + std::size_t(std::countr_zero(e)));
                    from = ~((e << 1) - 1);
                }
                if (met) break;
                fields += std::uint64_t(std::popcount(delim & from));
                st = (inside & top)    ? ScanState::in_quoted
                     : (nl & top)      ? ScanState::start_record
                     : (delim & top)   ? ScanState::start_field
                     : (m.quote & top) ? ScanState::quote_in_quoted
                                       : ScanState::in_field;
                i += 64;
                continue;
            }
        }
    bytewise:
        const std::size_t lim = std::min(n, (i | 63) + 1);
        while (i < lim && !met) {
            switch (st) {
                case ScanState::start_record:
                    while (i < lim && is_newline(b[i])) ++i;
                    if (i < lim) st = ScanState::start_field;
                    break;
                case ScanState::start_field: {
                    const char c = b[i];
                    if (c == '"') {
                        ++i;
                        st = ScanState::in_quoted;
                    } else if (c == d) {
                        ++i;
                        ++fields;
                    } else if (is_newline(c)) {
                        ++fields;
                        end_record(i++);
                        st = ScanState::start_record;
                    } else {
                        st = ScanState::in_field;
                    }
                    break;
                }
                case ScanState::in_field: {
                    i = find_stop_in(b, i, lim, d);
                    if (i == lim) break;
                    ++fields;
                    if (is_newline(b[i])) {
                        end_record(i++);
                        st = ScanState::start_record;
                    } else {
                        ++i;
                        st = ScanState::start_field;
                    }
                    break;
                }
                case ScanState::in_quoted: {
                    // A quoted field may run far: look for its end in the whole piece.
                    const void* q = std::memchr(b + i, '"', n - i);
                    if (!q) {
                        i = n;
                        break;
                    }
                    i = std::size_t(static_cast<const char*>(q) - b) + 1;
                    st = ScanState::quote_in_quoted;
                    break;
                }
                case ScanState::quote_in_quoted: {
                    const char c = b[i];
                    if (c == '"') {
                        ++i;
                        st = ScanState::in_quoted;
                    } else if (c == d) {
                        ++i;
                        ++fields;
                        st = ScanState::start_field;
                    } else if (is_newline(c)) {
                        ++fields;
                        end_record(i++);
                        st = ScanState::start_record;
                    } else {
                        st = ScanState::in_field;
                    }
                    break;
                }
            }
        }
    }
    out.len = len;
    out.ended = ended;
    out.head = ended ? head : fields;
    out.late_widest = late_widest;
    if (met) {
        // Both readings are at a record start after byte met_at: the rest is the primary's.
        const PieceRun& p = *primary;
        out.ends = ends + p.ends - (met_index + 1);
        for (std::uint64_t k = met_index + 1; k <= 64 && k < p.ends; ++k)
            widest = std::max(widest, p.early[std::size_t(k - 1)]);
        out.widest = std::max(widest, p.late_widest);
        const std::size_t w = met_at >> 6;
        const std::uint64_t mine =
            (met_at & 63) == 63 ? ~std::uint64_t(0) : (std::uint64_t(2) << (met_at & 63)) - 1;
        bits[w] = (bits[w] & mine) | (p.word(w) & ~mine);
        out.len = w + 1;
        out.rest = &p;
        out.rest_from = w + 1;
        out.tail = p.tail;
        out.exit = p.exit;
        return;
    }
    out.ends = ends;
    out.widest = widest;
    out.tail = fields;
    out.exit = st;
}

// The starts of the records whose number is a multiple of k_csv_index_every, from the record
// ends of one reading; `rows` records came before it, and its bytes start at file offset `base`.
// The start after the last end may be one past the records.
template <class Isa>
void pick_offsets(const PieceRun& r, std::uint64_t rows, std::uint64_t base,
                  std::vector<std::uint64_t>& out) {
    // Record m starts after the end of record m-1: look for the end of record need-1.
    std::uint64_t need = (rows / k_csv_index_every + 1) * k_csv_index_every;
    std::uint64_t seen = rows;  // ends passed so far
    const std::uint64_t last = rows + r.ends;
    const std::size_t words = r.words();
    for (std::size_t w = 0; w < words && last >= need; ++w) {
        const std::uint64_t word = r.word(w);
        const std::uint64_t c = std::uint64_t(std::popcount(word));
        while (seen + c >= need) {
            // The (need-1-seen)-th set bit of this word, 0-based.
            std::uint64_t x = word;
            for (std::uint64_t skip = need - 1 - seen; skip; --skip) x &= x - 1;
            out.push_back(base + w * 64 + std::uint64_t(std::countr_zero(x)) + 1);
            need += k_csv_index_every;
        }
        seen += c;
    }
}

// The kernels for the build's own target and, on x86-64, for AVX2; everything they call is
// compiled into them, so the AVX2 ones also count bits with the processor's own instruction.
struct ScanKernels {
    void (*run)(const char*, std::size_t, ScanState, char, PieceRun&, const PieceRun*);
    void (*pick)(const PieceRun&, std::uint64_t, std::uint64_t, std::vector<std::uint64_t>&);
};

__attribute__((flatten)) void run_piece_base(const char* b, std::size_t n, ScanState st, char d,
                                             PieceRun& out, const PieceRun* primary) {
    run_piece<BaseIsa>(b, n, st, d, out, primary);
}
__attribute__((flatten)) void pick_offsets_base(const PieceRun& r, std::uint64_t rows,
                                                std::uint64_t base,
                                                std::vector<std::uint64_t>& out) {
    pick_offsets<BaseIsa>(r, rows, base, out);
}

#if defined(__x86_64__)
__attribute__((target(KIV_CSV_AVX2), flatten)) void run_piece_avx2(const char* b, std::size_t n,
                                                                   ScanState st, char d,
                                                                   PieceRun& out,
                                                                   const PieceRun* primary) {
    run_piece<Avx2Isa>(b, n, st, d, out, primary);
}
__attribute__((target(KIV_CSV_AVX2), flatten)) void pick_offsets_avx2(
    const PieceRun& r, std::uint64_t rows, std::uint64_t base, std::vector<std::uint64_t>& out) {
    pick_offsets<Avx2Isa>(r, rows, base, out);
}
#endif

ScanKernels scan_kernels(bool wide) {
#if defined(__x86_64__)
    if (wide && has_avx2()) return {run_piece_avx2, pick_offsets_avx2};
#endif
    (void)wide;
    return {run_piece_base, pick_offsets_base};
}

// A fixed set of threads that runs the tasks 0..n-1 of one job at a time; the caller helps. A task
// is told which of the workers runs it (0: the caller, then 1..extra).
// Every task runs inside a catch-all: a task that throws marks the job failed.
class Crew {
  public:
    explicit Crew(unsigned extra) {
        try {
            for (unsigned t = 0; t < extra; ++t) threads_.emplace_back([this, t] { work(t + 1); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Crew() { stop(); }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // False when a task threw.
    bool run(std::size_t n, const std::function<void(std::size_t, unsigned)>& fn) {
        {
            std::lock_guard g(lock_);
            fn_ = &fn;
            n_ = n;
            next_ = 0;
            pending_ = n;
            failed_ = false;
            ++gen_;
        }
        wake_.notify_all();
        help(0);
        std::unique_lock l(lock_);
        finished_.wait(l, [&] { return pending_ == 0; });
        fn_ = nullptr;
        return !failed_;
    }

  private:
    void stop() {
        {
            std::lock_guard g(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }
    void help(unsigned worker) noexcept {
        for (;;) {
            const std::function<void(std::size_t, unsigned)>* fn;
            std::size_t i;
            {
                std::lock_guard g(lock_);
                if (next_ >= n_) return;
                i = next_++;
                fn = fn_;
            }
            bool ok = true;
            try {
                (*fn)(i, worker);
            } catch (...) {
                util::report_current_exception();
                ok = false;
            }
            std::lock_guard g(lock_);
            if (!ok) failed_ = true;
            if (--pending_ == 0) finished_.notify_all();
        }
    }
    void work(unsigned worker) noexcept {
        try {
            std::uint64_t seen = 0;
            for (;;) {
                {
                    std::unique_lock l(lock_);
                    wake_.wait(l, [&] { return quit_ || gen_ != seen; });
                    if (quit_) return;
                    seen = gen_;
                }
                help(worker);
            }
        } catch (...) {  // a broken mutex: nothing sensible is left but to leave
            util::report_current_exception();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, finished_;
    const std::function<void(std::size_t, unsigned)>* fn_ = nullptr;
    std::size_t n_ = 0, next_ = 0, pending_ = 0;
    std::uint64_t gen_ = 0;
    bool failed_ = false, quit_ = false;
    std::vector<std::thread> threads_;  // last: joined before the members above go
};

}  // namespace

Result<CsvIndex> scan_csv_parallel(const ReadAt& read_at, std::uint64_t end, char delimiter,
                                   CsvScanOptions options,
                                   const std::function<bool(CsvIndex&)>& progress) {
    CsvIndex index;
    index.delimiter = delimiter;
    const std::size_t full_piece = std::max<std::size_t>(options.piece, 1);
    // The first rounds are small, so that the first rows are known soon; then pieces double.
    std::size_t round_piece = std::max<std::size_t>(full_piece / 32, 1);
    unsigned threads =
        options.threads ? options.threads : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const std::size_t per_round = std::size_t(threads) * 8;
    Crew crew(threads - 1);
    const ScanKernels kernels = scan_kernels(options.wide);

    // Piece k of a round is read with the byte before it and scanned by one task while the bytes
    // are still in the core's cache: each worker reads into a buffer of its own, used again and
    // again, so the bytes never go out to memory. What a piece keeps is its readings.
    struct Piece {
        std::size_t got = 0;  // own bytes read (short: the file ended)
        std::optional<std::string> error;
        // Readings from the states the byte before allows (the rest stay empty: `done` false).
        std::array<PieceRun, 5> runs;
        std::array<bool, 5> done{};
        const PieceRun* chosen = nullptr;  // the reading the previous piece's exit picked
        std::uint64_t rows_before = 0;     // records that ended before this piece
        std::vector<std::uint64_t> picked;
    };
    // Two sets: the offsets of one round are picked while the next round is scanned.
    std::vector<Piece> slots(2 * per_round);
    struct Picking {
        std::uint64_t pos = 0;
        std::size_t piece = 0, first = 0, used = 0;
    } picking;  // the round whose offsets are still to be picked
    struct Buffer {
        std::unique_ptr<char[]> bytes;  // not cleared: only what was read is looked at
        std::size_t cap = 0;
        char* get(std::size_t want) {
            if (cap < want) {
                bytes.reset(new char[want]);
                cap = want;
            }
            return bytes.get();
        }
    };
    std::vector<Buffer> buffers(threads + 1);  // the last one: the pieces read again in order
    // Reads [at, at+want) as far as the file goes; false on a read error.
    const auto fetch = [&](std::uint64_t at, char* to, std::size_t want, std::size_t& have,
                           std::optional<std::string>& error) {
        have = 0;
        while (have < want) {
            auto n = read_at(at + have, to + have, want - have);
            if (!n) {
                error = n.error();
                return false;
            }
            if (*n == 0) break;
            have += std::min(*n, want - have);
        }
        return true;
    };

    std::uint64_t pos = 0;
    {  // A byte-order mark at the start is not part of the first field.
        char head[3];
        std::size_t have = 0;
        const std::size_t want = std::size_t(std::min<std::uint64_t>(3, end));
        while (have < want) {
            auto n = read_at(have, head + have, want - have);
            if (!n) return fail(fmt::format("csv: row 1: {}", n.error()));
            if (*n == 0) break;
            have += *n;
        }
        if (have == 3 && std::memcmp(head, "\xEF\xBB\xBF", 3) == 0) pos = 3;
    }
    ScanState state = ScanState::start_record;
    std::uint64_t carry = 0;  // fields of the record left open so far
    bool at_eof = false;
    std::size_t taken = 0;  // offsets moved out by progress
    const auto slot = [](ScanState s) { return std::size_t(s); };
    const auto pick = [&](std::size_t k) {
        Piece& p = slots[picking.first + k];
        p.picked.clear();
        if (p.chosen->ends)
            kernels.pick(*p.chosen, p.rows_before, picking.pos + std::uint64_t(k) * picking.piece,
                         p.picked);
    };
    // The picked offsets in order, then progress sees the index as of that round.
    const auto publish = [&] {
        for (std::size_t k = 0; k < picking.used; ++k) {
            const Piece& p = slots[picking.first + k];
            index.offsets.insert(index.offsets.end(), p.picked.begin(), p.picked.end());
        }
        picking.used = 0;
        if (!progress) return true;
        const std::size_t had = index.offsets.size();
        if (!progress(index)) return false;
        if (index.offsets.empty()) taken += had;
        return true;
    };
    std::size_t rounds = 0;
    for (; !at_eof && pos < end; ++rounds) {
        const std::size_t set = (rounds & 1) * per_round;
        const std::uint64_t left = end - pos;
        const std::size_t piece = round_piece;
        round_piece = std::min(full_piece, round_piece * 2);
        const std::size_t pieces =
            std::size_t(std::min<std::uint64_t>(per_round, (left + piece - 1) / piece));
        const ScanState first_state = state;
        bool run_ok = crew.run(pieces + picking.used, [&](std::size_t k, unsigned worker) {
            if (k >= pieces) return pick(k - pieces);
            Piece& p = slots[set + k];
            p.error.reset();
            p.done.fill(false);
            // Piece 0 goes on from the state the round began in; the others also read the byte
            // before them, which leaves the reader in one of two or three states.
            const std::uint64_t at = pos + std::uint64_t(k) * piece;
            const std::size_t before = k == 0 ? 0 : 1;
            const std::size_t want = std::size_t(std::min<std::uint64_t>(piece, end - at)) + before;
            char* const bytes =
                buffers[worker].get(std::size_t(std::min<std::uint64_t>(full_piece, end)) + 1);
            std::size_t have = 0;
            fetch(at - before, bytes, want, have, p.error);
            p.got = have > before ? have - before : 0;
            if (p.error || have < want) return;  // the round ends here: nothing after it counts
            const char* b = bytes + before;
            const std::size_t n = p.got;
            if (k == 0) {
                kernels.run(b, n, first_state, delimiter, p.runs[slot(first_state)], nullptr);
                p.done[slot(first_state)] = true;
                return;
            }
            const char c = b[-1];
            const ScanState likely = is_newline(c)    ? ScanState::start_record
                                     : c == delimiter ? ScanState::start_field
                                     : c == '"'       ? ScanState::quote_in_quoted
                                                      : ScanState::in_field;
            PieceRun& main = p.runs[slot(likely)];
            kernels.run(b, n, likely, delimiter, main, nullptr);
            p.done[slot(likely)] = true;
            // Inside a quoted field (most often met again at the first record end), and after a
            // quote also in the middle of an unquoted field.
            for (ScanState other : {ScanState::in_quoted, ScanState::in_field}) {
                if (other == likely || (other == ScanState::in_field && c != '"')) continue;
                kernels.run(b, n, other, delimiter, p.runs[slot(other)], &main);
                p.done[slot(other)] = true;
            }
        });
        if (!run_ok) return fail("csv: scan thread failed");
        // The bytes of this round run to the first short read (the file ended there).
        for (std::size_t k = 0; k < pieces; ++k) {
            const Piece& p = slots[set + k];
            if (p.error) return fail(fmt::format("csv: row {}: {}", index.rows + 1, *p.error));
            if (p.got < std::min<std::uint64_t>(piece, end - (pos + std::uint64_t(k) * piece)))
                break;
        }
        // In order: the exit of each piece picks the reading of the next.
        std::size_t used = 0;
        std::uint64_t len = 0;
        // The offsets of the round before are in: they go first.
        if (rounds > 0 && !publish()) return fail("csv: scan stopped");
        for (; used < pieces; ++used) {
            Piece& p = slots[set + used];
            const std::uint64_t at = pos + std::uint64_t(used) * piece;
            const std::size_t full = std::size_t(std::min<std::uint64_t>(piece, end - at));
            if (p.got < full) {
                at_eof = true;  // a short piece was not scanned
                if (p.got == 0) break;
            }
            if (!p.done[slot(state)]) {
                // A short piece, or a state the byte before was not taken to allow: read the
                // piece again and scan it from the state it begins in.
                std::size_t have = 0;
                std::optional<std::string> error;
                char* const again = buffers[threads].get(p.got);
                if (!fetch(at, again, p.got, have, error))
                    return fail(fmt::format("csv: row {}: {}", index.rows + 1, *error));
                p.got = have;
                kernels.run(again, p.got, state, delimiter, p.runs[slot(state)], nullptr);
                p.done[slot(state)] = true;
            }
            const PieceRun& r = p.runs[slot(state)];
            p.chosen = &r;
            p.rows_before = index.rows;
            if (r.ends) {
                index.widest = std::max({index.widest, carry + r.head, r.widest});
                index.rows += r.ends;
                carry = r.tail;
            } else {
                carry += r.tail;
            }
            state = r.exit;
            len += p.got;
            if (at_eof) {
                ++used;
                break;
            }
        }
        // Every 64th record start of this round: picked piece by piece with the next round.
        picking = {pos, piece, set, used};
        pos += len;
        // Room for the offsets of the whole file at the density seen so far, so that they are
        // not copied again and again as they grow (and go with them when progress takes them).
        if (pos < end && index.rows > 0 && taken == 0) {
            const double rest = double(index.rows) / double(pos) * double(end) * 1.05;
            const std::size_t more = std::size_t(rest / double(k_csv_index_every)) + 2;
            const std::size_t cap = index.offsets.capacity();
            if (more > cap) index.offsets.reserve(std::max(more + more / 8, cap + cap / 2));
        }
    }
    if (rounds > 0) {
        if (!crew.run(picking.used, [&](std::size_t k, unsigned) { pick(k); }))
            return fail("csv: scan thread failed");
        if (!publish()) return fail("csv: scan stopped");
    }
    if (state != ScanState::start_record) {  // the last record has no line end
        index.widest = std::max(index.widest, carry + 1);
        ++index.rows;
    }
    // Keep only the entries of records that exist.
    const std::size_t keep =
        index.rows == 0 ? 1 : std::size_t((index.rows - 1) / k_csv_index_every + 1);
    if (taken + index.offsets.size() > keep) index.offsets.resize(keep > taken ? keep - taken : 0);
    return index;
}

namespace {
Result<std::vector<std::vector<std::string>>> read_window_from(
    const ReadAt& read_at, std::uint64_t end, char delimiter, std::uint64_t start, std::uint64_t r,
    std::uint64_t first, std::uint64_t count, std::optional<std::string>* warn);
}  // namespace

Result<std::vector<std::vector<std::string>>> read_csv_window(
    const ReadAt& read_at, std::uint64_t end, const CsvIndex& index, std::uint64_t first,
    std::uint64_t count, std::optional<std::string>* warn) {
    std::vector<std::vector<std::string>> rows;
    const std::uint64_t total = index.rows;
    first = std::min(first, total);
    count = std::min(count, total - first);
    if (count == 0) return rows;

    std::uint64_t k = first / k_csv_index_every;
    std::uint64_t start = 0, r = 0;
    if (k < index.offsets.size()) {
        start = index.offsets[k];
        r = k * k_csv_index_every;
    }
    return read_window_from(read_at, end, index.delimiter, start, r, first, count, warn);
}

namespace {

// Rows first .. first+count-1, reading from `start`, where record r begins.
Result<std::vector<std::vector<std::string>>> read_window_from(
    const ReadAt& read_at, std::uint64_t end, char delimiter, std::uint64_t start, std::uint64_t r,
    std::uint64_t first, std::uint64_t count, std::optional<std::string>* warn) {
    std::vector<std::vector<std::string>> rows;
    if (start > std::uint64_t(INT64_MAX)) return fail(util::io_error_text("csv: seek", EINVAL));

    CsvReader reader(read_at, start, end, delimiter);
    CsvRecord record;
    std::uint64_t pool = k_csv_window_bytes;
    rows.reserve(std::size_t(std::min<std::uint64_t>(count, 2000)));
    while (rows.size() < count) {
        const bool keep = r >= first;
        auto got = keep ? reader.next(&record, pool) : reader.next();
        if (!got) return fail(fmt::format("csv: row {}: {}", r + 1, got.error()));
        if (!*got) break;  // the file ended early (it changed; the caller's re-check says so)
        if (keep) {
            if (record.cut) {
                // A row that does not fit what is left ends the window before it, whole: the
                // page asks for the rows after the last one it got. Only a first row larger
                // than the whole budget is shown cut, and the answer says so.
                if (!rows.empty()) break;
                if (warn)
                    *warn =
                        fmt::format("csv: row {} holds more than {} MiB of text and is shown cut",
                                    r + 1, k_csv_window_bytes >> 20);
            }
            pool = reader.budget_left();
            std::vector<std::string> row;
            row.reserve(record.fields.size());
            for (const std::string& f : record.fields) row.push_back(util::lossy_utf8(f));
            rows.push_back(std::move(row));
            if (record.cut) break;
        }
        ++r;
    }
    return rows;
}

}  // namespace

namespace {

void append_json_rows(std::string& out, const std::vector<std::vector<std::string>>& rows) {
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        out += '[';
        for (std::size_t j = 0; j < rows[i].size(); ++j) {
            if (j) out += ',';
            util::append_json_string(out, rows[i][j]);
        }
        out += ']';
    }
    out += ']';
}

}  // namespace

std::string csv_answer(const CsvIndex& index, const std::vector<std::vector<std::string>>& rows,
                       const std::optional<std::string>& warn, bool done,
                       const std::vector<std::vector<std::string>>* head) {
    std::string out = fmt::format(
        "{{\"sheets\":[\"Sheet1\"],\"total\":{},\"cols\":{},\"done\":{},\"rows\":", index.rows,
        index.widest, done);
    append_json_rows(out, rows);
    if (head) {
        out += ",\"head\":";
        append_json_rows(out, *head);
    }
    if (warn) {
        out += ",\"warn\":";
        util::append_json_string(out, *warn);
    }
    out += '}';
    return out;
}

namespace {

// The scan of a large file, behind the requests. It stops early once nobody else holds the scan
// (the cache dropped it). A file that changed under it ends it with the changed text.
void scan_behind(std::string path, util::FileFingerprint fp, std::shared_ptr<CsvScan> scan) {
    std::optional<std::string> error;
    try {
        auto file = CsvFile::open(path);
        if (!file) {
            error = file.error();
        } else {
            // The offsets are taken as they come: the first ones (from record 0 on) whole,
            // with the room the scan made for the rest, the later ones appended.
            bool first = true;
            auto scanned = scan_csv_parallel(
                file->reader(), fp.size, scan->index.delimiter, {}, [&](CsvIndex& now) {
                    std::lock_guard g(scan->lock);
                    std::vector<std::uint64_t>& mine = scan->index.offsets;
                    if (std::exchange(first, false))
                        mine = std::move(now.offsets);
                    else
                        mine.insert(mine.end(), now.offsets.begin(), now.offsets.end());
                    now.offsets.clear();
                    scan->index.rows = now.rows;
                    scan->index.widest = now.widest;
                    scan->grew.notify_all();
                    return scan.use_count() > 1;
                });
            if (!scanned) {
                error = scanned.error();
            } else if (auto same = util::check_fingerprint(path, fp); !same) {
                error = same.error();
            } else {
                std::lock_guard g(scan->lock);
                std::vector<std::uint64_t>& mine = scan->index.offsets;
                if (first) mine.clear();  // no round ran: the result holds them all
                mine.insert(mine.end(), scanned->offsets.begin(), scanned->offsets.end());
                // The result was cut to the records that exist; so is what was taken.
                const std::uint64_t rows = scanned->rows;
                const std::size_t keep =
                    rows == 0 ? 1 : std::size_t((rows - 1) / k_csv_index_every + 1);
                if (mine.size() > keep) mine.resize(keep);
                scan->index.rows = rows;
                scan->index.widest = scanned->widest;
            }
        }
    } catch (...) {
        error = fmt::format("csv: the scan thread panicked: {}", util::report_current_exception());
    }
    std::lock_guard g(scan->lock);
    scan->error = std::move(error);
    scan->done = true;
    scan->grew.notify_all();
}

// The rows a window needs and where its reading starts, copied out of the scan.
struct WindowPlan {
    CsvIndex index;  // rows, widest and delimiter (no offsets)
    std::uint64_t start = 0, start_row = 0;
    bool done = false;
    std::optional<std::string> error;
};

}  // namespace

Result<std::string> csv_sheet(CsvIndexCache& cache, std::string_view path,
                              const util::FileFingerprint& fp, std::uint64_t first,
                              std::uint64_t count, std::uint64_t inline_limit, std::uint64_t head) {
    std::shared_ptr<CsvScan> scan = cache.lookup(fp);
    if (!scan) {
        auto building = cache.lock_build();
        scan = cache.lookup(fp);
        if (!scan) {
            cache.remove_other_versions(fp);
            const char delimiter = csv_delimiter(path);
            if (fp.size <= inline_limit) {
                auto file = CsvFile::open(path);
                if (!file) return fail(file.error());
                auto scanned = scan_csv_parallel(file->reader(), fp.size, delimiter);
                if (!scanned) return fail(scanned.error());
                // An index of a file that changed under the scan would be filed under the old
                // version; refuse it now instead.
                if (auto same = util::check_fingerprint(path, fp); !same) return fail(same.error());
                auto built = std::make_shared<CsvScan>();
                built->index = std::move(*scanned);
                built->done = built->weighed = true;
                cache.insert(fp, built, built->index.weight());
                scan = std::move(built);
            } else {
                // Fail early and plainly when the file cannot be opened at all.
                if (auto file = CsvFile::open(path); !file) return fail(file.error());
                auto started = std::make_shared<CsvScan>();
                started->index.delimiter = delimiter;
                // The entry weighs what a whole index of a file this size might: rows of at
                // least 8 bytes. It is weighed again once the scan is done.
                cache.insert(fp, started, 8 * (fp.size / 8 / k_csv_index_every) + 64);
                auto spawned =
                    util::spawn_thread("kiv-csv", [p = std::string(path), fp, started]() mutable {
                        scan_behind(std::move(p), std::move(fp), std::move(started));
                    });
                if (!spawned) {
                    cache.remove_if([&](const util::FileFingerprint& k) { return k == fp; });
                    return fail(fmt::format("csv: start scan thread: {}", spawned.error()));
                }
                scan = std::move(started);
            }
        }
    }

    // A window at most k_csv_lead_rows past the scan is read at once from the last offset the
    // scan knows (the reader is exact from any record start); one further on waits, a bounded
    // time, for the scan to come that close.
    WindowPlan plan;
    std::uint64_t scanned_rows = 0;
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::unique_lock l(scan->lock);
        scan->grew.wait_until(
            l, deadline, [&] { return scan->done || scan->index.rows + k_csv_lead_rows >= first; });
        plan.done = scan->done;
        plan.error = scan->error;
        scanned_rows = scan->index.rows;
        // Until the scan ends, the window may run past the rows it has seen: up to the file's end.
        plan.index.rows = plan.done ? scanned_rows : UINT64_MAX;
        plan.index.widest = scan->index.widest;
        plan.index.delimiter = scan->index.delimiter;
        // The nearest record start at or before the window that the scan knows.
        const std::uint64_t k = std::min(first, scanned_rows) / k_csv_index_every;
        if (k < scan->index.offsets.size()) {
            plan.start = scan->index.offsets[std::size_t(k)];
            plan.start_row = k * k_csv_index_every;
        }
    }
    if (plan.error) {
        cache.remove_if([&](const util::FileFingerprint& k) { return k == fp; });
        return fail(*plan.error);
    }
    if (plan.done) {
        bool weigh = false;
        {
            std::lock_guard g(scan->lock);
            weigh = !std::exchange(scan->weighed, true);
        }
        if (weigh) cache.reweigh(fp, scan, scan->index.weight());  // fixed once done
    }

    std::vector<std::vector<std::string>> rows, top;
    std::optional<std::string> warn;
    const bool want_rows = std::min(first, plan.index.rows) < plan.index.rows && count > 0;
    head = std::min(head, plan.index.rows);
    if (want_rows || head > 0) {
        auto file = CsvFile::open(path);
        if (!file) return fail(file.error());
        if (want_rows) {
            const std::uint64_t from = std::min(first, plan.index.rows);
            auto window = read_window_from(file->reader(), fp.size, plan.index.delimiter,
                                           plan.start, plan.start_row, from,
                                           std::min(count, plan.index.rows - from), &warn);
            if (!window) return fail(window.error());
            rows = std::move(*window);
        }
        if (head > 0) {
            auto window = read_window_from(file->reader(), fp.size, plan.index.delimiter, 0, 0, 0,
                                           head, &warn);
            if (!window) return fail(window.error());
            top = std::move(*window);
        }
    }
    if (!plan.done) {
        // What the page may count on so far: the rows seen by the scan or read here.
        plan.index.rows = std::max(scanned_rows, rows.empty() ? 0 : first + rows.size());
        for (const auto& row : rows)
            plan.index.widest = std::max<std::uint64_t>(plan.index.widest, row.size());
    }
    std::string answer = csv_answer(plan.index, rows, warn, plan.done, head > 0 ? &top : nullptr);
    if (auto same = util::check_fingerprint(path, fp); !same) return fail(same.error());
    return answer;
}

}  // namespace kiv::sheet
