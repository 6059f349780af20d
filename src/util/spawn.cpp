/*
 * Starts child processes with posix_spawn and watches them until they exit. spawn checks argv and
 * environment for NUL bytes, sets up pipes for the standard streams it is asked to capture, sends
 * the rest to /dev/null, and returns a Child that owns the parent's pipe ends and a pidfd.
 * Child::watch loops: it writes pending input, drains output into bounded buffers, and polls until
 * exit, deadline or stop. wait reaps the child and collects its final output; kill_group and
 * reap_later are used for children that are abandoned.
 */
#include "util/spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <tuple>

#include "util/cleanup.h"
#include "util/encode.h"
#include "util/path.h"
#include "util/thread.h"

extern char** environ;

namespace kiv::util {

namespace {

// Sets the descriptor to -1, so later calls and the destructor skip it.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The posix_spawn set-up, released on every way out; `rc` is the first failure.
struct Attributes {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = 0;
    bool have_actions = false;
    bool have_attr = false;
    // Stops at the first failure; have_attr is true only when both inits succeeded, so the
    // destructor destroys only what was set up.
    Attributes() {
        rc = posix_spawn_file_actions_init(&actions);
        have_actions = rc == 0;
        if (!rc) rc = posix_spawnattr_init(&attr);
        have_attr = have_actions && rc == 0;
    }
    ~Attributes() {
        if (have_attr) posix_spawnattr_destroy(&attr);
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
    }
};

// Reads what `fd` has now into `kept` (up to `keep` bytes; the rest is dropped); closes it at
// the end of the stream or on an error.
void read_pipe(int& fd, std::string& kept, std::size_t keep) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (kept.size() < keep)
                kept.append(buf, std::min<std::size_t>(std::size_t(n), keep - kept.size()));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // With n == 0 errno is never looked at; any error other than EAGAIN closes the pipe like
        // end of stream.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_fd(fd);
        return;
    }
}

}  // namespace

// A status that is neither an exit nor a signal (for example a stopped child) gives an empty
// string.
std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
    return {};
}

