/*
 * The kiv-cli client finds the kiv binary beside its own executable and sorts its arguments. It
 * then prints usage, replaces itself with the viewer when an option it does not know appears, or
 * sends canonical paths to a running viewer as one launch request. When no viewer answers, it
 * starts a detached viewer with the same paths. Standard input can become a stream file whose path
 * is sent like any other path and then followed until the stream ends.
 */
#include "cli/client.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "cli/stream.h"
#include "instance/single_instance.h"
#include "util/encode.h"
#include "util/path.h"

extern char** environ;

namespace kiv::cli {

namespace {

// Each message is one "kiv: " line, flushed at once so it is not lost before an exit.
void say(std::string_view text) {
    std::string line = fmt::format("kiv: {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// realpath with a null buffer allocates the result, which is copied and freed; a path that does
// not exist fails here with the OS error text.
Result<std::string> canonical(const std::string& path) {
    auto c = util::to_c_path(path);
    if (!c) return fail(c.error());
    char* real = ::realpath(c->c_str(), nullptr);
    if (!real) return fail(util::os_error_text(errno));
    std::string out(real);
    ::free(real);
    return out;
}

Result<std::string> own_executable() {
    std::string buf(PATH_MAX, '\0');
    // readlink writes no terminating NUL, so the buffer is cut to the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(util::os_error_text(errno));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// The pointers point into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged; the trailing null is the end marker that execv and posix_spawn expect.
std::vector<char*> c_argv(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

const char* const k_cli_usage_text =
    "usage: kiv-cli [--new] [PATH...]     open files as tabs in the running KIV (started when none "
    "runs)\n"
    "       CMD | kiv-cli                 what CMD writes, live in a tab (also `kiv-cli -`)\n"
    "--new opens the first PATH in a new window; any other option goes to kiv (kiv --help).\n";

bool stdin_is_streamable() {
    // A terminal is never read as a stream, and only a pipe or a regular file is; /dev/null, a
    // character device, does not count, so `kiv-cli < /dev/null` opens the current folder.
    if (::isatty(0)) return false;
    struct stat st {};
    if (::fstat(0, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode);
}

ClientArgs classify_args(const std::vector<std::string>& args) {
    ClientArgs out;
    for (const auto& a : args) {
        bool utf8 = util::is_valid_utf8(a);
        // The scan stops at the first help flag or unknown option, so what comes later is never
        // looked at; for example, "a --new -x" gives pass_to_viewer.
        if (utf8 && (a == "-h" || a == "--help")) {
            out.help = true;
            return out;
        }
        // Arguments that are not valid UTF-8 are always taken as paths, even when they start with
        // '-'.
        if (utf8 && a == "--new")
            out.new_window = true;
        else if (utf8 && a == "-")
            out.stream = true;
        else if (utf8 && !a.empty() && a[0] == '-') {
            out.pass_to_viewer = true;
            return out;
        } else
            out.paths.push_back(a);
    }
    return out;
}

Result<std::string> locate_viewer(const std::string& self) {
    auto slash = self.rfind('/');
    if (slash == std::string::npos) return fail("kiv-cli has no folder");
    // For "/usr/bin/kiv-cli" the folder is "/usr/bin" and the viewer is "/usr/bin/kiv"; for
    // "/kiv-cli" it is "/kiv".
    std::string folder = slash == 0 ? std::string("/") : self.substr(0, slash);
    auto viewer = canonical(folder == "/" ? "/kiv" : folder + "/kiv");
    // A viewer that resolves to this same binary, for example through a symlink, is refused so the
    // client never starts itself.
    if (!viewer || util::paths_equal(*viewer, self))
        return fail(fmt::format("no KIV app binary next to {}", self));
    return viewer;
}

void set_detached_env(std::vector<std::string>& env) {
    // Any inherited KIV_DETACHED entries are dropped so that exactly one, set to 1, reaches the
    // viewer.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("KIV_DETACHED="); });
    env.emplace_back("KIV_DETACHED=1");
}

Result<void> start_viewer(const std::string& viewer, const std::vector<std::string>& args) {
    auto error = [&](int err) {
        return fail(fmt::format("start {}: {}", viewer, util::os_error_text(err)));
    };
    std::vector<std::string> argv_s{viewer};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; e && *e; ++e) env_s.emplace_back(*e);
    set_detached_env(env_s);
    auto argv = c_argv(argv_s);
    auto envp = c_argv(env_s);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions)) return error(rc);
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return error(rc);
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int rc = 0;
    // The viewer's standard streams go to /dev/null, so it holds neither the client's terminal nor
    // its pipe.
    for (int fd : {0, 1, 2})
        if (!rc)
            rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                  fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Each step runs only while rc is still zero; the first failure skips the rest, and both
    // objects are destroyed on every path after they are initialised.
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
    // All signals are set back to their defaults, none are blocked, and the viewer gets its own
    // session, apart from the client's terminal.
    if (!rc)
        rc = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    if (!rc) rc = posix_spawn(&pid, viewer.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc) return error(rc);
    return {};
}

int cli_main(const std::vector<std::string>& args) {
    // The viewer next to us, found before any argument is looked at.
    auto self = own_executable();
    if (!self) {
        say("where am I: " + self.error());
        return 1;
    }
    // When the readlink text cannot be made canonical, it is kept as it stands.
    if (auto c = canonical(*self)) *self = *c;
    auto viewer = locate_viewer(*self);
    if (!viewer) {
        say(viewer.error());
        return 1;
    }

    // Options the client does not know belong to the viewer: it takes our place.
    ClientArgs parsed = classify_args(args);
    if (parsed.help) {
        std::fputs(k_cli_usage_text, stdout);
        return 0;
    }
    if (parsed.pass_to_viewer) {
        std::vector<std::string> argv_s{*viewer};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        auto argv = c_argv(argv_s);
        // Output still buffered in stdio would be discarded by a successful execv.
        std::fflush(stderr);
        ::execv(viewer->c_str(), argv.data());
        // This line is reached only when execv failed.
        say(fmt::format("start {}: {}", *viewer, util::os_error_text(errno)));
        return 1;
    }
    return run_client(parsed, *viewer);
}

int run_client(const ClientArgs& parsed, const std::string& viewer,
               const std::function<int()>& nothing_named) {
    std::vector<std::string> paths = parsed.paths;
    // `paths` is replaced by canonical forms below, while error messages keep showing what the
    // user typed.
    std::vector<std::string> written = parsed.paths;  // as typed, for messages
    bool new_window = parsed.new_window;

    // Standard input as a live stream file.
    std::optional<Stream> stream;
    if (parsed.stream || (paths.empty() && stdin_is_streamable())) {
        // On disk under the user's cache folder: a stream can be large, and the runtime folder
        // is memory.
        auto dir = instance::stream_folder();
        if (!dir) {
            say("stdin: " + dir.error());
            return 1;
        }
        auto set_up = setup_stream(0, *dir);
        if (!set_up) {
            say("stdin: " + set_up.error());
            return 1;
        }
        // An empty result means stdin held nothing; that is an error only when "-" was given, and
        // otherwise the current folder is opened instead.
        if (*set_up) {
            stream.emplace(std::move(**set_up));
            paths.push_back(stream->path());
            written.push_back(stream->path());
        } else if (parsed.stream) {
            say("nothing on stdin");
            return 1;
        }
    }

    // Nothing named: the current folder in a new window.
    if (paths.empty() && nothing_named) return nothing_named();
    if (paths.empty()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        // When the current folder cannot be read, "." is sent instead and then fails or succeeds
        // in the canonical step.
        paths.push_back(ec ? std::string(".") : cwd.string());
        written.push_back(paths.back());
        new_window = true;
    }

    // Every path made canonical before anything is sent.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // A single bad path stops everything before any request is sent.
        auto c = canonical(paths[i]);
        if (!c) {
            say(fmt::format("{}: {}", util::lossy_utf8(written[i]), c.error()));
            return 1;
        }
        paths[i] = std::move(*c);
    }

    // The running viewer takes them: one launch message, as `kiv` sends it.
    instance::LaunchRequest request;
    request.paths = paths;
    request.new_window = new_window;
    request.startup_id = instance::startup_id_from_env();
    auto socket = instance::socket_path();
    // A failed socket lookup is handled like a viewer that did not answer.
    if (!socket || !instance::send_launch_request(*socket, request)) {
        // None answered: start one with every path. It claims the instance before anything
        // slow, so a launch meanwhile hands over to it rather than starting another.
        std::vector<std::string> viewer_args;
        if (new_window) viewer_args.emplace_back("--new");
        viewer_args.insert(viewer_args.end(), paths.begin(), paths.end());
        if (auto r = start_viewer(viewer, viewer_args); !r) {
            say(r.error());
            return 1;
        }
    }

    // Delivered: follow the stream to its end.
    if (!stream) return 0;
    // The hint appears only when stderr is a terminal, so redirected output stays clean.
    if (::isatty(2)) say(fmt::format("streaming into KIV ({}); Ctrl-C stops", stream->path()));
    auto end = stream->wait();
    if (!end.ok && !end.message.empty()) say(end.message);
    // A stream that ends badly gives exit code 1, whether or not it has a message.
    return end.ok ? 0 : 1;
}

}  // namespace kiv::cli
