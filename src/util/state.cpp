#include "util/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "util/encode.h"
#include "util/path.h"

namespace kiv::util {
namespace {

constexpr std::size_t k_state_file_limit = 16 * 1024 * 1024;

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// One per state file path: writes of that file take turns, and the last ticket written tells
// an older write to stand down.
struct FileSlot {
    std::mutex m;
    std::uint64_t last_ticket = 0;
    bool written = false;
};

FileSlot& slot_for(const std::string& path) {
    // Leaked on purpose: detached threads may still write while the process leaves.
    static auto* registry_mutex = new std::mutex;
    static auto* registry = new std::map<std::string, std::unique_ptr<FileSlot>>;
    std::lock_guard<std::mutex> g(*registry_mutex);
    auto& slot = (*registry)[path];
    if (!slot) slot = std::make_unique<FileSlot>();
    return *slot;
}

// Writes all of `content` to a fresh descriptor; returns 0 or errno. With `sync` the bytes are
// on the disk before it returns (a file about to be renamed over another: without it a crash
// can leave the new name on an empty file).
int write_all(const std::string& path, std::string_view content, int flags, bool sync = false) {
    auto c_path = to_c_path(path);
    if (!c_path) return EINVAL;
    int fd = ::open(c_path->c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // A write that makes no progress would spin here for ever.
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return err;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

int make_dirs_impl(std::string_view dir) {
    auto c_path = to_c_path(dir);
    if (!c_path) return EINVAL;
    std::string path = *c_path;
    // Walk down from the first component, making what is missing.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            int err = errno;
            struct stat st;
            if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return err;
        }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string tmp_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    std::string base(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
    return base + ".tmp";
}

// Lines of a recent file: "\n" ends a line, one "\r" before it is dropped, no empty entry
// after a final "\n".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<std::vector<std::string>> read_recent_lines(const StateDir& dir) {
    if (!dir) return std::nullopt;
    auto text = read_state_file(*dir, "recent");
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return split_lines(*text);
}

// A folder others could plant files or links in (owned by someone else, or writable by a
// group that is not our own, or by everyone) must not hold our state: a write there could be
// redirected. An ownerless question (the folder is missing) is answered when it is made.
bool dir_is_safe(const struct stat& st) {
    if (st.st_uid != ::geteuid()) return false;
    if (st.st_mode & S_IWOTH) return false;
    return !(st.st_mode & S_IWGRP) || st.st_gid == ::getegid();
}

bool path_exists(std::string_view path) {
    auto c_path = to_c_path(path);
    struct stat st;
    return c_path && ::stat(c_path->c_str(), &st) == 0;
}

}  // namespace

namespace {

StateDir chosen_state_dir() {
    if (const char* v = env("KIV_STATE_DIR")) return std::string(v);
    if (const char* xdg = env("XDG_STATE_HOME"); xdg && xdg[0] == '/') return join(xdg, "kiv");
    if (const char* home = env("HOME")) return join(home, ".local/state/kiv");
    return std::nullopt;
}

}  // namespace

StateDir state_dir() {
    StateDir dir = chosen_state_dir();
    if (!dir || state_dir_is_safe(*dir)) return dir;
    // Said once: the folder is looked up again by every part that needs it.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        std::string line = fmt::format(
            "kiv: state folder {} is owned by another user or writable by others; settings, "
            "the recent list, saved windows and the usage log are off\n",
            lossy_utf8(*dir));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return std::nullopt;
}

bool state_dir_is_safe(std::string_view dir) {
    auto c_path = to_c_path(dir);
    if (!c_path) return false;
    struct stat st;
    if (::stat(c_path->c_str(), &st) != 0) return errno == ENOENT;
    return S_ISDIR(st.st_mode) && dir_is_safe(st);
}

bool is_balanced_json_object(std::string_view text) {
    std::string_view t = trim_white_space(text);
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
    long depth = 0;
    bool in_string = false, escaped = false;
    for (char c : t) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth < 0) return false;
        }
    }
    return depth == 0 && !in_string;
}