Result<Child> spawn(const SpawnSpec& spec) {
    if (spec.argv.empty()) return fail(os_error_text(EINVAL));
    std::vector<std::string> args;
    for (const auto& a : spec.argv) {
        // A NUL in any argument is refused here, because the argv C strings would silently cut it.
        auto c = to_c_path(a);
        if (!c) return fail(c.error());
        args.push_back(std::move(*c));
    }
    std::vector<char*> cargv;
    // The char pointers point into `args`, which is not resized after this, so they stay valid
    // through the spawn call.
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::vector<std::string> env_text;
    std::vector<char*> cenv;
    // An empty spec.env passes environ through unchanged. Otherwise inherited entries whose name
    // equals a given key are dropped and the given pairs appended; with key LANG, "LANG=x" is
    // dropped but "LANGUAGE=y" stays because the byte after the prefix must be '='.
    if (!spec.env.empty()) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            bool replaced = false;
            for (const auto& [k, v] : spec.env)
                if (entry.size() > k.size() && entry.substr(0, k.size()) == k &&
                    entry[k.size()] == '=')
                    replaced = true;
            if (!replaced) env_text.emplace_back(entry);
        }
        for (const auto& [k, v] : spec.env) {
            if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos)
                return fail(std::string(k_nul_path_text));
            env_text.push_back(k + "=" + v);
        }
        for (auto& e : env_text) cenv.push_back(e.data());
        cenv.push_back(nullptr);
    }

    Child child;
    child.keep_ = spec.keep;
    // keep_all_out leaves stdout unbounded (npos); stderr is always capped at spec.keep.
    child.keep_out_ = spec.keep_all_out ? std::string::npos : spec.keep;
    child.own_group_ = spec.own_group;
    child.hold_input_ = spec.hold_input;
    int out_w = -1, err_w = -1, in_r = -1;
    // The parent must close its copies of the child's ends, otherwise the output pipes never reach
    // end of stream and the input pipe stays open after the child exits.
    auto close_writers = [&] {
        close_fd(out_w);
        close_fd(err_w);
        close_fd(in_r);
    };
    if (spec.input) {
        int fds[2];
        // O_CLOEXEC keeps these ends out of other programs started later; the dup2 file actions
        // below give the child copies without that flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
        in_r = fds[0];
        child.in_fd_ = fds[1];
        child.input_ = *spec.input;
    }
    for (auto [wanted, reader, writer] : {std::tuple{spec.capture_out, &child.out_fd_, &out_w},
                                          std::tuple{spec.capture_err, &child.err_fd_, &err_w}}) {
        if (!wanted) continue;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            int e = errno;
            close_writers();
            // Read ends already stored in `child` are closed by its destructor when it goes out of
            // scope.
            return fail(os_error_text(e));
        }
        *reader = fds[0];
        *writer = fds[1];
    }

    Attributes a;
    int rc = a.rc;
    if (!rc)
        rc = in_r >= 0 ? posix_spawn_file_actions_adddup2(&a.actions, in_r, 0)
                       : posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
    for (auto [fd, writer] : {std::pair{1, out_w}, std::pair{2, err_w}}) {
        if (rc) break;
        rc = writer >= 0
                 ? posix_spawn_file_actions_adddup2(&a.actions, writer, fd)
                 : posix_spawn_file_actions_addopen(&a.actions, fd, "/dev/null", O_WRONLY, 0);
    }
    // The child gets SIGPIPE and SIGHUP back at their defaults and an empty signal mask, whatever
    // this process has ignored or blocked.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (!rc) rc = posix_spawnattr_setsigdefault(&a.attr, &defaults);
    if (!rc) rc = posix_spawnattr_setsigmask(&a.attr, &none);
    // Group 0 makes the child the leader of a new group whose id is its pid, which kill_group
    // relies on.
    if (!rc && spec.own_group) rc = posix_spawnattr_setpgroup(&a.attr, 0);
    if (!rc) rc = posix_spawnattr_setflags(&a.attr, flags);
    if (!rc) {
        char** envp = spec.env.empty() ? environ : cenv.data();
        // The search along PATH is used only when it is asked for and the program name has no '/'.
        rc = spec.search_path && args[0].find('/') == std::string::npos
                 ? ::posix_spawnp(&child.pid_, args[0].c_str(), &a.actions, &a.attr, cargv.data(),
                                  envp)
                 : ::posix_spawn(&child.pid_, args[0].c_str(), &a.actions, &a.attr, cargv.data(),
                                 envp);
    }
    close_writers();
    if (rc != 0) {
        // Marks the Child as holding no process before it is destroyed on this error path.
        child.pid_ = -1;
        return fail(os_error_text(rc));
    }
    // A group of its own is ended with us if we end first (the caller has not reaped it yet).
    if (spec.own_group) keep_group(child.pid_);
    // Non-blocking ends let read_pipe and feed return on EAGAIN so the watch loop never stalls.
    for (int fd : {child.out_fd_, child.err_fd_, child.in_fd_})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // pidfd (Linux 5.3) lets poll wait for the exit; without it the watch looks every tick.
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0));
    return child;
}

