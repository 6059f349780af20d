#include "watch/kernel.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/path.h"

namespace kiv::watch {

namespace {

// What a vnode watch reports of a file: writes, attribute changes, and the inode itself being
// deleted or moved. IN_IGNORED always comes on top.
constexpr std::uint32_t k_file_mask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// A folder is "written" when an entry is created, removed or renamed in it. Without IN_MODIFY:
// on a folder it reports every write to any file inside (kqueue reports none), and a busy log
// beside a watched file would wake the watcher for each of them. Attribute changes of the files
// inside still arrive (with a name) and are filtered out.
constexpr std::uint32_t k_dir_mask =
    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t k_entry_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

WatchKq make_watch_kq() {
    WatchKq kq;
    kq.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    kq.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!kq.valid()) {
        if (kq.inotify_fd >= 0) close(kq.inotify_fd);
        if (kq.wake_fd >= 0) close(kq.wake_fd);
        return WatchKq{};
    }
    return kq;
}

void wake_watcher(const WatchKq& kq) {
    if (kq.wake_fd < 0) return;
    std::uint64_t one = 1;
    // EAGAIN means the counter is full: the watcher is already due to wake.
    [[maybe_unused]] ssize_t n = write(kq.wake_fd, &one, sizeof one);
}

bool KernelWatches::PathLess::operator()(const std::string& a, const std::string& b) const {
    return util::compare_paths(a, b) < 0;
}

KernelWatches::~KernelWatches() {
    if (kq_.inotify_fd < 0) return;
    for (auto& [wd, inode] : by_wd_) inotify_rm_watch(kq_.inotify_fd, wd);
}

bool KernelWatches::watch(const std::string& path) {
    if (!kq_.valid()) return false;
    if (by_path_.contains(path)) return true;
    auto c_path = util::to_c_path(path);
    if (!c_path) return false;
    struct stat st {};
    if (stat(c_path->c_str(), &st) != 0) return false;
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) return false;
    int wd =
        inotify_add_watch(kq_.inotify_fd, c_path->c_str(), (is_dir ? k_dir_mask : k_file_mask));
    if (wd < 0) return false;
    // inotify gives every path of one inode the same descriptor; the inode's watch lives while
    // any of its paths is watched. The inode of the watch is what the kernel found now, which may
    // differ from the stat above when the path was replaced in between; the next settle check
    // compares again and re-arms.
    auto& inode = by_wd_[wd];
    if (inode.paths.empty()) {
        inode.dev = static_cast<std::uint64_t>(st.st_dev);
        inode.ino = static_cast<std::uint64_t>(st.st_ino);
        inode.is_dir = is_dir;
    }
    inode.paths.push_back(path);
    by_path_.emplace(path, PathWatch{wd, static_cast<std::uint64_t>(st.st_ino)});
    return true;
}

void KernelWatches::unwatch(const std::string& path) {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return;
    int wd = it->second.wd;
    by_path_.erase(it);
    auto in = by_wd_.find(wd);
    if (in == by_wd_.end()) return;
    auto& paths = in->second.paths;
    PathLess less;
    std::erase_if(paths, [&](const std::string& p) { return !less(p, path) && !less(path, p); });
    if (paths.empty()) {
        inotify_rm_watch(kq_.inotify_fd, wd);
        by_wd_.erase(in);
    }
}

bool KernelWatches::is_watched(const std::string& path) const {
    return by_path_.contains(path);
}

std::optional<std::uint64_t> KernelWatches::watched_inode(const std::string& path) const {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    return it->second.ino;
}

std::vector<std::string> KernelWatches::paths() const {
    std::vector<std::string> out;
    out.reserve(by_path_.size());
    for (auto& [p, w] : by_path_) out.push_back(p);
    return out;
}

void KernelWatches::forget_wd(int wd) {
    auto in = by_wd_.find(wd);
    if (in == by_wd_.end()) return;
    for (auto& p : in->second.paths) by_path_.erase(p);
    by_wd_.erase(in);
}

std::vector<std::string> KernelWatches::wait(std::chrono::nanoseconds timeout) {
    std::vector<std::string> changed;
    if (!kq_.valid()) return changed;
    if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
    struct pollfd fds[2] = {{kq_.inotify_fd, POLLIN, 0}, {kq_.wake_fd, POLLIN, 0}};
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>((timeout - secs).count());
    int n = ppoll(fds, 2, &ts, nullptr);
    if (n <= 0) return changed;  // timeout, EINTR or a failure: a pass without events
    if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t r = read(kq_.wake_fd, &count, sizeof count);
    }
    if (!(fds[0].revents & POLLIN)) return changed;

    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        ssize_t len = read(kq_.inotify_fd, buf, sizeof buf);
        if (len <= 0) break;  // EAGAIN: drained
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: everything counts as changed; the stamps decide.
                for (auto& [p, w] : by_path_) changed.push_back(p);
                continue;
            }
            auto in = by_wd_.find(ev->wd);
            if (in == by_wd_.end()) continue;
            bool about_entry = ev->len > 0 && ev->name[0] != '\0';
            bool counts = about_entry ? (ev->mask & k_entry_events) != 0
                                      : (ev->mask & (k_file_mask | IN_IGNORED)) != 0;
            if (counts)
                changed.insert(changed.end(), in->second.paths.begin(), in->second.paths.end());
            // The kernel dropped this watch (the inode is gone or its file system unmounted):
            // forget it, so the settle check sees the path as unwatched and arms it again when
            // the path exists again.
            if (ev->mask & IN_IGNORED) forget_wd(ev->wd);
        }
    }
    return changed;
}

}  // namespace kiv::watch