std::uint64_t next_state_ticket() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::expected<void, StateWriteError> replace_state_file(std::string_view dir, std::string_view name,
                                                        std::string_view content,
                                                        std::uint64_t ticket) {
    std::string target = join(dir, name);
    FileSlot& slot = slot_for(target);
    std::lock_guard<std::mutex> g(slot.m);
    if (slot.written && ticket < slot.last_ticket) return {};
    if (int err = make_state_dirs(dir)) return std::unexpected(StateWriteError{true, err});
    // Made just now by someone else (its parent is shared): not ours to write in.
    if (!state_dir_is_safe(dir)) return std::unexpected(StateWriteError{true, EACCES});
    std::string tmp = join(dir, tmp_name(name));
    auto c_target = to_c_path(target);
    if (!c_target) return std::unexpected(StateWriteError{false, EINVAL});
    // A stale .tmp (a crash mid-write) or a link planted in its place is removed, and the new
    // one is created afresh: an existing name is never opened, so no link is followed.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(StateWriteError{false, errno});
    // A failed write (a full disk) leaves no half-written .tmp behind.
    if (int err = write_all(tmp, content, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, true)) {
        if (auto c_tmp = to_c_path(tmp)) ::unlink(c_tmp->c_str());
        return std::unexpected(StateWriteError{false, err});
    }
    if (::rename(tmp.c_str(), c_target->c_str()) != 0) {
        int err = errno;
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(StateWriteError{false, errno});
        return std::unexpected(StateWriteError{false, err});
    }
    slot.written = true;
    slot.last_ticket = ticket;
    return {};
}

std::expected<void, StateWriteError> write_state_file_directly(std::string_view dir,
                                                               std::string_view name,
                                                               std::string_view content,
                                                               std::uint64_t ticket) {
    std::string target = join(dir, name);
    FileSlot& slot = slot_for(target);
    std::lock_guard<std::mutex> g(slot.m);
    if (slot.written && ticket < slot.last_ticket) return {};
    // A link in place of the file is refused rather than followed.
    if (int err = write_all(target, content, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW))
        return std::unexpected(StateWriteError{false, err});
    slot.written = true;
    slot.last_ticket = ticket;
    return {};
}

int make_state_dirs(std::string_view dir) {
    return make_dirs_impl(dir);
}

std::optional<std::string> read_state_file(std::string_view dir, std::string_view name) {
    auto c_path = to_c_path(join(dir, name));
    if (!c_path) return std::nullopt;
    int fd = ::open(c_path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    auto out = read_fd_bounded(fd, k_state_file_limit);
    ::close(fd);
    return out;
}

std::string read_settings(const StateDir& dir) {
    if (!dir) return "{}";
    auto text = read_state_file(*dir, "settings.json");
    if (!text || !is_valid_utf8(*text) || !is_balanced_json_object(*text)) return "{}";
    return std::move(*text);
}

Result<void> save_settings(const StateDir& dir, std::string_view text) {
    if (!dir) return fail(std::string(k_no_state_dir_text));
    auto done = replace_state_file(*dir, "settings.json", text, next_state_ticket());
    if (done) return {};
    if (done.error().making_dir)
        return fail(
            fmt::format("settings: {}: {}", lossy_utf8(*dir), os_error_text(done.error().err)));
    return fail(fmt::format("settings: write: {}", os_error_text(done.error().err)));
}

std::deque<std::string> read_recent_startup(const StateDir& dir) {
    std::deque<std::string> out;
    if (auto lines = read_recent_lines(dir)) {
        for (auto& line : *lines) {
            if (out.size() == k_recent_max) break;
            out.push_back(std::move(line));
        }
    }
    return out;
}

void touch_recent(RecentList& recent, const StateDir& dir, std::string_view path, bool peek) {
    if (auto c_path = to_c_path(path)) {
        struct stat st;
        if (::stat(c_path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    }
    if (peek) return;
    // The file holds one path a line: a path with a line break would come back as two.
    if (path.find_first_of("\r\n") != std::string_view::npos) return;
    std::string text = lossy_utf8(path);
    std::string content;
    std::uint64_t ticket;
    {
        auto guard = recent.lock.lock();
        if (guard.poisoned()) return;
        auto& list = recent.entries;
        if (!list.empty() && list.front() == text) return;
        std::erase(list, text);
        list.push_front(std::move(text));
        while (list.size() > k_recent_max) list.pop_back();
        for (const auto& entry : list) {
            content += entry;
            content += '\n';
        }
        // Taken under the list lock, so ticket order is the order of the lists.
        ticket = next_state_ticket();
    }
    if (dir) (void)replace_state_file(*dir, "recent", content, ticket);
}

void clear_recent(RecentList& recent, const StateDir& dir) {
    std::uint64_t ticket;
    {
        auto guard = recent.lock.lock();
        if (!guard.poisoned()) recent.entries.clear();
        ticket = next_state_ticket();
    }
    if (dir) (void)write_state_file_directly(*dir, "recent", "", ticket);
}

std::vector<std::string> recent_entries(RecentList& recent) {
    auto guard = recent.lock.lock();
    if (guard.poisoned()) return {};
    return {recent.entries.begin(), recent.entries.end()};
}

std::vector<std::string> load_recent(const StateDir& dir) {
    std::vector<std::string> out;
    if (auto lines = read_recent_lines(dir)) {
        for (auto& line : *lines)
            if (!line.empty() && path_exists(line)) out.push_back(std::move(line));
    }
    return out;
}

}  // namespace kiv::util