// The moved-from Child is left with -1 descriptors and pid, so its destructor closes nothing and
// touches no process.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      in_fd_(std::exchange(o.in_fd_, -1)),
      reaped_(o.reaped_),
      own_group_(o.own_group_),
      hold_input_(o.hold_input_),
      keep_(o.keep_),
      keep_out_(o.keep_out_),
      input_(std::move(o.input_)),
      input_at_(o.input_at_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

// Closes descriptors only; it neither kills nor reaps, so callers use wait or reap_later.
Child::~Child() {
    close_fd(pidfd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(in_fd_);
}

void Child::read_ready() {
    if (out_fd_ >= 0) read_pipe(out_fd_, out_, keep_out_);
    if (err_fd_ >= 0) read_pipe(err_fd_, err_, keep_);
}

// Writes until the pipe is full (EAGAIN) or the input is used up. A finished buffer is freed, and
// the pipe is closed unless hold_input_ asks for it to stay open.
void Child::feed() {
    while (in_fd_ >= 0 && input_at_ < input_.size()) {
        ssize_t n = ::write(in_fd_, input_.data() + input_at_, input_.size() - input_at_);
        if (n > 0) {
            input_at_ += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The child closed its input (EPIPE: SIGPIPE is ignored here): the rest goes nowhere.
        input_at_ = input_.size();
        close_fd(in_fd_);
    }
    if (in_fd_ >= 0 && input_at_ == input_.size()) {
        std::string().swap(input_);
        input_at_ = 0;
        if (!hold_input_) close_fd(in_fd_);
    }
}

bool Child::exited() {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so wait() can still reap it and read its status.
    if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;  // no such child (reaped elsewhere): nothing left to wait for
    return info.si_pid == pid_;
}

// Each pass writes, drains, then checks exit, deadline and stop in that order. It then polls the
// pidfd and both output pipes, plus the input pipe while input is pending; at most four entries.
Child::Watch Child::watch(Clock::time_point deadline, const std::function<bool()>& stop,
                          std::chrono::milliseconds tick) {
    for (;;) {
        feed();
        read_ready();
        if (exited()) return Watch::exited;
        auto now = Clock::now();
        if (now >= deadline) return Watch::deadline;
        if (stop && stop()) return Watch::stopped;
        pollfd fds[4];
        nfds_t n = 0;
        for (int fd : {pidfd_, out_fd_, err_fd_})
            if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
        if (in_fd_ >= 0 && input_at_ < input_.size()) fds[n++] = {in_fd_, POLLOUT, 0};
        // The pidfd wakes us at the exit, so without a stop test a long nap is fine.
        long long nap = pidfd_ >= 0 && !stop ? 1000 : tick.count();
        if (deadline != Clock::time_point::max()) {
            // Rounded up so the nap does not end just before the deadline: 20.3 ms left with a 50
            // ms tick gives a 21 ms nap. A max deadline skips this and avoids overflow in the
            // subtraction.
            long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            nap = std::min(nap, left);
        }
        ::poll(fds, n, static_cast<int>(std::max(nap, 1LL)));
    }
}

// Only available while the child is unreaped, since the CPU clock of a reaped pid cannot be read.
std::optional<std::chrono::nanoseconds> Child::cpu_time() const {
    if (reaped_ || pid_ <= 0) return std::nullopt;
    clockid_t clock{};
    if (::clock_getcpuclockid(pid_, &clock) != 0) return std::nullopt;
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return std::nullopt;
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

Result<int> Child::wait() {
    // With no deadline and no stop test this returns only at exit, draining output meanwhile so a
    // child filling a pipe cannot stall.
    watch(Clock::time_point::max());
    int status = 0;
    int failed = 0;
    if (own_group_) drop_group(pid_);
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            failed = errno;
            break;
        }
    }
    reaped_ = true;
    // One more drain picks up output written between the last poll and the exit, before the pipes
    // are closed.
    read_ready();
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(in_fd_);
    if (failed) return fail(os_error_text(failed));
    return status;
}

// A negative pid signals the whole group, which exists only when own_group was set.
void Child::kill_group() {
    if (reaped_) return;
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

// Marks the child as reaped at once so kill_group and cpu_time become no-ops; a detached thread
// then waits for the exit so no zombie stays behind. A failure to start that thread is ignored.
void Child::reap_later() {
    if (reaped_) return;
    reaped_ = true;
    if (own_group_) drop_group(pid_);
    (void)spawn_thread("kiv-reaper", [pid = pid_] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    });
}

}  // namespace kiv::util
