#include "instance/single_instance.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "util/encode.h"
#include "util/path.h"
#include "util/state.h"
#include "util/temp_folder.h"
#include "util/thread.h"

namespace kiv::instance {

namespace {

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes on every path out of a function.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

Result<void> set_timeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
        return fail(util::os_error_text(errno));
    return {};
}

// The address for `path`, or the reason it cannot be one.
Result<sockaddr_un> unix_address(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return fail("paths must not contain interior null bytes");
    // An empty path would name a Linux abstract socket, which has no file mode to guard it.
    if (path.empty()) return fail(util::os_error_text(ENOENT));
    sockaddr_un addr{};
    if (path.size() > k_sun_path_max) return fail("path must be shorter than SUN_LEN");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

Result<int> connect_unix(std::string_view path) {
    auto addr = unix_address(path);
    if (!addr) return fail(addr.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return fail(util::os_error_text(errno));
    int rc;
    do {
        rc = ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(util::os_error_text(errno));
    return fd.release();
}

// Writes all of `data`; MSG_NOSIGNAL so that a peer that went away gives EPIPE, not SIGPIPE.
Result<void> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(util::os_error_text(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The user id of the process at the other end of a connected unix socket.
std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

// A connection to the listener at `path`, refused when another user owns that listener: it
// would learn our paths, or answer for a viewer that is not ours.
Result<int> connect_own_listener(std::string_view path) {
    auto fd = connect_unix(path);
    if (!fd) return fd;
    auto uid = peer_uid(*fd);
    if (!uid || *uid != ::getuid()) {
        ::close(*fd);
        return fail(uid ? fmt::format("listener belongs to another user (uid {})", *uid)
                        : "cannot tell who owns the listener");
    }
    return fd;
}

}  // namespace

Result<std::string> stream_folder() {
    std::string cache = env_text("XDG_CACHE_HOME");
    if (!cache.starts_with('/')) {
        std::string home = env_text("HOME");
        cache = home.starts_with('/') ? home + "/.cache" : std::string();
    }
    std::string dir;
    if (cache.empty()) {
        auto tmp = util::temp_folder();
        if (!tmp) return fail(tmp.error());
        dir = *tmp + "/kiv-stdin";
    } else {
        // The parents are made closed to others too: a shared cache folder would show our names.
        std::string kiv = cache + "/kiv";
        for (std::size_t slash = 1; slash != std::string::npos;) {
            slash = kiv.find('/', slash + 1);
            std::string part = kiv.substr(0, slash);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return fail(
                    fmt::format("temporary folder {}: {}", part, util::os_error_text(errno)));
        }
        dir = kiv + "/stdin";
    }
    auto made = util::private_folder(dir);
    if (!made) return made;
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real) return fail(fmt::format("temporary folder {}: {}", dir, util::os_error_text(errno)));
    std::string out(real);
    std::free(real);
    return out;
}

bool in_folder(std::string_view path, std::string_view folder) {
    if (folder.empty() || path.size() <= folder.size() + 1 || !path.starts_with(folder) ||
        path[folder.size()] != '/')
        return false;
    return path.find('/', folder.size() + 1) == std::string_view::npos;
}

bool stream_in_use(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

StreamHolds::~StreamHolds() {
    for (auto& [path, fd] : fds_) ::close(fd);
}

void StreamHolds::hold(const std::string& folder, const std::string& path) {
    if (!in_folder(path, folder) || fds_.contains(path)) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    // Shared: the writer's lock and other viewers' holds are shared too, and a clean-up's
    // exclusive try fails while any of them stands.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fds_.emplace(path, fd);
}

std::vector<std::string> saved_window_tabs(const std::optional<std::string>& state_dir) {
    std::vector<std::string> out;
    if (!state_dir) return out;
    auto text = util::read_state_file(*state_dir, "windows");
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.starts_with("tab ")) out.push_back(util::decode_query_value(line.substr(4)));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

void remove_old_streams(const std::string& folder, std::time_t now,
                        const std::vector<std::string>& keep) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> old;
    while (dirent* e = ::readdir(dir)) {
        std::string path = folder + "/" + e->d_name;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (st.st_mtime >= now || now - st.st_mtime <= k_stream_max_age_s) continue;
        if (std::find(keep.begin(), keep.end(), path) != keep.end()) continue;
        if (!stream_in_use(path)) old.push_back(std::move(path));
    }
    ::closedir(dir);
    for (const auto& p : old) (void)::unlink(p.c_str());
}

Result<std::string> socket_path() {
    if (const char* whole = std::getenv("KIV_SOCKET")) return std::string(whole);
    std::string name = fmt::format("kiv-{}.sock", ::getuid());
    std::string runtime = env_text("XDG_RUNTIME_DIR");
    // An empty value counts as unset: it would put the socket at the root folder.
    if (!runtime.empty() && util::is_valid_utf8(runtime)) return runtime + "/" + name;
    std::string run_user = fmt::format("/run/user/{}", ::getuid());
    if (is_folder(run_user)) return run_user + "/" + name;
    auto tmp = util::temp_folder();
    if (!tmp) return fail(tmp.error());
    return *tmp + "/" + name;
}

namespace {

// One message on its own connection, answered "ok\n".
Result<void> send_message(std::string_view socket, std::string_view message,
                          std::chrono::milliseconds timeout) {
    auto connected = connect_own_listener(socket);
    if (!connected) return fail(fmt::format("connect {}: {}", socket, connected.error()));
    Fd fd(*connected);

    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO})
        if (auto r = set_timeout(fd.fd, option, timeout); !r)
            return fail("socket timeout: " + r.error());

    if (auto r = send_all(fd.fd, message); !r) return fail("send path: " + r.error());
    if (::shutdown(fd.fd, SHUT_WR) != 0) return fail("send path: " + util::os_error_text(errno));

    // Keep at most 16 bytes, but read to the end: a longer answer must not look like "ok\n".
    std::string reply;
    bool too_long = false;
    char buf[256];
    for (;;) {
        ssize_t n = ::recv(fd.fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read reply: " + util::os_error_text(errno));
        }
        if (n == 0) break;
        std::size_t room = reply.size() < 16 ? 16 - reply.size() : 0;
        reply.append(buf, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) too_long = true;
    }
    if (too_long || reply != "ok\n") return fail("running instance did not acknowledge");
    return {};
}

bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::optional<Handoff> parse_launch_request(std::string_view message) {
    Handoff h;
    bool have_path = false;
    while (!message.empty()) {
        auto end = message.find('\0');
        std::string_view item = message.substr(0, end);
        message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
        if (item.starts_with('/')) {
            if (!have_path)
                h.path.assign(item);
            else
                h.more_paths.emplace_back(item);
            have_path = true;
        } else if (item == "new") {
            h.new_window = true;
        } else if (item == "reopen") {
            h.reopen = true;
        } else if (item.starts_with("startup=")) {
            item.remove_prefix(8);
            // It goes to the toolkit and the window manager: nothing but a short plain token.
            if (item.size() <= k_startup_id_max && printable_ascii(item)) h.startup_id = item;
        }
    }
    if (!have_path) return std::nullopt;
    // A reopen names only the folder for a window when none is shown.
    if (h.reopen) h.more_paths.clear();
    return h;
}

}  // namespace

Result<void> send_open_request(std::string_view socket, std::string_view path, bool new_window,
                               std::chrono::milliseconds timeout) {
    std::string message;
    message.reserve(path.size() + 1);
    if (new_window) message.push_back('\x01');
    message.append(path);
    return send_message(socket, message, timeout);
}

std::string startup_id_from_env() {
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

std::vector<std::string> launch_messages(const LaunchRequest& request) {
    std::vector<std::string> out;
    std::string head(1, k_launch_request_byte);
    if (request.new_window) head += std::string_view("new\0", 4);
    if (request.reopen) head += std::string_view("reopen\0", 7);
    if (!request.startup_id.empty() && request.startup_id.size() <= k_startup_id_max &&
        printable_ascii(request.startup_id))
        head += "startup=" + request.startup_id + std::string(1, '\0');
    std::string message = head;
    bool has_path = false;
    for (const auto& p : request.paths) {
        if (has_path && message.size() + p.size() + 1 > k_max_request_bytes) {
            out.push_back(std::move(message));
            message.assign(1, k_launch_request_byte);
        }
        message += p;
        message.push_back('\0');
        has_path = true;
    }
    out.push_back(std::move(message));
    return out;
}

Result<void> send_launch_request(std::string_view socket, const LaunchRequest& request,
                                 std::chrono::milliseconds timeout) {
    for (const auto& m : launch_messages(request))
        if (auto r = send_message(socket, m, timeout); !r) return r;
    return {};
}

std::optional<Handoff> parse_open_request(std::string_view message) {
    if (!message.empty() && message.front() == k_launch_request_byte)
        return parse_launch_request(message.substr(1));
    Handoff h;
    if (!message.empty() && message.front() == '\x01') {
        h.new_window = true;
        message.remove_prefix(1);
    }
    if (message.empty() || message.front() != '/') return std::nullopt;
    h.path.assign(message);
    return h;
}

Result<int> bind_single_instance(const std::string& path) {
    if (auto probe = connect_unix(path)) {
        auto uid = peer_uid(*probe);
        ::close(*probe);
        // Another user's listener is not ours to take over (nor to remove).
        if (!uid || *uid != ::getuid())
            return fail(fmt::format("connect {}: listener belongs to another user (uid {})", path,
                                    uid ? std::to_string(*uid) : std::string("?")));
        return fail(fmt::format("another KIV already listens on {}", path));
    }
    auto bind_error = [&](std::string detail) {
        return fail(fmt::format("bind {}: {}", path, detail));
    };
    auto addr = unix_address(path);
    if (!addr) return bind_error(addr.error());
    (void)::unlink(path.c_str());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return bind_error(util::os_error_text(errno));
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return bind_error(util::os_error_text(errno));
    if (::listen(fd.fd, SOMAXCONN) != 0) return bind_error(util::os_error_text(errno));
    int rc;
    do {
        rc = ::chmod(path.c_str(), 0600);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(fmt::format("chmod {}: {}", path, util::os_error_text(errno)));
    return fd.release();
}

void serve_open_connection(int conn, const PostHandoff& post, std::chrono::milliseconds timeout) {
    Fd fd(conn);
    // Only this user's own processes may hand us paths.
    if (auto uid = peer_uid(fd.fd); !uid || *uid != ::getuid()) return;
    if (!set_timeout(fd.fd, SO_RCVTIMEO, timeout)) return;
    std::string message;
    char buf[16384];
    for (;;) {
        // One byte past the limit tells a request that does not end from one that fills it.
        std::size_t want = std::min(sizeof buf, k_max_request_bytes + 1 - message.size());
        ssize_t n = ::recv(fd.fd, buf, want, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a time-out too: no answer
        }
        if (n == 0) break;
        message.append(buf, static_cast<std::size_t>(n));
        // Longer than any path: cutting it would open some other file, so it is refused.
        if (message.size() > k_max_request_bytes) return;
    }
    auto request = parse_open_request(message);
    if (!request) return;
    post(std::move(*request));
    (void)send_all(fd.fd, "ok\n");
}

void listen_single_instance(int listen_fd, PostHandoff post) {
    for (;;) {
        int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // Out of descriptors (EMFILE) fails again at once: pause instead of spinning.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        serve_open_connection(conn, post);
    }
}

namespace {

// The lock that makes this process the instance; held until the process ends or the socket is
// removed.
std::mutex g_claim_lock;
int g_claim_fd = -1;

}  // namespace

std::string lock_path(std::string_view socket) {
    return std::string(socket) + ".lock";
}

Result<bool> lock_instance(const std::string& socket) {
    std::string path = lock_path(socket);
    auto c = util::to_c_path(path);
    if (!c) return fail(fmt::format("lock {}: {}", util::lossy_utf8(path), c.error()));
    std::lock_guard guard(g_claim_lock);
    if (g_claim_fd >= 0) return false;  // this process owns it already (a second start in tests)
    Fd fd(::open(c->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.fd < 0) return fail(fmt::format("lock {}: {}", path, util::os_error_text(errno)));
    int rc;
    do {
        rc = ::flock(fd.fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return false;
        return fail(fmt::format("lock {}: {}", path, util::os_error_text(errno)));
    }
    g_claim_fd = fd.release();
    return true;
}

void HandoffInbox::post(Handoff h) {
    std::lock_guard guard(lock_);
    if (loop_)
        loop_(std::move(h));
    else
        waiting_.push_back(std::move(h));
}

void HandoffInbox::attach(PostHandoff loop) {
    std::lock_guard guard(lock_);
    for (auto& h : waiting_) loop(std::move(h));
    waiting_.clear();
    loop_ = std::move(loop);
}

Result<std::optional<std::string>> claim_single_instance(PostHandoff post) {
    auto run = [&]() -> Result<std::optional<std::string>> {
        auto path = socket_path();
        if (!path) return fail(path.error());
        auto locked = lock_instance(*path);
        if (!locked) return fail(locked.error());
        if (!*locked) return std::optional<std::string>();
        // Holding the lock, no other viewer can be between its probe and its bind: a file left
        // at the path is stale.
        auto fd = bind_single_instance(*path);
        if (!fd) return fail(fd.error());
        auto started = util::spawn_thread("", [fd = *fd, post = std::move(post)]() mutable {
            listen_single_instance(fd, std::move(post));
        });
        if (!started) {
            ::close(*fd);
            return fail(started.error());
        }
        return std::optional<std::string>(*path);
    };
    auto result = run();
    if (!result) {
        std::string line = "kiv: single instance disabled: " + result.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return result;
}

Result<std::string> start_single_instance(PostHandoff post) {
    auto claimed = claim_single_instance(std::move(post));
    if (!claimed) return fail(claimed.error());
    if (*claimed) return **claimed;
    auto path = socket_path();
    std::string error =
        fmt::format("another KIV already listens on {}", path ? *path : std::string("?"));
    std::string line = "kiv: single instance disabled: " + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return fail(error);
}

void remove_socket_file(const std::string& path) {
    (void)::unlink(path.c_str());
    // The lock file stays: removing it would let a third process lock a new file while a second
    // one still holds the old.
    std::lock_guard guard(g_claim_lock);
    if (g_claim_fd >= 0) ::close(std::exchange(g_claim_fd, -1));
}

}  // namespace kiv::instance
