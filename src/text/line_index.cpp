#include "text/line_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "text/newline_scan.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/panic.h"
#include "util/path.h"

namespace kiv::text {

namespace {

constexpr std::uint64_t k_scan_buffer = 1 << 20;       // 1 MiB per positioned read
constexpr std::uint64_t k_parallel_from = 8ull << 20;  // smaller files scan on one thread
constexpr std::size_t k_window_buffer = 64 * 1024;

ReadError os_error(int err) {
    return ReadError{util::os_error_text(err), false};
}
ReadError out_of_date() {
    return ReadError{std::string(util::k_index_out_of_date), true};
}

}  // namespace

std::string read_error_text(std::string_view context, const ReadError& error) {
    return util::read_error_text(context, error.text, error.invalid_data);
}

// ---- File -----------------------------------------------------------------------------------

ReadResult<File> File::open(std::string_view path) {
    auto file = util::open_regular(path);
    if (!file) return std::unexpected(ReadError{std::move(file.error()), false});
    return File(file->release());
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

ReadResult<std::uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

ReadResult<std::size_t> File::read_at(void* buffer, std::size_t length,
                                      std::uint64_t offset) const {
    for (;;) {
        ssize_t got = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

// ---- Scans ----------------------------------------------------------------------------------

namespace {

// Reads [start, end) in 1 MiB positioned reads, handing each piece to `fn(data, n, offset)`.
// A read of 0 bytes ends the range early (the file became shorter).
template <class Fn>
ReadResult<void> for_each_piece(const File& file, std::uint64_t start, std::uint64_t end, Fn fn) {
    std::uint64_t length = end > start ? end - start : 0;
    std::vector<char> buffer(std::min(std::max<std::uint64_t>(length, 1), k_scan_buffer));
    std::uint64_t at = start;
    while (at < end) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        auto got = file.read_at(buffer.data(), want, at);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        fn(buffer.data(), *got, at);
        at += *got;
    }
    return {};
}

}  // namespace

ReadResult<std::uint64_t> count_newlines(const File& file, std::uint64_t start, std::uint64_t end) {
    std::uint64_t total = 0;
    auto r = for_each_piece(file, start, end, [&](const char* d, std::size_t n, std::uint64_t) {
        total += count_newline_bytes(d, n);
    });
    if (!r) return std::unexpected(r.error());
    return total;
}

ReadResult<std::vector<std::uint64_t>> collect_line_starts(const File& file, std::uint64_t start,
                                                           std::uint64_t end,
                                                           std::uint64_t first_line) {
    std::vector<std::uint64_t> out;
    std::uint64_t line = first_line;
    auto r = for_each_piece(file, start, end, [&](const char* d, std::size_t n, std::uint64_t at) {
        collect_group_starts(d, n, at, line, out);
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

ReadResult<std::string> read_tail(const File& file, std::uint64_t size) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, k_tail_bytes));
    std::string tail(n, '\0');
    if (n == 0) return tail;
    auto got = file.read_at(tail.data(), n, size - n);
    if (!got) return std::unexpected(got.error());
    tail.resize(*got);
    return tail;
}

ReadResult<LineIndex> finish_line_index(const File& file, std::vector<std::uint64_t> offsets,
                                        std::uint64_t size, std::uint64_t newlines) {
    LineIndex index;
    index.size = size;
    index.newlines = newlines;
    index.lines = newlines;
    if (size > 0) {
        char last = 0;
        auto got = file.read_at(&last, 1, size - 1);
        if (!got) return std::unexpected(got.error());
        if (*got == 0 || last != '\n') index.lines = newlines + 1;
    }
    while (offsets.size() > 1 && offsets.back() >= size) offsets.pop_back();
    if (offsets.empty()) offsets.push_back(0);
    index.offsets = std::move(offsets);
    auto tail = read_tail(file, size);
    if (!tail) return std::unexpected(tail.error());
    index.tail = std::move(*tail);
    return index;
}

unsigned scan_chunk_count(std::uint64_t size) {
    if (size < k_parallel_from) return 1;
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return 4;
    return static_cast<unsigned>(std::clamp<long>(online, 2, 8));
}

namespace {

// Reads [start, end) into `buffer` with positioned reads; fewer bytes when the file ended early.
ReadResult<std::size_t> read_piece(const File& file, std::uint64_t start, std::uint64_t end,
                                   char* buffer) {
    std::size_t filled = 0;
    const std::size_t want = static_cast<std::size_t>(end - start);
    while (filled < want) {
        std::size_t ask =
            static_cast<std::size_t>(std::min<std::uint64_t>(want - filled, k_scan_buffer));
        auto got = file.read_at(buffer + filled, ask, start + filled);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    return filled;
}

// Scratch memory of one parallel scan, mapped with its pages made present up front: one call
// instead of a page fault per 4 KiB when the first scan of a process touches it. Not zero-filled
// as far as the scan is concerned: every byte is written before it is read.
class Workspace {
  public:
    Workspace() = default;
    explicit Workspace(std::size_t bytes) : bytes_(bytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
    }
    Workspace(Workspace&& o) noexcept : data_(o.data_), bytes_(o.bytes_) { o.data_ = nullptr; }
    Workspace& operator=(Workspace&& o) noexcept {
        if (this != &o) {
            release();
            data_ = o.data_;
            bytes_ = o.bytes_;
            o.data_ = nullptr;
        }
        return *this;
    }
    ~Workspace() { release(); }
    char* data() const { return data_; }

  private:
    void release() {
        if (data_) ::munmap(data_, bytes_);
        data_ = nullptr;
    }
    char* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// The parallel scan. Counting all newlines before collecting any line start would read every
// byte twice; instead the file is cut into 1 MiB pieces that the scan threads take in order. A
// thread reads its piece once and turns it into a newline bitmap (an eighth of its size) while
// counting its newlines: the first pass. The counts are handed on in piece order, which gives
// each piece the number of its first line; the line starts are then selected from the bitmap:
// the second pass. A piece whose predecessors are not all counted yet is parked with its bitmap,
// and the thread that completes the count before it selects its line starts, so no thread waits
// for a slower one while pieces remain. Bitmaps come from a pool allocated once per scan (one
// per thread plus two parked per thread); a thread waits only when the pool is empty.
class ParallelScan {
  public:
    ParallelScan(const File& file, std::uint64_t size, unsigned threads, std::uint64_t piece)
        : file_(file),
          size_(size),
          piece_(piece),
          pieces_((size + piece - 1) / piece),
          threads_(static_cast<unsigned>(std::min<std::uint64_t>(threads, pieces_))),
          words_(static_cast<std::size_t>((piece + 63) / 64)),
          results_(static_cast<std::size_t>(pieces_)) {
        const unsigned slots = 3 * threads_;
        buffer_stride_ =
            (static_cast<std::size_t>(piece_) + 63) / 64 * 64;  // keeps bitmaps aligned
        workspace_ = Workspace(threads_ * buffer_stride_ + slots * words_ * 8);
        bitmaps_ = reinterpret_cast<std::uint64_t*>(workspace_.data() + threads_ * buffer_stride_);
        for (unsigned s = slots; s-- > 0;) free_slots_.push_back(s);
    }

    ReadResult<LineIndex> run() {
        {
            std::vector<std::jthread> pool;
            pool.reserve(threads_);
            try {
                for (unsigned t = 0; t < threads_; ++t) pool.emplace_back([this] { lane(); });
            } catch (...) {
                stop();  // the started threads finish the pieces they hold, then leave
                throw;
            }
        }
        std::uint64_t newlines = 0;
        std::size_t total = 1;
        for (const Piece& p : results_) {
            if (p.error) return std::unexpected(*p.error);
            newlines += p.count;
            total += p.starts.size();
        }
        workspace_ = Workspace();
        std::vector<std::uint64_t> offsets;
        offsets.reserve(total);
        offsets.push_back(0);
        for (Piece& p : results_) {
            const std::uint64_t base = static_cast<std::uint64_t>(&p - results_.data()) * piece_;
            for (std::uint32_t at : p.starts) offsets.push_back(base + at);
            std::vector<std::uint32_t>().swap(p.starts);
        }
        return finish_line_index(file_, std::move(offsets), size_, newlines);
    }

  private:
    struct Piece {
        std::uint64_t count = 0;
        std::uint64_t first_line = 0;       // known once every earlier piece is counted
        std::vector<std::uint32_t> starts;  // relative to the piece's first byte
        std::optional<ReadError> error;
        unsigned slot = 0;     // its bitmap in the pool
        bool counted = false;  // guarded by mutex_
        bool parked = false;   // guarded by mutex_
    };

    std::uint64_t* bitmap(unsigned slot) { return bitmaps_ + std::size_t{slot} * words_; }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
    }

    void release(unsigned slot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_slots_.push_back(slot);
        }
        room_.notify_one();
    }

    // Records piece k's count and moves the frontier over every counted piece. Returns whether
    // piece k itself got its first line (else it stays parked with its bitmap); parked pieces that
    // got theirs are added to `ready`.
    bool hand_over(std::uint64_t k, std::uint64_t count, std::vector<std::uint64_t>& ready) {
        std::lock_guard<std::mutex> lock(mutex_);
        Piece& piece = results_[static_cast<std::size_t>(k)];
        piece.count = count;
        piece.counted = true;
        while (next_ < pieces_ && results_[static_cast<std::size_t>(next_)].counted) {
            Piece& p = results_[static_cast<std::size_t>(next_)];
            p.first_line = lines_before_next_;
            lines_before_next_ += p.count;
            if (p.parked) {
                p.parked = false;
                ready.push_back(next_);
            }
            ++next_;
        }
        piece.parked = next_ <= k;
        return !piece.parked;
    }

    // Selects piece k's line starts from its bitmap and gives the bitmap back to the pool.
    void select(std::uint64_t k) noexcept {
        Piece& piece = results_[static_cast<std::size_t>(k)];
        try {
            if (!piece.error) {
                const std::uint64_t start = k * piece_;
                const std::uint64_t end = std::min(start + piece_, size_);
                std::uint64_t line = piece.first_line;
                // Lines whose number is a multiple of 16 start after this piece's newlines.
                piece.starts.reserve(
                    static_cast<std::size_t>((line + piece.count) / 16 - line / 16));
                collect_from_masks(bitmap(piece.slot),
                                   static_cast<std::size_t>((end - start + 63) / 64), line,
                                   piece.starts);
            }
        } catch (...) {
            util::report_current_exception();
            piece.error = ReadError{"scan thread panicked", false};
        }
        release(piece.slot);
    }

    // One scan thread. Never throws: a failure is kept in its piece, and a piece is always counted
    // (as 0 when it failed) so that the frontier can pass it and nobody waits for it forever.
    void lane() noexcept {
        char* buffer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            buffer = workspace_.data() + std::size_t{next_buffer_++} * buffer_stride_;
        }
        std::vector<std::uint64_t> ready;
        for (;;) {
            std::uint64_t k;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                room_.wait(lock, [&] { return stopping_ || !free_slots_.empty(); });
                if (stopping_ || taken_ >= pieces_) return;
                k = taken_++;
                results_[static_cast<std::size_t>(k)].slot = free_slots_.back();
                free_slots_.pop_back();
            }
            Piece& piece = results_[static_cast<std::size_t>(k)];
            const std::uint64_t start = k * piece_;
            const std::uint64_t end = std::min(start + piece_, size_);
            std::uint64_t count = 0;
            try {
                auto read = read_piece(file_, start, end, buffer);
                if (read) {
                    std::uint64_t* masks = bitmap(piece.slot);
                    if (*read < end - start)
                        std::fill(masks, masks + words_, 0);  // the file shrank
                    count = newline_masks(buffer, *read, masks);
                } else {
                    piece.error = read.error();
                }
            } catch (...) {
                util::report_current_exception();
                piece.error = ReadError{"scan thread panicked", false};
                count = 0;
            }
            ready.clear();
            bool mine = false;
            try {
                mine = hand_over(k, count, ready);
            } catch (...) {  // a broken mutex: nothing sensible is left to do but stop
                util::report_current_exception();
                piece.error = ReadError{"scan thread panicked", false};
                stop();
                return;
            }
            if (mine) select(k);
            // Pieces this thread completed the count before: their line starts are due here.
            for (std::uint64_t r : ready) select(r);
            if (piece.error) stop();
        }
    }

    const File& file_;
    const std::uint64_t size_;
    const std::uint64_t piece_;
    const std::uint64_t pieces_;
    const unsigned threads_;
    const std::size_t words_;
    std::vector<Piece> results_;
    Workspace workspace_;  // the threads' read buffers, then the bitmap pool
    std::uint64_t* bitmaps_ = nullptr;
    std::size_t buffer_stride_ = 0;
    unsigned next_buffer_ = 0;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable room_;         // a bitmap came back to the pool, or the scan stops
    std::vector<unsigned> free_slots_;     // guarded by mutex_
    std::uint64_t taken_ = 0;              // guarded by mutex_: pieces handed out so far
    std::uint64_t next_ = 0;               // guarded by mutex_: the first piece not yet counted
    std::uint64_t lines_before_next_ = 0;  // guarded by mutex_
    bool stopping_ = false;                // guarded by mutex_
};

}  // namespace

ReadResult<LineIndex> scan_line_index(const File& file, unsigned chunks, std::uint64_t piece) {
    auto size = file.size();
    if (!size) return std::unexpected(size.error());
    if (chunks == 0) chunks = scan_chunk_count(*size);
    piece = std::clamp<std::uint64_t>(piece, 1, k_scan_buffer);
    if (chunks > 1 && *size > piece) {
        ParallelScan scan(file, *size, chunks, piece);
        return scan.run();
    }
    // One thread: a single pass collects the line starts and counts the newlines together.
    try {
        std::vector<std::uint64_t> offsets{0};
        std::uint64_t line = 0;
        auto r =
            for_each_piece(file, 0, *size, [&](const char* d, std::size_t n, std::uint64_t at) {
                collect_group_starts(d, n, at, line, offsets);
            });
        if (!r) return std::unexpected(r.error());
        return finish_line_index(file, std::move(offsets), *size, line);
    } catch (...) {
        util::report_current_exception();
        return std::unexpected(ReadError{"scan thread panicked", false});
    }
}

ReadResult<LineIndex> extend_line_index(const File& file, const LineIndex& old,
                                        std::string_view old_stamp) {
    auto size = file.size();
    if (!size) return std::unexpected(size.error());
    if (*size < old.size) return std::unexpected(out_of_date());
    auto tail = read_tail(file, old.size);
    if (!tail) return std::unexpected(tail.error());
    if (*tail != old.tail) return std::unexpected(out_of_date());

    std::vector<std::uint64_t> offsets;
    auto more = collect_line_starts(file, old.size, *size, old.newlines);
    if (!more) return std::unexpected(more.error());
    auto added = count_newlines(file, old.size, *size);
    if (!added) return std::unexpected(added.error());
    offsets.reserve(old.offsets.size() + 1 + more->size());
    offsets = old.offsets;
    // The old index had no entry for the empty line after its last newline.
    if (old.newlines > 0 && old.newlines % 16 == 0 && !old.tail.empty() && old.tail.back() == '\n')
        offsets.push_back(old.size);
    offsets.insert(offsets.end(), more->begin(), more->end());
    std::uint64_t newlines = old.newlines + *added;
    if (offsets.size() > newlines / 16 + 1) offsets.resize(newlines / 16 + 1);

    auto index = finish_line_index(file, std::move(offsets), *size, newlines);
    if (!index) return index;
    index->versions = old.versions;
    index->versions.emplace_back(old_stamp);
    if (index->versions.size() > k_max_versions)
        index->versions.erase(index->versions.begin(),
                              index->versions.end() - static_cast<long>(k_max_versions));
    return index;
}

// ---- Cache ----------------------------------------------------------------------------------

kiv::Result<BuiltIndex> build_line_index(LineIndexCache& cache, const util::FileFingerprint& fp) {
    std::optional<LineIndex> built;
    auto older = cache.find_first([&](const util::FileFingerprint& key) {
        return util::paths_equal(key.path, fp.path) && key.dev == fp.dev && key.ino == fp.ino &&
               key.size < fp.size;
    });
    if (older) {
        // Any failure here falls back to a full scan.
        if (auto file = File::open(fp.path)) {
            if (auto grown =
                    extend_line_index(*file, *older->second, util::version_stamp(older->first)))
                built = std::move(*grown);
        }
    }
    if (!built) {
        auto file = File::open(fp.path);
        if (!file) return kiv::fail("lines: index: " + file.error().text);
        auto scanned = scan_line_index(*file);
        if (!scanned) return kiv::fail("lines: index: " + scanned.error().text);
        built = std::move(*scanned);
    }
    cache.remove_other_versions(fp);
    auto index = std::make_shared<LineIndex>(std::move(*built));
    std::uint64_t cost = index->cost();
    return BuiltIndex{std::move(index), cost};
}

kiv::Result<SharedLineIndex> get_line_index(LineIndexCache& cache, std::string_view path,
                                            const util::FileFingerprint& fp) {
    if (auto hit = cache.lookup(fp)) return hit;
    // One build per file at a time: the index of a small log is never held up by the scan of
    // a large one.
    auto building = cache.lock_build(fp.path);
    if (auto hit = cache.lookup(fp)) return hit;
    auto built = build_line_index(cache, fp);
    if (!built) return kiv::fail(built.error());
    SharedLineIndex index = std::move(built->index);
    cache.insert(fp, index, built->cost);
    return index;
}

// ---- Windows --------------------------------------------------------------------------------

namespace {

// A forward reader over [start, limit) of a file with a 64 KiB buffer; never reads past limit.
class WindowReader {
  public:
    WindowReader(const File& file, std::uint64_t start, std::uint64_t limit)
        : file_(file), at_(start), limit_(limit), buffer_(k_window_buffer) {}

