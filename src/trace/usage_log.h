// The local usage log (one JSON line per event in traces/YYYY-MM.jsonl), the in-memory ring of
// page and shell marks, the start-up timings, and the panic hook that logs every panic.
//
// Thread-safety: every function may be called from any thread. A UsageLogger's lock serialises
// writing, roll-over and pruning; its flags are atomics read without the lock. The MarkRing and
// the Timings list each have their own lock, held only for the change itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/encode.h"
#include "util/path.h"
#include "util/sync.h"

namespace kiv::trace {

inline constexpr std::uint64_t k_max_line_bytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t k_month_file_limit = 8 * 1024 * 1024;
inline constexpr std::uint64_t k_traces_folder_limit = 16 * 1024 * 1024;

// Milliseconds since the Unix epoch from the wall clock (0 before the epoch).
std::uint64_t wall_clock_ms();

struct UsageLogger {
    // `traces` is the folder of the log files, nothing without a state directory.
    explicit UsageLogger(std::optional<std::string> traces_folder)
        : traces(std::move(traces_folder)) {}

    const std::optional<std::string> traces;
    util::Mutex lock;
    std::atomic<bool> enabled{true};
    std::atomic<bool> trace_paths{false};
    // The clock lines are stamped with, in ms since the epoch; tests replace it. Set it before
    // the logger is shared.
    std::function<std::uint64_t()> now_ms = wall_clock_ms;
};

// "<state dir>/traces".
std::string traces_folder(std::string_view state_dir);

// One field of an event: its name and its value as finished JSON text.
struct Field {
    std::string name;
    std::string json;
};

// Appends one line {"t":..,"ev":..,fields..} to the month file, rolling the month over at 8 MiB
// and pruning the folder to 16 MiB. Does nothing when disabled, without a folder, when the
// lock is poisoned, or when the calling thread is already inside log_event (a panic raised
// while this thread writes is not logged, so it cannot deadlock). Never reports an error.
void log_event(UsageLogger& logger, std::string_view ev, std::span<const Field> fields);
void log_event(UsageLogger& logger, std::string_view ev, std::initializer_list<Field> fields);

// The JSON value for a path in an event: the clear path when trace_paths is on, else its
// 12-digit hash (util::path_hash).
std::string path_field(const UsageLogger& logger, std::string_view path);

// enabled = KIV_TRACE is not exactly "0" and the text holds no "\"trace\":false";
// trace_paths = the text holds "\"trace_paths\":true". Plain substring tests.
void apply_usage_flags(UsageLogger& logger, std::string_view settings);

// The process-wide logger for the panic hook: set once by the run step, never replaced.
// publish_logger returns false when one was already published.
bool publish_logger(std::shared_ptr<UsageLogger> logger);
std::shared_ptr<UsageLogger> published_logger();

struct TraceFile {
    std::string path;
    std::uint64_t size;
};
// The files of `folder` whose name has the extension "jsonl", with their sizes (0 when their
// status cannot be read); empty when the folder cannot be listed.
std::vector<TraceFile> list_trace_files(std::string_view folder);
// Deletes the oldest jsonl files (path order) while they total more than 16 MiB.
void prune_traces(std::string_view folder);

// "YYYY-MM.jsonl" of the UTC month holding `ms` (proleptic Gregorian).
std::string month_file_name(std::uint64_t ms);

// --- Query fields -------------------------------------------------------------------------

// One query pair for event_fields: skipped (nothing) for the keys t, v, vis and ev, keys
// longer than 16 bytes and values longer than 256 bytes; the key p carries path_field.
std::optional<Field> event_field(const UsageLogger& logger, std::string_view key,
                                 std::string_view value);
// One query pair for mark_fields: "json(key):json(value)", skipped for the key t, keys longer
// than 16 bytes and values longer than 1024 bytes. Values are never hashed.
std::optional<std::string> mark_field(std::string_view key, std::string_view value);

// Over a query map (any range of pairs of texts), in the map's own order.
template <class Query>
std::vector<Field> event_fields(const Query& query, const UsageLogger& logger) {
    std::vector<Field> out;
    for (const auto& [key, value] : query)
        if (auto f = event_field(logger, key, value)) out.push_back(std::move(*f));
    return out;
}
// The selected members joined with ",", ready for push_mark.
template <class Query>
std::string mark_fields(const Query& query) {
    std::string out;
    for (const auto& [key, value] : query) {
        if (auto m = mark_field(key, value)) {
            if (!out.empty()) out += ',';
            out += *m;
        }
    }
    return out;
}

// --- Marks --------------------------------------------------------------------------------

inline constexpr std::size_t k_mark_ring_size = 256;

struct MarkRing {
    util::Mutex lock;
    std::deque<std::string> marks;  // oldest first, guarded by `lock`
};

// Appends {"at_ns":<wall-clock ns>,<fields>} (or {"at_ns":..} for empty fields), dropping the
// oldest beyond 256. A poisoned lock: nothing.
void push_mark(MarkRing& ring, std::string_view fields);
// Every mark, oldest first, joined with ",".
std::string marks_joined(MarkRing& ring);

// --- Timings ------------------------------------------------------------------------------

// Fixes the start instant of the monotonic clock (the first call wins; later calls do nothing).
// Call at program entry; ms_since_start fixes it itself when asked earlier.
void fix_start_instant();
// Milliseconds since the start instant (CLOCK_MONOTONIC).
double ms_since_start();
// Records (label, ms_since_start()) and, with KIV_TIMINGS=1, prints
// "kiv: timing {label} {ms:.1f}ms" on standard error.
void mark_timing(std::string_view label);
// A copy of the timing marks, in the order they were made.
std::vector<std::pair<std::string, double>> timings();
// {"label":ms,...} with one decimal each: the phases of the launch event.
std::string timings_json();

// --- Panic hook ---------------------------------------------------------------------------

// Registers the hook with util::set_panic_hook (once; later calls do nothing). The hook writes
// a "panic" event (msg "{message} at {location}", thread util::current_thread_name()) through
// the published logger, when there is one, and then calls the hook installed before it.
void install_panic_hook();

}  // namespace kiv::trace
