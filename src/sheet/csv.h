// Comma- and tab-separated sheets. A file is scanned once into a CsvIndex (where every 64th
// record starts, the record count and the widest record), which the CsvIndexCache keeps; every
// window then reads from the nearest indexed offset, so the cost of a window does not depend on
// where it lies in the file and a window never reads the whole file.
//
// The reader: the given delimiter; a field that starts with '"' is quoted, "" inside it stands
// for one quote, and it may hold delimiters and line breaks; a quote elsewhere is an ordinary
// byte; records end at CR, LF or CRLF; lines with nothing on them are not records; a UTF-8
// byte-order mark at offset 0 is skipped; no header row, no comments, records may have any number
// of fields. An unterminated quote runs to the end of the file.
//
// Thread-safety: a CsvReader belongs to one thread. A CsvIndex is immutable once built and shared
// by reference count. csv_sheet may be called from any number of request threads at once.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_cache.h"
#include "util/fingerprint.h"
#include "util/result.h"

namespace kiv::sheet {

inline constexpr std::size_t k_csv_buffer_bytes = 65536;
inline constexpr std::uint64_t k_csv_index_every = 64;

// What a window may keep of its fields: each kept field costs its bytes plus k_csv_field_cost,
// and the rows of one window share k_csv_window_bytes. A row that does not fit what is left ends
// the window before it (the page asks for the following rows next), so no field is ever dropped
// silently; only a first row larger than the whole budget is cut (the cut field ends in "…") and
// the window says so.
inline constexpr std::uint64_t k_csv_window_bytes = 16u << 20;
inline constexpr std::uint64_t k_csv_field_cost = 32;

// Reads up to n bytes at offset into buf; 0 means end of file. The error is the system's text.
using ReadAt = std::function<Result<std::size_t>(std::uint64_t offset, char* buf, std::size_t n)>;

// One record as a window keeps it.
struct CsvRecord {
    std::vector<std::string> fields;  // raw bytes, as far as the budget allowed
    std::uint64_t count = 0;          // fields the record really has
    bool cut = false;                 // some field bytes or fields were not kept
};

class CsvReader {
  public:
    // Reads the bytes [start, end) through `read_at` (end may lie past the end of the file).
    CsvReader(ReadAt read_at, std::uint64_t start, std::uint64_t end, char delimiter);

    // The next record: true with its field count in `field_count`, false at the end of the
    // input. With `keep`, the fields are stored there, at most `budget` bytes of cost (bytes plus
    // k_csv_field_cost per field). Error: the read's own text.
    Result<bool> next(CsvRecord* keep = nullptr, std::uint64_t budget = UINT64_MAX);
    std::uint64_t field_count() const { return fields_; }
    // Where the next record starts: a fresh reader started here yields the same records.
    std::uint64_t position() const { return pos_ + at_; }
    // What the last next() left of its budget.
    std::uint64_t budget_left() const { return budget_; }

  private:
    enum class State : std::uint8_t {
        start_record,
        start_field,
        in_field,
        in_quoted,
        quote_in_quoted
    };
    Result<bool> fill();
    std::size_t find_stop(const char* b, std::size_t j, std::size_t len) const;
    void begin_field();
    void keep_bytes(const char* p, std::size_t n);
    void end_field();

