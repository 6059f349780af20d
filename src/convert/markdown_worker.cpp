#include "convert/markdown_worker.h"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "convert/queue.h"
#include "formats/markdown/markdown.h"
#include "util/link.h"
#include "util/panic.h"
#include "util/path.h"
#include "util/spawn.h"
#include "util/thread.h"

namespace kiv::convert {
namespace {

// A path or token longer than this is no request of ours.
constexpr std::uint32_t k_max_request_text = 1 << 20;

// The answer is the worker's output followed by one byte that says what it is.
constexpr char k_html_tag = 'H';
constexpr char k_error_tag = 'E';
constexpr char k_panic_tag = 'P';

// What a failed worker wrote on its standard error that is kept for the panic text.
constexpr std::size_t k_error_keep = 4096;

void put_length(std::string& out, std::size_t n) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string encode_worker_request(std::string_view path, std::string_view token,
                                  std::string_view version) {
    std::string out;
    out.reserve(12 + path.size() + token.size() + version.size());
    for (std::string_view text : {path, token, version}) {
        put_length(out, text.size());
        out += text;
    }
    return out;
}

std::optional<WorkerRequest> decode_worker_request(std::string_view bytes, bool* bad) {
    if (bad) *bad = false;
    WorkerRequest r;
    for (std::string* text : {&r.path, &r.token, &r.version}) {
        if (bytes.size() < 4) return std::nullopt;
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= std::uint32_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
        if (n > k_max_request_text) {
            if (bad) *bad = true;
            return std::nullopt;
        }
        bytes.remove_prefix(4);
        if (bytes.size() < n) return std::nullopt;
        text->assign(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    if (!bytes.empty()) {
        if (bad) *bad = true;
        return std::nullopt;
    }
    return r;
}

std::string markdown_worker_program() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    if (n > 0 && std::size_t(n) < sizeof self) {
        std::string_view path(self, std::size_t(n));
        std::size_t slash = path.rfind('/');
        if (slash != std::string_view::npos) {
            std::string lean = std::string(path.substr(0, slash + 1)) + "kiv-markdown";
            if (::access(lean.c_str(), X_OK) == 0) return lean;
        }
    }
    // The running program itself, also when its file has been replaced since it started.
    return "/proc/self/exe";
}

Result<std::string> render_in_worker(const std::string& program, const std::string& path,
                                     const std::string& token, std::uint64_t size,
                                     const RenderWatch& watch, const std::string& version) {
    auto child = util::spawn({.argv = {program, std::string(k_markdown_worker_arg)},
                              .capture_out = true,
                              .capture_err = true,
                              .keep = k_error_keep,
                              .keep_all_out = true,
                              .input = encode_worker_request(path, token, version),
                              .hold_input = true,
                              .own_group = true});
    // Out of processes or memory for one: the document is still rendered, here.
    if (!child) return markdown::render_markdown(path, util::raw_link(token), version);
    // The HTML takes about one and a half times the source, as the renderer reserves it.
    child->out().reserve(static_cast<std::size_t>(size) + static_cast<std::size_t>(size / 2) + 64);
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::chrono::nanoseconds used{0};
    auto worked_at = started;
    std::optional<std::string> given_up;
    auto give_up = [&] {
        if (watch.wanted && !watch.wanted()) {
            given_up = std::string(k_dropped_text);
            return true;
        }
        const auto now = Clock::now();
        // Where the system does not tell, the time taken stands in for the work done.
        const auto cpu = child->cpu_time().value_or(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - started));
        if (cpu > used) {
            used = cpu;
            worked_at = now;
        }
        if (used >= watch.work_limit)
            given_up = watch.slow_text;
        else if (now - worked_at >= watch.stall_limit)
            given_up = watch.stuck_text;
        return given_up.has_value();
    };
    if (child->watch(Clock::time_point::max(), give_up, k_render_watch_tick) !=
        util::Child::Watch::exited) {
        child->kill_group();
        (void)child->wait();
        return fail(std::move(*given_up));
    }
    auto status = child->wait();
    std::string& out = child->out();
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && !out.empty()) {
        const char tag = out.back();
        out.pop_back();
        if (tag == k_html_tag) return std::move(out);
        if (tag == k_error_tag) return fail(std::move(out));
        if (tag == k_panic_tag) util::panic(std::move(out));
    }
    std::string why = status ? util::wait_status_text(*status) : status.error();
    std::string_view err = util::trim_white_space(child->err());
    if (!err.empty()) why += fmt::format(": {}", util::lossy_utf8(err));
    util::panic(fmt::format("markdown worker: {}", why));
}

int markdown_worker_main() {
    // A panic is answered to the viewer, which reports it as its own.
    util::set_panic_hook([](std::string_view, std::string_view) {});
    std::string request;
    std::optional<WorkerRequest> asked;
    char buf[4096];
    while (!asked) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 2;
        request.append(buf, static_cast<std::size_t>(n));
        bool bad = false;
        asked = decode_worker_request(request, &bad);
        if (bad) return 2;
    }
    // The viewer holds our input open while it waits for us: its end means the viewer has gone,
    // and nobody will read what we render.
    (void)util::spawn_thread("kiv-md-input", [] {
        char c;
        for (;;) {
            ssize_t n = ::read(0, &c, 1);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            ::_exit(3);
        }
    });
    const auto& [path, token, version] = *asked;
    auto r = util::catch_panic(
        [&] { return markdown::render_markdown(path, util::raw_link(token), version); });
    std::string out;
    char tag = k_html_tag;
    if (!r) {
        out = std::move(r.error());
        tag = k_panic_tag;
    } else if (!*r) {
        out = std::move(r->error());
        tag = k_error_tag;
    } else {
        out = std::move(**r);
    }
    if (!write_all(1, out.data(), out.size()) || !write_all(1, &tag, 1)) return 1;
    return 0;
}

}  // namespace kiv::convert
