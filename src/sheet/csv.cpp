#include "sheet/csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <thread>

#include <fmt/format.h>

#include "util/encode.h"
#include "util/panic.h"
#include "util/path.h"
#include "util/thread.h"

namespace kiv::sheet {

namespace {

constexpr std::string_view k_ellipsis = "\xE2\x80\xA6";

bool is_newline(char c) { return c == '\r' || c == '\n'; }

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
        auto c = util::to_c_path(path);
        if (!c) return fail(fmt::format("csv: open: {}", c.error()));
        int fd = ::open(c->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(util::io_error_text("csv: open", errno));
        return CsvFile(fd);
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
    if (field_cut_) cur_.append(k_ellipsis);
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

enum class ScanState : std::uint8_t { start_record, start_field, in_field, in_quoted, quote_in_quoted };

// One reading of one piece from a given state: where its records end (bit i: the byte at i ends a
// record), fields before the first end (`head`, added to the fields the previous piece left
// open), the widest record that lies wholly inside, fields left open at the end and the exit state.
struct PieceRun {
    ScanState exit = ScanState::start_record;
    std::uint64_t head = 0, widest = 0, tail = 0, ends = 0;
    bool ended = false;
    std::vector<std::uint64_t> bits;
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

Masks masks64(const char* p, char d) {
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

// The reader's own state machine, without keeping fields. It must stay in step with
// CsvReader::next (the randomized test compares the two). Blocks of 64 bytes without quotes,
// outside a quoted field, are counted from their masks; everything else goes byte by byte.
// With `primary` (a reading of the same bytes from another state), the run ends early once both
// readings end a record at the same byte: from there on they are the same.
void run_piece(const char* b, std::size_t n, ScanState st, char d, PieceRun& out,
               const PieceRun* primary = nullptr) {
    out.bits.assign((n + 63) / 64, 0);
    out.head = out.widest = out.tail = out.ends = out.late_widest = 0;
    out.ended = false;
    std::uint64_t fields = 0;
    std::size_t i = 0;
    // Prefix count of the primary's record ends, kept up to word `pw`.
    std::size_t pw = 0;
    std::uint64_t pc = 0;
    bool watch = primary != nullptr;
    bool met = false;
    std::size_t met_at = 0;
    std::uint64_t met_index = 0;
    auto end_record = [&](std::size_t at) {
        if (!out.ended) {
            out.head = fields;
            out.ended = true;
        } else {
            out.widest = std::max(out.widest, fields);
            if (out.ends <= 64)
                out.early[std::size_t(out.ends - 1)] = fields;
            else
                out.late_widest = std::max(out.late_widest, fields);
        }
        fields = 0;
        ++out.ends;
        out.bits[at >> 6] |= std::uint64_t(1) << (at & 63);
        if (!watch) return;
        const std::size_t w = at >> 6;
        for (; pw < w; ++pw) pc += std::uint64_t(std::popcount(primary->bits[pw]));
        const std::uint64_t word = primary->bits[w];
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
    while (i < n && !met) {
        if (n - i >= 64 && (st == ScanState::start_record || st == ScanState::start_field ||
                            st == ScanState::in_field)) {
            const Masks m = masks64(b + i, d);
            if (m.quote == 0) {
                bool inrec = st != ScanState::start_record;
                unsigned c = 0;
                while (c < 64 && !met) {
                    const std::uint64_t above = ~std::uint64_t(0) << c;
                    if (!inrec) {
                        const std::uint64_t x = ~m.nl & above;
                        if (!x) break;
                        c = unsigned(__builtin_ctzll(x));
                        inrec = true;
                    } else {
                        const std::uint64_t x = m.nl & above;
                        if (!x) {
                            fields += std::uint64_t(std::popcount(m.delim & above));
                            break;
                        }
                        const unsigned e = unsigned(__builtin_ctzll(x));
                        fields += std::uint64_t(std::popcount(m.delim & above & ~(~std::uint64_t(0) << e))) + 1;
                        end_record(i + e);
                        c = e + 1;
                        inrec = false;
                    }
                }
                if (met) break;
                st = !inrec ? ScanState::start_record
                     : b[i + 63] == d ? ScanState::start_field
                                      : ScanState::in_field;
                i += 64;
                continue;
            }
        }
        const std::size_t lim = std::min(n, i + 64);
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
    if (met) {
        // Both readings are at a record start after byte met_at: the rest is the primary's.
        const PieceRun& p = *primary;
        out.ends += p.ends - (met_index + 1);
        for (std::uint64_t k = met_index + 1; k <= 64 && k < p.ends; ++k)
            out.widest = std::max(out.widest, p.early[std::size_t(k - 1)]);
        out.widest = std::max(out.widest, p.late_widest);
        const std::size_t w = met_at >> 6;
        const std::uint64_t mine = (met_at & 63) == 63 ? ~std::uint64_t(0)
                                                       : (std::uint64_t(2) << (met_at & 63)) - 1;
        out.bits[w] = (out.bits[w] & mine) | (p.bits[w] & ~mine);
        std::copy(p.bits.begin() + std::ptrdiff_t(w + 1), p.bits.end(), out.bits.begin() + std::ptrdiff_t(w + 1));
        out.tail = p.tail;
        out.exit = p.exit;
        return;
    }
    if (!out.ended) out.head = fields;
    out.tail = fields;
    out.exit = st;
}

// A fixed set of threads that runs the tasks 0..n-1 of one job at a time; the caller helps.
// Every task runs inside a catch-all: a task that throws marks the job failed.
class Crew {
public:
    explicit Crew(unsigned extra) {
        try {
            for (unsigned t = 0; t < extra; ++t) threads_.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Crew() { stop(); }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // False when a task threw.
    bool run(std::size_t n, const std::function<void(std::size_t)>& fn) {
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
        help();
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
    void help() noexcept {
        for (;;) {
            const std::function<void(std::size_t)>* fn;
            std::size_t i;
            {
                std::lock_guard g(lock_);
                if (next_ >= n_) return;
                i = next_++;
                fn = fn_;
            }
            bool ok = true;
            try {
                (*fn)(i);
            } catch (...) {
                util::report_current_exception();
                ok = false;
            }
            std::lock_guard g(lock_);
            if (!ok) failed_ = true;
            if (--pending_ == 0) finished_.notify_all();
        }
    }
    void work() noexcept {
        try {
            std::uint64_t seen = 0;
            for (;;) {
                {
                    std::unique_lock l(lock_);
                    wake_.wait(l, [&] { return quit_ || gen_ != seen; });
                    if (quit_) return;
                    seen = gen_;
                }
                help();
            }
        } catch (...) {  // a broken mutex: nothing sensible is left but to leave
            util::report_current_exception();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_, finished_;
    const std::function<void(std::size_t)>* fn_ = nullptr;
    std::size_t n_ = 0, next_ = 0, pending_ = 0;
    std::uint64_t gen_ = 0;
    bool failed_ = false, quit_ = false;
    std::vector<std::thread> threads_;  // last: joined before the members above go
};

}  // namespace

Result<CsvIndex> scan_csv_parallel(const ReadAt& read_at, std::uint64_t end, char delimiter,
                                   CsvScanOptions options,
                                   const std::function<bool(const CsvIndex&)>& progress) {
    CsvIndex index;
    index.delimiter = delimiter;
    const std::size_t full_piece = std::max<std::size_t>(options.piece, 1);
    // The first rounds are small, so that the first rows are known soon; then pieces double.
    std::size_t round_piece = std::max<std::size_t>(full_piece / 32, 1);
    unsigned threads = options.threads ? options.threads
                                       : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const std::size_t per_round = std::size_t(threads) * 4;
    Crew crew(threads - 1);

    std::vector<char> buf(full_piece * per_round);
    std::vector<std::size_t> got(per_round), starts(per_round + 1);
    std::vector<std::optional<std::string>> errors(per_round);
    // Two readings per piece: [2k] from a record start, [2k+1] from inside a quoted field.
    std::vector<PieceRun> runs(2 * per_round);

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
    while (!at_eof && pos < end) {
        const std::uint64_t left = end - pos;
        const std::size_t piece = round_piece;
        round_piece = std::min(full_piece, round_piece * 2);
        const std::size_t pieces = std::size_t(std::min<std::uint64_t>(per_round, (left + piece - 1) / piece));
        bool read_ok = crew.run(pieces, [&](std::size_t k) {
            errors[k].reset();
            const std::uint64_t at = pos + std::uint64_t(k) * piece;
            const std::size_t want = std::size_t(std::min<std::uint64_t>(piece, end - at));
            std::size_t have = 0;
            while (have < want) {
                auto n = read_at(at + have, buf.data() + k * piece + have, want - have);
                if (!n) {
                    errors[k] = n.error();
                    break;
                }
                if (*n == 0) break;
                have += std::min(*n, want - have);
            }
            got[k] = have;
        });
        if (!read_ok) return fail("csv: scan thread failed");
        // The bytes of this round run to the first short read (the file ended there).
        std::size_t len = 0, used = 0;
        for (; used < pieces; ++used) {
            if (errors[used]) return fail(fmt::format("csv: row {}: {}", index.rows + 1, *errors[used]));
            len += got[used];
            if (got[used] < piece) {
                ++used;
                at_eof = true;
                break;
            }
        }
        if (len == 0) break;
        // Each piece after the first starts just past the first line feed in it, if any.
        const char* b = buf.data();
        starts[0] = 0;
        for (std::size_t k = 1; k < used; ++k) {
            const std::size_t nominal = std::min(k * piece, len);
            const void* lf = std::memchr(b + nominal, '\n', len - nominal);
            starts[k] = lf ? std::size_t(static_cast<const char*>(lf) - b) + 1 : len;
        }
        starts[used] = len;
        const ScanState first_state = state;
        bool run_ok = crew.run(used, [&](std::size_t k) {
            const char* at = b + starts[k];
            const std::size_t n = starts[k + 1] - starts[k];
            if (k == 0) {  // the first piece's state is known
                run_piece(at, n, first_state, delimiter, runs[0]);
                return;
            }
            run_piece(at, n, ScanState::start_record, delimiter, runs[2 * k]);
            run_piece(at, n, ScanState::in_quoted, delimiter, runs[2 * k + 1], &runs[2 * k]);
        });
        if (!run_ok) return fail("csv: scan thread failed");
        // In order: the exit of each piece picks the reading of the next.
        for (std::size_t k = 0; k < used; ++k) {
            if (starts[k] == starts[k + 1]) continue;  // no line feed in it: the next one has it
            const PieceRun& r = k == 0 ? runs[0] : runs[2 * k + (state == ScanState::in_quoted ? 1 : 0)];
            if (r.ends) {
                index.widest = std::max({index.widest, carry + r.head, r.widest});
                // Record m starts after the end of record m-1; every 64th start is kept.
                std::uint64_t m = index.rows;  // the number of the record whose end comes next
                const std::uint64_t base = pos + starts[k];
                std::uint64_t need = (m + 1 + k_csv_index_every - 1) / k_csv_index_every * k_csv_index_every;
                if (need == 0) need = k_csv_index_every;
                // Skip to the end of record need-1, counting set bits word by word.
                std::uint64_t seen = 0;  // ends passed so far in this piece
                for (std::size_t w = 0; w < r.bits.size() && m + r.ends >= need; ++w) {
                    std::uint64_t word = r.bits[w];
                    const std::uint64_t c = std::uint64_t(std::popcount(word));
                    while (m + seen + c >= need) {
                        // The (need-1-m-seen)-th set bit of this word, 0-based.
                        std::uint64_t skip = need - 1 - m - seen;
                        std::uint64_t x = word;
                        for (; skip; --skip) x &= x - 1;
                        const unsigned bit = unsigned(__builtin_ctzll(x));
                        index.offsets.push_back(base + w * 64 + bit + 1);
                        need += k_csv_index_every;
                    }
                    seen += c;
                }
                index.rows += r.ends;
                carry = r.tail;
            } else {
                carry += r.tail;
            }
            state = r.exit;
        }
        pos += len;
        if (progress && !progress(index)) return fail("csv: scan stopped");
    }
    if (state != ScanState::start_record) {  // the last record has no line end
        index.widest = std::max(index.widest, carry + 1);
        ++index.rows;
    }
    // Keep only the entries of records that exist.
    const std::size_t keep = index.rows == 0 ? 1 : std::size_t((index.rows - 1) / k_csv_index_every + 1);
    if (index.offsets.size() > keep) index.offsets.resize(keep);
    return index;
}

namespace {
Result<std::vector<std::vector<std::string>>> read_window_from(const ReadAt& read_at,
                                                               std::uint64_t end, char delimiter,
                                                               std::uint64_t start, std::uint64_t r,
                                                               std::uint64_t first,
                                                               std::uint64_t count,
                                                               std::optional<std::string>* warn);
}  // namespace

Result<std::vector<std::vector<std::string>>> read_csv_window(const ReadAt& read_at,
                                                              std::uint64_t end,
                                                              const CsvIndex& index,
                                                              std::uint64_t first,
                                                              std::uint64_t count,
                                                              std::optional<std::string>* warn) {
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
Result<std::vector<std::vector<std::string>>> read_window_from(const ReadAt& read_at,
                                                               std::uint64_t end, char delimiter,
                                                               std::uint64_t start, std::uint64_t r,
                                                               std::uint64_t first,
                                                               std::uint64_t count,
                                                               std::optional<std::string>* warn) {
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
                    *warn = fmt::format("csv: row {} holds more than {} MiB of text and is shown cut",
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

std::string csv_answer(const CsvIndex& index, const std::vector<std::vector<std::string>>& rows,
                       const std::optional<std::string>& warn, bool done) {
    std::string out = fmt::format("{{\"sheets\":[\"Sheet1\"],\"total\":{},\"cols\":{},\"done\":{},\"rows\":[",
                                  index.rows, index.widest, done);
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
            std::size_t published = 0;
            auto scanned = scan_csv_parallel(
                file->reader(), fp.size, scan->index.delimiter, {}, [&](const CsvIndex& now) {
                    std::lock_guard g(scan->lock);
                    scan->index.offsets.insert(scan->index.offsets.end(),
                                               now.offsets.begin() + std::ptrdiff_t(published),
                                               now.offsets.end());
                    published = now.offsets.size();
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
                scan->index = std::move(*scanned);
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
                              std::uint64_t count, std::uint64_t inline_limit) {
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
                auto spawned = util::spawn_thread(
                    "kiv-csv", [p = std::string(path), fp, started]() mutable {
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
        scan->grew.wait_until(l, deadline, [&] {
            return scan->done || scan->index.rows + k_csv_lead_rows >= first;
        });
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

    std::vector<std::vector<std::string>> rows;
    std::optional<std::string> warn;
    if (std::min(first, plan.index.rows) < plan.index.rows && count > 0) {
        auto file = CsvFile::open(path);
        if (!file) return fail(file.error());
        const std::uint64_t from = std::min(first, plan.index.rows);
        auto window = read_window_from(file->reader(), fp.size, plan.index.delimiter, plan.start,
                                       plan.start_row, from,
                                       std::min(count, plan.index.rows - from), &warn);
        if (!window) return fail(window.error());
        rows = std::move(*window);
    }
    if (!plan.done) {
        // What the page may count on so far: the rows seen by the scan or read here.
        plan.index.rows = std::max(scanned_rows, rows.empty() ? 0 : first + rows.size());
        for (const auto& row : rows) plan.index.widest = std::max<std::uint64_t>(plan.index.widest, row.size());
    }
    std::string answer = csv_answer(plan.index, rows, warn, plan.done);
    if (auto same = util::check_fingerprint(path, fp); !same) return fail(same.error());
    return answer;
}

}  // namespace kiv::sheet
