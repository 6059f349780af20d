#include "legacy/refine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "legacy/legacy.h"
#include "util/encode.h"
#include "util/path.h"
#include "util/state.h"

extern char** environ;

namespace kiv::legacy {
namespace {

// Where distributions and LibreOffice's own packages put the program.
constexpr std::string_view k_locations[] = {
    "/usr/bin/soffice",
    "/usr/local/bin/soffice",
    "/usr/lib/libreoffice/program/soffice",
    "/opt/libreoffice/program/soffice",
};
// Messages of the converter kept for an error text; the rest is read and dropped.
constexpr std::size_t k_message_keep = 64 << 10;
constexpr int k_tick_ms = 100;

// One profile, so one conversion at a time in this process.
std::mutex g_run_lock;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string absolute(std::string path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

// The per-user temporary folder: $TMPDIR, else $XDG_RUNTIME_DIR, else /tmp/kiv-<uid> made 0700
// and checked to be ours.
Result<std::string> temp_root() {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        std::string v = env_text(name);
        if (!v.empty() && v.find('\0') == std::string::npos) return absolute(v);
    }
    std::string dir = fmt::format("/tmp/kiv-{}", ::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("doc: temporary folder: {}", util::os_error_text(errno)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return fail(fmt::format("doc: temporary folder: {} is not a private folder", dir));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(fmt::format("doc: temporary folder: {}", util::os_error_text(errno)));
    return dir;
}

// Bytes of the regular files directly inside `dir` (links not followed).
std::uint64_t folder_bytes(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    std::uint64_t total = 0;
    while (dirent* e = ::readdir(d)) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(d);
    return total;
}

std::string limit_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
    return fmt::format("{} ms", ms.count());
}

// The extension the converter sees: letters and digits of the real one, at most 16.
std::string safe_extension(std::string_view path) {
    std::string ext = util::lower_extension(path);
    if (ext.size() > 16) return {};
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
    return ext;
}

struct Removal {
    std::string dir;
    ~Removal() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

struct Pipe {
    int fd = -1;
    std::string kept;
    bool open() const { return fd >= 0; }
    // Reads what is there; closes at the end of the stream.
    void drain() {
        char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                if (kept.size() < k_message_keep)
                    kept.append(buf, std::min<std::size_t>(std::size_t(n), k_message_keep - kept.size()));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(fd);
                fd = -1;
            }
            return;
        }
    }
};

enum class Ending { exited, timed_out, output_over };

struct RunOutcome {
    Ending ending = Ending::exited;
    int status = 0;
    std::string out;
    std::string err;
};

Result<RunOutcome> run_group(const std::vector<std::string>& args, const ConverterCall& call,
                             const std::string& outdir) {
    std::vector<char*> argv;
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_fds[2], err_fds[2];
    if (::pipe2(out_fds, O_CLOEXEC) != 0)
        return fail("doc: soffice unavailable: " + util::os_error_text(errno));
    if (::pipe2(err_fds, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out_fds[0]);
        ::close(out_fds[1]);
        return fail("doc: soffice unavailable: " + util::os_error_text(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A group of its own, so that the helpers it starts end with it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out_fds[1]);
    ::close(err_fds[1]);
    if (rc != 0) {
        ::close(out_fds[0]);
        ::close(err_fds[0]);
        return fail("doc: soffice unavailable: " + util::os_error_text(rc));
    }
    Pipe pipes[2] = {{out_fds[0], {}}, {err_fds[0], {}}};
    for (Pipe& p : pipes) ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);

    RunOutcome r;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        pollfd fds[2];
        nfds_t n = 0;
        for (Pipe& p : pipes)
            if (p.open()) fds[n++] = {p.fd, POLLIN, 0};
        if (n > 0)
            ::poll(fds, n, k_tick_ms);
        else
            ::usleep(k_tick_ms * 1000);
        for (Pipe& p : pipes)
            if (p.open()) p.drain();

        siginfo_t info{};
        if (::waitid(P_PID, pid_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        if (std::chrono::steady_clock::now() - start > call.time_limit) {
            r.ending = Ending::timed_out;
            break;
        }
        if (folder_bytes(outdir) > call.output_limit) {
            r.ending = Ending::output_over;
            break;
        }
    }
    // The leader is not reaped yet, so its group id cannot have been reused: end whatever of
    // the group is still running, then collect the leader.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (Pipe& p : pipes) {
        if (p.open()) {
            p.drain();
            if (p.open()) ::close(p.fd);
        }
    }
    r.status = status;
    r.out = std::move(pipes[0].kept);
    r.err = std::move(pipes[1].kept);
    return r;
}

std::string failure_text(const RunOutcome& r) {
    std::string err = util::lossy_utf8(r.err);
    std::string_view t = util::trim_white_space(err);
    if (!t.empty()) return std::string(t);
    std::string out = util::lossy_utf8(r.out);
    t = util::trim_white_space(out);
    if (!t.empty()) return std::string(t);
    if (WIFEXITED(r.status)) {
        if (WEXITSTATUS(r.status) == 0) return "no HTML written";
        return fmt::format("exit status: {}", WEXITSTATUS(r.status));
    }
    if (WIFSIGNALED(r.status)) return fmt::format("signal: {}", WTERMSIG(r.status));
    return "no HTML written";
}

}  // namespace

std::optional<std::string> find_converter() {
    for (std::string_view p : k_locations)
        if (exists(std::string(p))) return std::string(p);
    // LibreOffice's own packages install into /opt/libreoffice<version>.
    if (DIR* d = ::opendir("/opt")) {
        std::optional<std::string> found;
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (!name.starts_with("libreoffice")) continue;
            std::string p = fmt::format("/opt/{}/program/soffice", name);
            if (exists(p) && (!found || p > *found)) found = p;  // the newest version
        }
        ::closedir(d);
        if (found) return found;
    }
    return std::nullopt;
}

bool textutil_available() {
    const char* no = std::getenv("KIV_NO_TEXTUTIL");
    if (no && std::string_view(no) == "1") return false;
    return find_converter().has_value();
}

Result<ConverterCall> default_converter_call() {
    ConverterCall call;
    auto program = find_converter();
    if (!program) return fail("doc: soffice unavailable: " + util::os_error_text(ENOENT));
    call.program = std::move(*program);
    auto root = temp_root();
    if (!root) return fail(std::move(root.error()));
    call.temp_root = *root;
    util::StateDir state = util::state_dir();
    call.profile_dir = absolute(state ? *state : *root) + "/soffice-profile";
    return call;
}

Result<std::string> convert_with(const ConverterCall& call, std::string_view path) {
    auto c = util::to_c_path(path);
    if (!c) return fail("doc: " + c.error());
    std::string source = absolute(*c);
    std::string ext = safe_extension(path);
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // An RTFD package: the converter reads its RTF text.
        source += "/TXT.rtf";
        struct stat inner {};
        if (::stat(source.c_str(), &inner) != 0 || !S_ISREG(inner.st_mode))
            return fail("rtfd: package has no TXT.rtf");
        ext = "rtf";
    }

