#include "util/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "util/encode.h"
#include "util/file.h"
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

// Writes all of `content` to `fd` and closes it; returns 0 or errno. With `sync` the bytes are
// on the disk before it returns (a file about to be renamed over another: without it a crash
// can leave the new name on an empty file).
int write_all_and_close(int fd, std::string_view content, bool sync) {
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
        // Closed to others, as the desktop's state folders are: the files viewed and the usage
        // log are the user's alone, whatever the umask lets through.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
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
    // A line is a path's bytes, UTF-8 or not (a file written before names were kept as bytes
    // holds only UTF-8, and reads the same).
    auto text = read_state_file(*dir, "recent");
    if (!text) return std::nullopt;
    return split_lines(*text);
}

// Why a folder with this status (taken without following a link) may not hold our state, or
// nothing when it may. A folder others could plant files or links in (owned by someone else, or
// writable by a group that is not our own, or by everyone) could have our writes redirected.
std::optional<std::string_view> folder_problem(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (st.st_uid != ::geteuid()) return "owned by another user";
    if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid()))
        return "writable by others";
    return std::nullopt;
}

StateWriteError folder_error(int err, std::string_view refusal = {}) {
    return StateWriteError{true, err, refusal};
}

// Opens `name` (relative to `at`) as a folder without following a link in its last component
// and checks the folder on the descriptor itself, so nothing can be swapped in after the check.
std::expected<FileFd, StateWriteError> open_checked_folder(int at, const char* name) {
    int fd;
    do {
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            if (auto why = folder_problem(st)) return std::unexpected(folder_error(err, *why));
        return std::unexpected(folder_error(err));
    }
    FileFd folder(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(folder_error(errno));
    if (auto why = folder_problem(st)) return std::unexpected(folder_error(EACCES, *why));
    return folder;
}

// The state folders opened so far, by the path they were asked for.
struct FolderCache {
    std::mutex m;
    std::map<std::string, std::shared_ptr<const FileFd>> open;
};

FolderCache& folder_cache() {
    // Leaked on purpose, as the file slots.
    static auto* cache = new FolderCache;
    return *cache;
}

// Where the state folder's path leads when it is a link (a dotfile manager keeps the folder
// elsewhere and links it in): the folder it names, as a path without links, resolved when the
// folder is looked up and then held open, so that a link changed later is not followed. Any
// other path is itself. Nothing when the link leads nowhere.
std::optional<std::string> follow_state_link(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

constexpr std::string_view k_broken_link_text = "a symbolic link to no folder";

// The status of the folder held open for `path`, while it still has a name somewhere.
std::optional<struct stat> held_folder_status(const std::string& path) {
    auto& cache = folder_cache();
    std::lock_guard<std::mutex> g(cache.m);
    auto it = cache.open.find(path);
    struct stat st;
    if (it == cache.open.end() || !it->second || ::fstat(it->second->get(), &st) != 0 ||
        st.st_nlink == 0)
        return std::nullopt;
    return st;
}

bool path_exists(std::string_view path) {
    auto c_path = to_c_path(path);
    struct stat st;
    return c_path && ::stat(c_path->c_str(), &st) == 0;
}

}  // namespace

StateDir chosen_state_dir() {
    if (const char* v = env("KIV_STATE_DIR")) return std::string(v);
    if (const char* xdg = env("XDG_STATE_HOME"); xdg && xdg[0] == '/') return join(xdg, "kiv");
    if (const char* home = env("HOME")) return join(home, ".local/state/kiv");
    return std::nullopt;
}

StateDir state_dir() {
    StateDir dir = chosen_state_dir();
    auto why = dir ? state_dir_problem(*dir) : std::nullopt;
    if (!why) return dir;
    // Said once: the folder is looked up again by every part that needs it.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        std::string line = fmt::format(
            "kiv: state folder {}: {}; settings, the recent list, saved windows and the usage "
            "log are off\n",
            lossy_utf8(*dir), *why);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return std::nullopt;
}