    ReadAt read_at_;
    std::uint64_t pos_;  // file offset of buf_[0]
    std::uint64_t end_;
    const char delim_;
    std::array<bool, 256> stops_{};  // the bytes that end an unquoted field
    std::vector<char> buf_;
    std::size_t at_ = 0, len_ = 0;
    bool eof_ = false;
    bool bom_checked_;
    std::uint64_t fields_ = 0;
    // The record being kept.
    CsvRecord* keep_ = nullptr;
    std::uint64_t budget_ = 0;
    bool keeping_ = false;    // the current field is being kept
    bool field_cut_ = false;  // ... and lost bytes to the budget
    std::string cur_;
};

struct CsvIndex {
    std::vector<std::uint64_t> offsets{0};  // entry k: where record 64k starts
    std::uint64_t rows = 0;
    std::uint64_t widest = 0;
    char delimiter = ',';
    std::uint64_t weight() const { return 8 * offsets.size() + 64; }
};

// A CsvIndex as far as its scan has come. Large files are scanned on a thread of their own, so
// the first windows are answered while the scan goes on; everything below is under `lock`, and
// `grew` is signalled whenever rows, done or error change.
struct CsvScan {
    std::mutex lock;
    std::condition_variable grew;
    CsvIndex index;  // rows and widest of the records seen whole so far
    bool done = false;
    std::optional<std::string> error;  // the scan failed (read error, or the file changed)
    bool weighed = false;              // the cache entry carries the final weight
};

using CsvIndexCache = util::FileCache<util::FileFingerprint, CsvScan>;
inline constexpr util::CacheLimits k_csv_index_cache_limits{16, 32ull << 20};

// While the scan runs, a window that starts at most this many rows past it is read at once.
inline constexpr std::uint64_t k_csv_lead_rows = 8192;

// Files up to this size are scanned inside the request; larger ones behind it.
inline constexpr std::uint64_t k_csv_inline_scan_bytes = 16u << 20;

// How the parallel scan splits its input: pieces of `piece` bytes (small enough that a piece is
// still in the core's cache when it is scanned right after its read), `threads` at a time (0: one
// per core, at most 8), rounds of 8 pieces per thread. `wide`: AVX2 where the processor has it
// (off, the scan keeps to the build's own instruction set).
struct CsvScanOptions {
    std::size_t piece = 256u << 10;
    unsigned threads = 0;
    bool wide = true;
};

// The same index as scan_csv, by several threads. Each piece after the first of a round is read
// together with the byte before it, which leaves the reader in one of two or three states (say,
// after a line end: at a record start or inside a quoted field); each of them is scanned at once
// and the previous piece's exit picks the right one, in order.
// `progress` sees the index after every round (rows and widest of the records that ended so
// far; offsets may hold one entry past them) and stops the scan by returning false, which gives
// the error "csv: scan stopped". It may take the offsets (move them out, leaving none): the
// result then holds only those of later rounds, so that a caller that publishes them as they
// come needs no second copy.
Result<CsvIndex> scan_csv_parallel(const ReadAt& read_at, std::uint64_t end, char delimiter,
                                   CsvScanOptions options = {},
                                   const std::function<bool(CsvIndex&)>& progress = {});

// TAB for the extension tsv, else comma.
char csv_delimiter(std::string_view path);

// Scans [0, end) of a source. Error: "csv: row {}: {}" (1-based record number, read error).
Result<CsvIndex> scan_csv(const ReadAt& read_at, std::uint64_t end, char delimiter);

// Rows first .. first+count-1 (cut to the index's rows) as texts: invalid UTF-8 as U+FFFD. The
// window ends early, at a row boundary, when its field text would pass k_csv_window_bytes; a
// first row larger than that is cut (the cut field ends in "…") and `warn` gets a text saying
// so. Reads nothing when the window is empty. Errors: "csv: seek: {}", "csv: row {}: {}".
Result<std::vector<std::vector<std::string>>> read_csv_window(
    const ReadAt& read_at, std::uint64_t end, const CsvIndex& index, std::uint64_t first,
    std::uint64_t count, std::optional<std::string>* warn = nullptr);

// {"sheets":["Sheet1"],"total":..,"cols":..,"done":..,"rows":[...]} with "head":[...] when
// given and "warn" when given.
std::string csv_answer(const CsvIndex& index, const std::vector<std::vector<std::string>>& rows,
                       const std::optional<std::string>& warn = std::nullopt, bool done = true,
                       const std::vector<std::vector<std::string>>* head = nullptr);

// The csv branch of the sheet route: the index from the cache (on a miss a small file is scanned
// under the cache's build lock, a large one on a "kiv-csv" thread while the request waits only for
// the rows of its window, answering "done":false until the scan ends), the window, then the file
// is stat'ed again. With `head` the answer also holds the first `head` rows as "head", read from
// the same version as the window (a view taking growth in place checks its frozen rows with
// them). Errors: "csv: open: {}", "csv: seek: {}", "csv: row {}: {}", util::k_changed_text.
Result<std::string> csv_sheet(CsvIndexCache& cache, std::string_view path,
                              const util::FileFingerprint& fp, std::uint64_t first,
                              std::uint64_t count,
                              std::uint64_t inline_limit = k_csv_inline_scan_bytes,
                              std::uint64_t head = 0);

}  // namespace kiv::sheet