    std::string tmpl = call.temp_root + "/kiv-convert-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return fail(fmt::format("doc: temporary folder: {}", util::os_error_text(errno)));
    Removal removal{tmpl};
    const std::string& outdir = tmpl;
    // The converter sees a link of a plain name inside the private folder: no option or URL
    // can be read into the document's own name, and nothing lands beside the document.
    std::string input = outdir + (ext.empty() ? "/document" : "/document." + ext);
    if (::symlink(source.c_str(), input.c_str()) != 0)
        return fail(fmt::format("doc: temporary folder: {}", util::os_error_text(errno)));
    // The converter fills the profile folder itself; a folder that cannot be made here shows
    // up as its own failure.
    (void)util::make_state_dirs(call.profile_dir);

    std::vector<std::string> args{call.program,
                                  "-env:UserInstallation=file://" + util::percent_encode(call.profile_dir),
                                  "--headless",
                                  "--norestore",
                                  "--convert-to",
                                  "html",
                                  "--outdir",
                                  outdir,
                                  input};
    Result<RunOutcome> run = [&] {
        std::lock_guard lock(g_run_lock);
        return run_group(args, call, outdir);
    }();
    if (!run) return fail(std::move(run.error()));
    if (run->ending == Ending::timed_out)
        return fail(fmt::format("doc: converter timed out after {}", limit_text(call.time_limit)));
    const std::string over = fmt::format("doc: converter output over {} bytes", call.output_limit);
    if (run->ending == Ending::output_over) return fail(over);
    if (!(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0))
        return fail("doc: soffice failed: " + failure_text(*run));

    std::string html_path = outdir + "/document.html";
    struct stat hs {};
    if (::lstat(html_path.c_str(), &hs) != 0 || !S_ISREG(hs.st_mode))
        return fail("doc: soffice failed: " + failure_text(*run));
    if (static_cast<std::uint64_t>(hs.st_size) > call.output_limit) return fail(over);
    auto bytes = read_file_capped(html_path, "doc", call.output_limit);
    if (!bytes) return fail(bytes.error().find("over the") != std::string::npos ? over : bytes.error());
    return util::lossy_utf8(*bytes);
}

Result<std::string> doc_job(const std::string& path) {
    if (!textutil_available()) return convert_legacy_doc(path);
    auto call = default_converter_call();
    if (!call) return fail(std::move(call.error()));
    return convert_with(*call, path);
}

}  // namespace kiv::legacy
