// The line index: a sparse, immutable table of every 16th line start of one file version, so
// that any line is reached with one positioned read plus the skipping of at most 15 lines. Built
// by a parallel two-pass scan of positioned reads, extended (not rebuilt) when a file grows, and
// kept per file version in the LineIndexCache.
//
// Thread-safety: a LineIndex never changes after it is built and is shared freely.
// get_line_index builds under the cache's build lock of the file's path (builds of other files run
// meanwhile); read_lines and check_unchanged take no lock and open their own descriptors.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_cache.h"
#include "util/fingerprint.h"
#include "util/result.h"

namespace kiv::text {

// A failed read: the system's text ("<strerror> (os error N)"), "scan thread panicked", or the
// invalid-data error "index out of date" (the index no longer fits the file).
struct ReadError {
    std::string text;
    bool invalid_data = false;
};
template <class T>
using ReadResult = std::expected<T, ReadError>;

// util::read_error_text for one of ours: the changed text for "index out of date", else
// "{context}: {text}".
std::string read_error_text(std::string_view context, const ReadError& error);

inline constexpr std::size_t k_tail_bytes = 64;
inline constexpr std::size_t k_max_versions = 32;

struct LineIndex {
    std::vector<std::uint64_t> offsets;  // entry k: start of line 16*k; only starts below `size`
    std::string tail;                    // the last min(size, 64) bytes before `size`
    std::vector<std::string> versions;   // stamps of the versions this grew from, oldest first
    std::uint64_t lines = 0;             // newlines, plus 1 when the bytes do not end with "\n"
    std::uint64_t size = 0;              // bytes covered
    std::uint64_t newlines = 0;

    // What the index counts against the cache's byte limit.
    std::uint64_t cost() const { return tail.size() + 8 * offsets.size(); }
};

using LineIndexCache = util::FileCache<util::FileFingerprint, const LineIndex>;
inline constexpr util::CacheLimits k_line_index_cache_limits{16, 128ull << 20};
using SharedLineIndex = std::shared_ptr<const LineIndex>;

// An open file read only with positioned reads. Opened non-blocking, so a path swapped for a
// fifo after its stat gives an error instead of hanging.
class File {
  public:
    // Opens a regular file without blocking (util::open_regular); anything else is refused.
    static ReadResult<File> open(std::string_view path);
    // Takes over an open descriptor (tests hand in one whose reads fail).
    static File adopt(int fd) { return File(fd); }
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&&) = delete;
    ~File();
    ReadResult<std::uint64_t> size() const;  // fstat
    // One pread (retried on EINTR); 0 means end of file.
    ReadResult<std::size_t> read_at(void* buffer, std::size_t length, std::uint64_t offset) const;
    int fd() const { return fd_; }

  private:
    explicit File(int fd) : fd_(fd) {}
    int fd_;
};

// The cached index of `fp`'s version, building (or extending) it when missing.
// Error: "lines: index: {read error}".
kiv::Result<SharedLineIndex> get_line_index(LineIndexCache& cache, std::string_view path,
                                            const util::FileFingerprint& fp);

struct BuiltIndex {
    std::shared_ptr<LineIndex> index;
    std::uint64_t cost;
};
// Extends an older index of the same path and inode when one is cached and still fits, else
// scans the whole file; then drops other versions of the path from the cache.
kiv::Result<BuiltIndex> build_line_index(LineIndexCache& cache, const util::FileFingerprint& fp);

// The whole-file scan alone (no cache). `chunks` (scan threads) 0 chooses by size and processor
// count; `piece` is the bytes a thread reads and scans at a time (at most 1 MiB; smaller only in
// tests, to put many piece borders into a small file).
inline constexpr std::uint64_t k_scan_piece = 1 << 20;
ReadResult<LineIndex> scan_line_index(const File& file, unsigned chunks = 0,
                                      std::uint64_t piece = k_scan_piece);
// Extends `old` over the bytes appended since; fails when the file is shorter or its tail
// changed. `old_stamp` joins the versions list.
ReadResult<LineIndex> extend_line_index(const File& file, const LineIndex& old,
                                        std::string_view old_stamp);
// Number of scan chunks for a file of `size` bytes.
unsigned scan_chunk_count(std::uint64_t size);

ReadResult<std::string> read_tail(const File& file, std::uint64_t size);
ReadResult<std::uint64_t> count_newlines(const File& file, std::uint64_t start, std::uint64_t end);
ReadResult<std::vector<std::uint64_t>> collect_line_starts(const File& file, std::uint64_t start,
                                                           std::uint64_t end,
                                                           std::uint64_t first_line);
ReadResult<LineIndex> finish_line_index(const File& file, std::vector<std::uint64_t> offsets,
                                        std::uint64_t size, std::uint64_t newlines);

inline constexpr std::size_t k_max_line_chars = 10000;
inline constexpr std::size_t k_line_byte_cap = 40004;
inline constexpr std::string_view k_truncated_suffix = " \u2026[line truncated by kiv]";

// Lines [first, first + count) clipped to the index, as UTF-8 texts without their line ends
// (a "\r" before "\n" dropped), each cut to 10,000 characters plus k_truncated_suffix when
// longer. Never reads past the indexed size; lines missing from a shorter file come back empty.
ReadResult<std::vector<std::string>> read_lines(std::string_view path, const LineIndex& index,
                                                std::uint64_t first, std::uint64_t count);

// After the reads of a request: succeeds when the file is still `fp`'s version, or the same
// inode that only grew with the indexed tail unchanged; else util::k_changed_text.
kiv::Result<void> check_unchanged(std::string_view path, const util::FileFingerprint& fp,
                                  const LineIndex& index);

}  // namespace kiv::text
