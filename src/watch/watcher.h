// The watcher's state and one pass of its loop, apart from the thread so that tests can drive
// passes with chosen instants and chosen kernel events. Used by the watcher thread alone.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "watch/kernel.h"
#include "watch/watch.h"

namespace kiv::watch {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::chrono::milliseconds k_settle_quiet{10};  // writes this close are a burst
inline constexpr std::chrono::milliseconds k_burst_limit{200};  // a burst waits at most this
inline constexpr std::chrono::milliseconds k_window{250};       // a change window lasts this
inline constexpr std::chrono::seconds k_poll_limit{25};         // a poll is held at most this
inline constexpr std::size_t k_max_pending = 64;

struct SettleEntry {
    std::optional<Instant> last_change;   // the last change of the path seen
    std::optional<Instant> window_start;  // start of the burst, or when the path was answered
};

// The version the page sends for a path it may not read now.
inline constexpr std::string_view k_denied_version = "denied";

// A target's answer at instant T: nothing yet, {"v":"gone","gone":true} (missing),
// {"v":"denied","denied":true,"closed":<path>} (there, but its status may not be read, a folder
// on the way closed to us, or it may not be opened, a folder not listed; "closed" names that
// folder or the path itself, with "xclosed" when not UTF-8; not given again while the page holds
// "denied", so such a poll is held until the path can be read), or
// {"v":<stamp>,"grew":<bool>[,"meta":<meta>]} (meta for files only, when `meta` gives a text).
std::optional<std::string> watch_answer(const std::string& path, const std::string& version,
                                        const SettleEntry& entry, Instant t, bool is_folder,
                                        const MetaFn& meta);

// The lexical parent of an absolute path ("/a/b" -> "/a", "/a" -> "/"); nothing for "/".
std::optional<std::string> parent_folder(const std::string& path);

class Watcher {
  public:
    Watcher(WatchKq kq, MetaFn meta) : kernel_(kq), meta_(std::move(meta)) {}

    // When the next wait should end, seen from `now`: at most a second away, earlier for poll
    // deadlines and settle instants. A settle instant that the latest pass already reached is
    // not waited for again: an entry keeps its last change for up to 250 ms, and counting it
    // would turn those 250 ms into a busy loop.
    Instant next_wake(Instant now) const;

    // One pass after the wait: note the changed paths, take in the new polls, answer what can be
    // answered, settle and re-arm, and drop what no poll needs any more. `t` is the pass's now.
    void pass(const std::vector<std::string>& changed, std::deque<WatchRequest> incoming,
              Instant t);

    KernelWatches& kernel() { return kernel_; }
    std::size_t pending_count() const { return pending_.size(); }
    std::size_t settle_count() const { return settle_.size(); }

  private:
    struct PendingWatch {
        WatchRequest request;
        Instant deadline;
    };
    struct PathLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    SettleEntry& entry(const std::string& path) { return settle_[path]; }
    void intake(WatchRequest request, Instant t);
    void watch_path(const std::string& path) { kernel_.watch(path); }

    KernelWatches kernel_;
    MetaFn meta_;
    std::optional<Instant> last_pass_;  // the instant of the latest pass
    std::vector<PendingWatch> pending_;
    std::map<std::string, SettleEntry, PathLess> settle_;
    // Package folders read from their Index.zip, with that file: a folder's watch does not see
    // a file inside written in place, so the zip is watched too and its changes are the
    // package's.
    std::map<std::string, std::string, PathLess> index_zips_;
};

}  // namespace kiv::watch
