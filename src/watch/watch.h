// Live reload: the one watcher thread ("kiv-watch") that holds every /api/watch long poll.
//
// A request thread reads the poll's targets with watch_target_param, wraps them with its reply
// callback into a WatchRequest, sends that through the WatchSender (kept in ServerState under a
// lock) and then wakes the watcher with wake_watcher(watch_kq). From then on no request thread
// waits for the poll: the watcher answers it exactly once through `reply`, on the watcher thread.
// The callback must only hand the answer over (to the connection's own thread, which writes it);
// it must never block on the client.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/channel.h"
#include "util/result.h"
#include "watch/kernel.h"

namespace kiv::watch {

// One watched path of a poll.
struct WatchTarget {
    std::string path;     // absolute, as the page sent it
    std::string version;  // the VersionStamp the page holds, "gone", "denied", or empty
};

// The answer callback: (status, JSON body). Called exactly once.
using WatchReply = std::move_only_function<void(std::uint16_t status, std::string body)>;

struct WatchRequest {
    std::string client;                 // query value c; empty when absent
    std::optional<WatchTarget> file;    // keys p and v
    std::optional<WatchTarget> folder;  // keys d and dv
    WatchReply reply;
};

// The poll's target from a path value and a version value (each null when the key is absent).
// Nothing for an absent or empty path; "watch: not an absolute path: {}" for a relative one; the
// text of util::stat_file_or_dir for an existing path that is neither a regular file nor a folder.
// A path whose status cannot be read is accepted (not created yet, or gone).
Result<std::optional<WatchTarget>> watch_target_param(const std::string* path_value,
                                                      const std::string* version_value);

// The same over a query map (any map from std::string to std::string with find()).
template <class Map>
Result<std::optional<WatchTarget>> watch_target_param(const Map& query, std::string_view path_key,
                                                      std::string_view version_key) {
    auto p = query.find(std::string(path_key));
    auto v = query.find(std::string(version_key));
    return watch_target_param(p == query.end() ? nullptr : &p->second,
                              v == query.end() ? nullptr : &v->second);
}

// The unbounded multi-producer channel of WatchRequests. The receiving end belongs to the watcher
// thread; when it is dropped (the thread ended or never started) the channel is closed.
namespace detail {
using Channel = util::Channel<WatchRequest>;
}  // namespace detail

class WatchSender {
  public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
    // Moves `request` into the channel and returns true; when the channel is closed returns false
    // and leaves `request` untouched, so the caller can answer it (503 "live reload is off").
    // Thread-safe; never blocks beyond the channel's own short lock.
    bool send(WatchRequest& request);

  private:
    std::shared_ptr<detail::Channel> ch_;
};

class WatchReceiver {
  public:
    explicit WatchReceiver(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
    ~WatchReceiver();  // closes the channel

    // Every request waiting now, without waiting.
    std::deque<WatchRequest> take_all();
    // Waits until `deadline` for one request, then takes every further one without waiting.
    std::deque<WatchRequest> wait_until(std::chrono::steady_clock::time_point deadline);

  private:
    std::shared_ptr<detail::Channel> ch_;
};

struct WatchChannel {
    WatchSender tx;
    WatchReceiver rx;
};
WatchChannel make_watch_channel();

// The watcher's metadata function: the metadata answer (JSON) of a file, or nothing when that
// answer fails. Called on the watcher thread.
using MetaFn = std::function<std::optional<std::string>(const std::string& path)>;

// The body of the thread "kiv-watch": owns the watcher state and runs the loop for ever. With an
// invalid `kq` nothing is watched and every poll is compared with a fresh stamp once a second.
[[noreturn]] void watch_thread(WatchReceiver rx, WatchKq kq, MetaFn meta);

}  // namespace kiv::watch