    // The next line up to and including "\n" (not returned), or to the end of input. With `keep`
    // at most `cap` bytes land in `out`; `dropped` tells whether any were left out. With
    // `stop_when_dropped` the reader gives up on the line's rest once a byte is dropped (the last
    // line of a window: its rest is never needed, and may be a gigabyte long).
    ReadResult<void> read_line_capped(std::size_t cap, bool keep, std::string& out, bool& dropped,
                                      bool stop_when_dropped = false) {
        out.clear();
        dropped = false;
        for (;;) {
            if (head_ == fill_) {
                auto got = refill();
                if (!got) return std::unexpected(got.error());
                if (!*got) return {};  // end of input
            }
            const char* begin = buffer_.data() + head_;
            std::size_t avail = fill_ - head_;
            const void* nl = std::memchr(begin, '\n', avail);
            std::size_t take =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) : avail;
            if (keep) {
                std::size_t room = cap - out.size();
                if (take > room) dropped = true;
                out.append(begin, std::min(take, room));
            }
            head_ += take;
            if (nl) {
                ++head_;  // the newline is consumed, not returned
                return {};
            }
            if (dropped && stop_when_dropped) return {};
        }
    }

  private:
    ReadResult<bool> refill() {
        head_ = fill_ = 0;
        if (at_ >= limit_) return false;
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), limit_ - at_));
        auto got = file_.read_at(buffer_.data(), want, at_);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
            at_ = limit_;  // the file became shorter: end of input
            return false;
        }
        at_ += *got;
        fill_ = *got;
        return true;
    }

    const File& file_;
    std::uint64_t at_;
    std::uint64_t limit_;
    std::vector<char> buffer_;
    std::size_t head_ = 0;
    std::size_t fill_ = 0;
};