std::optional<std::string_view> state_dir_problem(std::string_view dir) {
    auto c_path = to_c_path(dir);
    if (!c_path) return "not a folder";
    // Once open, the held folder is where the state goes, whatever the name now stands for (the
    // folder renamed and another put in its place): it is the one to judge.
    if (auto held = held_folder_status(*c_path)) return folder_problem(*held);
    auto target = follow_state_link(*c_path);
    if (!target) return k_broken_link_text;
    struct stat st;
    if (::lstat(target->c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return "not a folder";
    }
    return folder_problem(st);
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

// A name no other write uses, in this process or another one sharing the folder: two viewers
// saving at once must never rename each other's half-written file into place.
std::string state_temp_name(std::string_view name) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        random = static_cast<std::uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15u;
    }
    std::size_t dot = name.rfind('.');
    std::string_view base = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    return fmt::format("{}.{}.{}.{:016x}.tmp", base, ::getpid(),
                       counter.fetch_add(1, std::memory_order_relaxed), random);
}

namespace {

// The writer's process id in a name made by state_temp_name, or 0 for any other name.
pid_t temp_name_writer(std::string_view name) {
    if (!name.ends_with(".tmp")) return 0;
    name.remove_suffix(4);
    // base . pid . counter . 16 hex digits
    std::size_t hex = name.rfind('.');
    if (hex == std::string_view::npos || name.size() - hex - 1 != 16) return 0;
    std::size_t count = name.rfind('.', hex - 1);
    if (count == std::string_view::npos || count == 0) return 0;
    std::size_t pid_at = name.rfind('.', count - 1);
    if (pid_at == std::string_view::npos) return 0;
    std::string_view digits = name.substr(pid_at + 1, count - pid_at - 1);
    if (digits.empty() || digits.size() > 9) return 0;
    pid_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// How old a temporary file of a writer not running here must be before it is taken for a
// leftover. A process id names a process of this PID namespace only: a viewer in a container or
// on another machine sharing the folder may be writing it right now.
constexpr time_t k_leftover_age_seconds = 60 * 60;

// Temporary files of writers that died mid-write (a crash, a power cut) would pile up under their
// unique names: those whose process is not running here and that were last written an hour ago
// or more are removed when a process first opens the folder. A live writer's file is left alone;
// a reused process id only keeps a leftover a while longer.
void remove_dead_writers_files(int at) {
    int fd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        pid_t pid = temp_name_writer(e->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (::time(nullptr) - st.st_mtime < k_leftover_age_seconds) continue;
        ::unlinkat(at, e->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace

std::uint64_t next_state_ticket() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::expected<std::shared_ptr<const FileFd>, StateWriteError> open_state_folder(
    std::string_view dir, bool create) {
    auto c_path = to_c_path(dir);
    if (!c_path) return std::unexpected(folder_error(EINVAL));
    auto& cache = folder_cache();
    std::lock_guard<std::mutex> g(cache.m);
    auto& held = cache.open[*c_path];
    struct stat st;
    // Still the folder that was opened, wherever its name now points; one deleted since (no
    // link left) is looked up afresh.
    if (held && ::fstat(held->get(), &st) == 0 && st.st_nlink > 0) {
        if (auto why = folder_problem(st)) return std::unexpected(folder_error(EACCES, *why));
        return held;
    }
    held.reset();
    auto target = follow_state_link(*c_path);
    if (!target) return std::unexpected(folder_error(ENOENT, k_broken_link_text));
    // The folder a link names is opened without following links: one put in its place between
    // the lookup and the open is refused.
    auto opened = open_checked_folder(AT_FDCWD, target->c_str());
    if (!opened && opened.error().err == ENOENT && create) {
        if (int err = make_dirs_impl(*target)) return std::unexpected(folder_error(err));
        opened = open_checked_folder(AT_FDCWD, target->c_str());
    }
    if (!opened) return std::unexpected(opened.error());
    held = std::make_shared<const FileFd>(std::move(*opened));
    remove_dead_writers_files(held->get());
    return held;
}

std::expected<FileFd, StateWriteError> open_state_subfolder(int at, std::string_view name,
                                                            bool create) {
    auto c_name = to_c_path(name);
    if (!c_name) return std::unexpected(folder_error(EINVAL));
    if (create && ::mkdirat(at, c_name->c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(folder_error(errno));
    auto folder = open_checked_folder(at, c_name->c_str());
    // Older builds made it open to others under the usual umask, and the logs already in it
    // name the files viewed. (A failure leaves it as it is: it was usable before.)
    struct stat st;
    if (folder && ::fstat(folder->get(), &st) == 0 && (st.st_mode & 077) != 0)
        (void)::fchmod(folder->get(), st.st_mode & 0700);
    return folder;
}

std::expected<void, StateWriteError> replace_state_file(std::string_view dir, std::string_view name,
                                                        std::string_view content,
                                                        std::uint64_t ticket, bool make_folder) {
    std::string target = join(dir, name);
    FileSlot& slot = slot_for(target);
    std::lock_guard<std::mutex> g(slot.m);
    if (slot.written && ticket < slot.last_ticket) return {};
    auto folder = open_state_folder(dir, make_folder);
    if (!folder) return std::unexpected(folder.error());
    const int at = (*folder)->get();
    auto c_name = to_c_path(name);
    if (!c_name) return std::unexpected(StateWriteError{false, EINVAL});
    // The new content goes to a file of its own, created afresh (an existing name, a planted
    // link included, is never opened), and is renamed over the old one: the old file's bytes,
    // and those of any other name it is linked to, are never touched.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        tmp = state_temp_name(*c_name);
        fd = ::openat(at, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      k_state_file_mode);
        if (fd < 0 && errno != EEXIST && errno != EINTR) break;
    }
    if (fd < 0) return std::unexpected(StateWriteError{false, errno});
    // The folder may be open to others (made by the user, a dotfile manager or an older build)
    // and the umask may let more through, or less: the file names what was viewed, so it is the
    // user's alone, and stays writable by its writer.
    if (::fchmod(fd, k_state_file_mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlinkat(at, tmp.c_str(), 0);
        return std::unexpected(StateWriteError{false, err});
    }
    // A failed write (a full disk) leaves no half-written file behind.
    if (int err = write_all_and_close(fd, content, true)) {
        ::unlinkat(at, tmp.c_str(), 0);
        return std::unexpected(StateWriteError{false, err});
    }
    if (::renameat(at, tmp.c_str(), at, c_name->c_str()) != 0) {
        int err = errno;
        ::unlinkat(at, tmp.c_str(), 0);
        return std::unexpected(StateWriteError{false, err});
    }
    slot.written = true;
    slot.last_ticket = ticket;
    return {};
}

int make_state_dirs(std::string_view dir) {
    return make_dirs_impl(dir);
}

std::optional<std::string> read_state_file(std::string_view dir, std::string_view name) {
    auto folder = open_state_folder(dir, false);
    if (!folder) return std::nullopt;
    // No link is followed, a pipe never blocks the reader, and a file that also has another
    // name is not one we wrote. One with no name left was ours when it was opened, and a writer
    // has replaced it since: it is read as it was, not taken for missing.
    auto file = open_regular_at((*folder)->get(), name, true);
    if (!file || file->status().st_nlink > 1) return std::nullopt;
    return read_fd_bounded(file->get(), k_state_file_limit);
}

std::string read_settings(const StateDir& dir) {
    if (!dir) return "{}";
    auto text = read_state_file(*dir, "settings.json");
    if (!text || !is_valid_utf8(*text) || !is_balanced_json_object(*text)) return "{}";
    return std::move(*text);
}

Result<void> save_settings(const StateDir& dir, std::string_view text) {
    if (!dir) {
        // Refused at start-up: say why rather than blame HOME.
        StateDir chosen = chosen_state_dir();
        if (auto why = chosen ? state_dir_problem(*chosen) : std::nullopt)
            return fail(fmt::format("settings: {}: {}", lossy_utf8(*chosen), *why));
        return fail(std::string(k_no_state_dir_text));
    }
    auto done = replace_state_file(*dir, "settings.json", text, next_state_ticket());
    if (done) return {};
    if (done.error().making_dir)
        return fail(fmt::format("settings: {}: {}", lossy_utf8(*dir),
                                done.error().refusal.empty() ? os_error_text(done.error().err)
                                                             : std::string(done.error().refusal)));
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
    // The bytes themselves: made valid text, the entry would name no file, or another one.
    std::string text(path);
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
    // Replaced like every other write, never truncated in place: "recent" may have been
    // planted as a second name of another file. The folder is not made for an empty list.
    if (dir) (void)replace_state_file(*dir, "recent", "", ticket, false);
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
