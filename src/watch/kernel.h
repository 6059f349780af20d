// The kernel side of the watcher on Linux: one inotify instance for the watched files and folders
// and one eventfd by which request threads wake the watcher, both waited on with ppoll.
//
// WatchKq is the handle that the run step makes once and that ServerState keeps as `watch_kq`;
// its descriptors are never closed. KernelWatches (the watcher thread's own) keeps one inotify
// watch per inode, shared by reference count between the paths that name it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::watch {

struct WatchKq {
    int inotify_fd = -1;
    int wake_fd = -1;  // eventfd
    // False when inotify (or the eventfd) could not be had: the watcher then works from its
    // channel alone.
    bool valid() const { return inotify_fd >= 0 && wake_fd >= 0; }
};

// Makes the inotify instance and the eventfd (non-blocking, close-on-exec). When either fails
// both are closed and the handle is invalid; nothing is reported.
WatchKq make_watch_kq();

// Wakes the watcher (request threads, after sending a poll). Any number of wakes between two
// waits wake it once. Errors are ignored; a no-op on an invalid handle.
void wake_watcher(const WatchKq& kq);

// The watches of one watcher thread. Not thread-safe: the watcher thread alone uses it.
class KernelWatches {
  public:
    explicit KernelWatches(WatchKq kq) : kq_(kq) {}
    KernelWatches(const KernelWatches&) = delete;
    KernelWatches& operator=(const KernelWatches&) = delete;
    ~KernelWatches();  // removes its watches (tests); the watcher thread never ends

    // Watches `path` (symbolic links followed) when it is a regular file or a folder. False when
    // it is not watched (no inotify, missing, another type, NUL byte, or the kernel refused);
    // true also when it already was.
    bool watch(const std::string& path);
    // Drops the path's watch; the inode's kernel watch goes when no other path shares it.
    void unwatch(const std::string& path);
    bool is_watched(const std::string& path) const;
    // The inode the path had when its watch was made.
    std::optional<std::uint64_t> watched_inode(const std::string& path) const;
    // Every watched path.
    std::vector<std::string> paths() const;
    std::size_t watch_count() const { return by_path_.size(); }
    std::size_t kernel_watch_count() const { return by_wd_.size(); }

    // Waits up to `timeout` for a kernel event or a wake-up, then drains both. Returns the paths
    // whose files or folders changed, in event order (a path may repeat): a write, attribute
    // change, deletion or move of the watched inode itself, and for a folder an entry created,
    // removed or renamed in it (what a vnode watch of the folder reports). Writes to files inside
    // a watched folder do not count. A failed wait counts as no events.
    std::vector<std::string> wait(std::chrono::nanoseconds timeout);

  private:
    struct Inode {
        std::uint64_t dev = 0, ino = 0;
        bool is_dir = false;
        std::vector<std::string> paths;  // the paths sharing this watch
    };
    struct PathWatch {
        int wd = -1;
        std::uint64_t ino = 0;
    };
    struct PathLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    // Forgets a kernel watch that the kernel dropped (IN_IGNORED) together with its paths.
    void forget_wd(int wd);

    WatchKq kq_;
    std::map<std::string, PathWatch, PathLess> by_path_;
    std::map<int, Inode> by_wd_;
};

}  // namespace kiv::watch
