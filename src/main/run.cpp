#include "main/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>
#include <thread>

#include "convert/conversions.h"
#include "instance/single_instance.h"
#include "main/handover.h"
#include "server/http.h"
#include "server/listing.h"
#include "server/meta.h"
#include "server/router.h"
#include "server/state.h"
#include "server/watch_socket.h"
#include "trace/usage_log.h"
#include "util/cleanup.h"
#include "util/encode.h"
#include "util/panic.h"
#include "util/path.h"
#include "util/state.h"
#include "util/sync.h"
#include "util/thread.h"
#include "watch/watch.h"

namespace kiv::app {

namespace {

bool env_is(const char* name, std::string_view value) {
    const char* v = std::getenv(name);
    return v && value == v;
}

Result<std::string> resolve_target(const std::string& target) {
    auto c = util::to_c_path(target);
    if (!c) return fail(fmt::format("{}: {}", util::lossy_utf8(target), c.error()));
    char* resolved = ::realpath(c->c_str(), nullptr);
    if (!resolved)
        return fail(fmt::format("{}: {}", util::lossy_utf8(target), util::os_error_text(errno)));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

Result<std::string> make_token() {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("read /dev/urandom: " + util::os_error_text(errno));
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail("read /dev/urandom: " + util::os_error_text(err));
        }
        got += std::size_t(n);
    }
    ::close(fd);
    std::string token;
    for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

// A listening socket on 127.0.0.1:port; the port it is bound to.
Result<std::pair<int, std::uint16_t>> bind_listener(std::uint16_t port) {
    auto error = [&](int err) {
        return fail(fmt::format("bind 127.0.0.1:{}: {}", port, util::os_error_text(err)));
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error(errno);
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        int err = errno;
        ::close(fd);
        return error(err);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        return error(err);
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        ::close(fd);
        return error(err);
    }
    return std::pair<int, std::uint16_t>{fd, ntohs(addr.sin_port)};
}

// The HTTP layer's defaults; KIV_MAX_CONNECTIONS (a positive number) lowers the connection cap,
// and with it the pool of connections without the token, so that tests can fill them with a
// few hundred clients.
server::HttpLimits http_limits() {
    server::HttpLimits limits;
    // New connections wait for their first bytes as bare descriptors: up to a quarter of what
    // the system lets a process have.
    if (rlimit fds{}; ::getrlimit(RLIMIT_NOFILE, &fds) == 0) {
        const rlim_t want = std::min<rlim_t>(fds.rlim_max, 16384);
        if (fds.rlim_cur < want) {
            fds.rlim_cur = want;
            ::setrlimit(RLIMIT_NOFILE, &fds);
            ::getrlimit(RLIMIT_NOFILE, &fds);
        }
        limits.max_silent = unsigned(std::min<rlim_t>(limits.max_silent, fds.rlim_cur / 4));
    }
    if (const char* v = std::getenv("KIV_MAX_CONNECTIONS")) {
        unsigned n = 0;
        auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
        if (ec == std::errc() && *end == '\0' && n > 0) limits.max_connections = n;
    }
    return limits;
}

// A request or warm-up thread that cannot start ends the process as a panic would: the hook
// reports it (and logs it once the logger is published).
void must_spawn(std::string name, std::move_only_function<void()> body,
                std::source_location where = std::source_location::current()) {
    auto r = util::spawn_thread(std::move(name), std::move(body));
    if (r) return;
    util::run_panic_hook("start thread: " + r.error(),
                         fmt::format("{}:{}", where.file_name(), where.line()));
    util::exit_now(101);
}

}  // namespace

std::string page_address(std::uint16_t port, std::string_view token, std::string_view target,
                         bool has_path) {
    return fmt::format("http://127.0.0.1:{}/?t={}&p={}{}", port, token,
                       util::percent_encode(target), has_path ? "" : "&d=1");
}

Result<void> run(LaunchOptions options, const GuiMain& gui) {
    // The paths first. Headless, each must resolve; with windows, one that does not (a missing
    // file, a dangling link) opens as a missing-file tab and the others open as usual.
    const bool windows = !options.serve && gui;
    ResolvedPaths resolved;
    std::string target;
    if (windows && options.has_path) {
        resolved = resolve_paths(options.paths);
        target = resolved.paths.back();
    } else {
        auto t = resolve_target(options.target);
        if (!t) return fail(t.error());
        target = std::move(*t);
        for (const auto& p : options.paths) {
            auto r = resolve_target(p);
            if (!r) return fail(r.error());
            resolved.paths.push_back(std::move(*r));
            resolved.problems.emplace_back();
        }
    }
    trace::mark_timing("target resolved");

    // The single instance, claimed before anything slow: a launch a moment after ours finds
    // it taken and waits to hand over instead of starting a second viewer. One that loses the
    // claim hands its launch to the winner as soon as that one listens.
    auto handoffs = std::make_shared<instance::HandoffInbox>();
    std::optional<std::string> socket;
    if (windows) {
        auto give_up = std::chrono::steady_clock::now() + k_claim_wait;
        for (;;) {
            auto claimed = instance::claim_single_instance(
                [handoffs](instance::Handoff h) { handoffs->post(std::move(h)); });
            if (!claimed) break;  // said why; this viewer runs without a socket
            if (*claimed) {
                socket = std::move(**claimed);
                break;
            }
            if (hand_over(resolved, target, instance::startup_id_from_env(), options.new_window))
                return {};
            if (std::chrono::steady_clock::now() > give_up) {
                auto path = instance::socket_path();
                std::string line = fmt::format(
                    "kiv: single instance disabled: the KIV holding {} does not answer\n",
                    path ? instance::lock_path(*path) : std::string("its lock"));
                std::fwrite(line.data(), 1, line.size(), stderr);
                break;
            }
            std::this_thread::sleep_for(k_claim_retry);
        }
    }
    report_problems(resolved.problems);
    const std::vector<std::string>& paths = resolved.paths;

    // The page's token and the listening socket.
    auto token = make_token();
    if (!token) return fail(token.error());
    auto nonce = make_token();
    if (!nonce) return fail(nonce.error());
    auto listener = bind_listener(options.port);
    if (!listener) return fail(listener.error());
    // The page's own connections show the token and are never closed for a client without it.
    auto server = server::HttpServer::start(
        listener->first, http_limits(),
        [token = *token](const server::Request& r) { return server::shows_token(token, r); });
    if (!server) return fail(fmt::format("bind 127.0.0.1:{}: {}", options.port, server.error()));

    auto state = std::make_shared<server::ServerState>();
    state->token = std::move(*token);
    state->nonce = std::move(*nonce);
    state->port = listener->second;

    // The converter queues, and the cache of converted documents with them.
    state->convert = convert::ConvertService::start();
    // Markdown that is not small renders in worker processes, which can be ended when no one
    // waits for them.
    state->convert->converters.markdown_apart =
        [program = convert::markdown_worker_program()](
            const std::string& path, const std::string& token, std::uint64_t size,
            const convert::RenderWatch& watch, const std::string& version) {
            return convert::render_in_worker(program, path, token, size, watch, version);
        };
    // Tests shorten the renders' limit rather than wait minutes for it.
    if (const char* v = std::getenv("KIV_MARKDOWN_LIMIT_MS")) {
        unsigned ms = 0;
        auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
        if (ec == std::errc() && *end == '\0' && ms > 0)
            state->convert->markdown_render_limit = std::chrono::milliseconds(ms);
    }

    // The state folder and the recent list it keeps.
    state->state_dir = util::state_dir();
    state->recent.entries = util::read_recent_startup(state->state_dir);

    // The watcher thread, for live reload; the viewer goes on without it.
    auto channel = watch::make_watch_channel();
    state->watch_kq = watch::make_watch_kq();
    state->watch_tx = channel.tx;
    {
        auto started = util::spawn_thread(
            "kiv-watch", [rx = std::move(channel.rx), kq = state->watch_kq]() mutable {
                watch::watch_thread(std::move(rx), kq, server::watch_meta);
            });
        if (!started) std::fprintf(stderr, "kiv: live reload off: %s\n", started.error().c_str());
    }

    // The usage logger and its flags; the panic hook finds it from here on.
    state->logger = std::make_shared<trace::UsageLogger>(
        state->state_dir ? std::optional<std::string>(trace::traces_folder(*state->state_dir))
                         : std::nullopt);
    state->logger->enabled = !env_is("KIV_TRACE", "0");
    trace::publish_logger(state->logger);
    state->log_requests = env_is("KIV_LOG", "1");
    trace::apply_usage_flags(*state->logger, util::read_settings(state->state_dir));

    // The request threads.
    for (int i = 0; i < 4; ++i)
        must_spawn("", [srv = *server, state] { server::serve_requests(srv, state); });
    // Pages hear that the server stops (a close), not a connection that broke.
    util::at_end([] { server::close_watch_sockets(); });

    // Warm-up: the page and the first target's metadata and listing are ready before they are
    // asked for.
    must_spawn("", [state] { server::build_page(*state); });
    must_spawn("", [state, path = target] {
        (void)server::api_meta(path);
        (void)server::api_ls(*state->ls_cache, path);
    });
    trace::mark_timing("server ready");

    // The ready line, once requests are served: whoever reads it may ask at once.
    std::string line =
        "KIV ready " + page_address(state->port, state->token, target, options.has_path) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    trace::mark_timing("announced");

    // Headless: serve until SIGTERM or SIGINT, then end the helpers' groups and folders.
    if (options.serve || !gui) util::wait_for_end_signal();

    // The windows.
    if (env_is("KIV_DETACHED", "1")) ::signal(SIGHUP, SIG_IGN);
    shell::ShellOptions shell_options;
    shell_options.base_url = fmt::format("http://127.0.0.1:{}/?t={}", state->port, state->token);
    shell_options.target = target;
    if (!paths.empty()) {
        shell_options.initial_path = paths.front();
        shell_options.more_paths.assign(paths.begin() + 1, paths.end());
    }
    shell_options.state_dir = state->state_dir;
    shell_options.state = state;
    shell_options.no_focus = env_is("KIV_NO_FOCUS", "1");
    shell_options.on_top = env_is("KIV_ON_TOP", "1");
    shell_options.socket = socket;
    shell_options.handoffs = std::move(handoffs);
    auto shown = gui(std::move(shell_options));
    // No window could be made (no display): nobody is left to answer on the socket.
    if (!shown && socket) instance::remove_socket_file(*socket);
    return shown;
}

}  // namespace kiv::app