// Byte length of the first `chars` characters of valid UTF-8 `text`, or npos when it has no
// more than that many.
std::size_t prefix_of_chars(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == chars) return i;
            ++seen;
        }
    }
    return std::string_view::npos;
}

}  // namespace

ReadResult<std::vector<std::string>> read_lines(std::string_view path, const LineIndex& index,
                                                std::uint64_t first, std::uint64_t count) {
    std::uint64_t i = std::min(first, index.lines);
    std::uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    end = std::min(end, index.lines);
    std::vector<std::string> lines;
    if (i >= end) return lines;

    auto file = File::open(path);
    if (!file) return std::unexpected(file.error());
    std::uint64_t group = i / 16;
    if (group >= index.offsets.size()) return std::unexpected(out_of_date());
    std::uint64_t g = index.offsets[group];
    if (g > 0) {
        char before = 0;
        auto got = file->read_at(&before, 1, g - 1);
        if (!got) return std::unexpected(got.error());
        if (*got == 0 || before != '\n') return std::unexpected(out_of_date());
    }
    WindowReader reader(*file, g, std::max(index.size, g));
    std::string bytes;
    bool dropped;
    for (std::uint64_t k = group * 16; k < i; ++k) {
        auto r = reader.read_line_capped(0, false, bytes, dropped);
        if (!r) return std::unexpected(r.error());
    }
    lines.reserve(static_cast<std::size_t>(end - i));
    for (std::uint64_t k = i; k < end; ++k) {
        auto r = reader.read_line_capped(k_line_byte_cap, true, bytes, dropped, k + 1 == end);
        if (!r) return std::unexpected(r.error());
        if (!dropped && !bytes.empty() && bytes.back() == '\r') bytes.pop_back();
        std::string text = util::lossy_utf8(bytes);
        std::size_t cut = prefix_of_chars(text, k_max_line_chars);
        if (dropped || cut != std::string_view::npos) {
            if (cut != std::string_view::npos) text.resize(cut);
            text.append(k_truncated_suffix);
        }
        lines.push_back(std::move(text));
    }
    return lines;
}

kiv::Result<void> check_unchanged(std::string_view path, const util::FileFingerprint& fp,
                                  const LineIndex& index) {
    auto now = util::stat_fingerprint(path);
    if (!now) return kiv::fail(now.error());
    if (util::same_stat(*now, fp)) return {};
    const std::string changed(util::k_changed_text);
    if (now->dev != fp.dev || now->ino != fp.ino || now->size < index.size)
        return kiv::fail(changed);
    auto file = File::open(path);
    if (!file) return kiv::fail(changed);
    auto size = file->size();
    if (!size || *size < index.size) return kiv::fail(changed);
    auto tail = read_tail(*file, index.size);
    if (!tail || *tail != index.tail) return kiv::fail(changed);
    return {};
}

}  // namespace kiv::text
