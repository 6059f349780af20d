// Markdown rendered in a worker process. cmark-gfm cannot be interrupted inside a parse, and a
// paragraph that is slow for it takes minutes, so a document that is not small renders in a
// process of its own, which is killed as soon as no one waits for its answer any more (its asker
// has gone, or the wait limit has passed): its CPU and memory go with it, and nothing else of the
// viewer is touched. The worker is this program itself in its worker mode (markdown_worker_main),
// started without a shell; the document's path and the token reach it over its standard input,
// never its command line, and its answer comes back over its standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace kiv::convert {

// The only argument of a worker program.
inline constexpr std::string_view k_markdown_worker_arg = "--markdown-worker";

// The worker program of this process: kiv-markdown beside its own program when that can be run
// (the build folder, or where `cmake --install` puts both), else its own program, which the
// viewer is (it takes the worker's argument too, but starts slower: it loads the window
// libraries).
std::string markdown_worker_program();

// When a render is given up: for the work its worker has done, never for the time a busy machine
// took to give it that work. Each is asked every k_render_watch_tick.
struct RenderWatch {
    // False once no one waits for the answer. Empty: wanted.
    std::function<bool()> wanted = {};
    // The processor time the worker may use (Child::cpu_time); past it the answer is `slow_text`.
    std::chrono::nanoseconds work_limit = std::chrono::nanoseconds::max();
    std::string slow_text = {};
    // How long the worker may go without any processor time at all (stopped, or stuck in the
    // system: a machine however busy gives a process that can run some every few seconds); past
    // it the answer is `stuck_text`.
    std::chrono::nanoseconds stall_limit = std::chrono::nanoseconds::max();
    std::string stuck_text = {};
};
inline constexpr std::chrono::milliseconds k_render_watch_tick{100};

// Renders `path` as markdown::render_markdown does, with raw links for `token`, in a worker
// process started from `program`, and gives what render_markdown gives: the HTML or its error
// text. A worker that fails in another way (a panic, a signal, no answer) is a panic here, so that
// the job's boundary answers it as a converter failure. Given up: k_dropped_text (the asker has
// gone), watch.slow_text or watch.stuck_text; the worker has been killed and reaped by then. `size`
// is the file's size (the answer's room is reserved from it). When no worker can be started, the
// document is rendered on the calling thread instead, as it was before workers.
Result<std::string> render_in_worker(const std::string& program, const std::string& path,
                                     const std::string& token, std::uint64_t size,
                                     const RenderWatch& watch, const std::string& version = {});

// The worker's body (kiv-markdown, or the viewer given k_markdown_worker_arg): reads one request
// from standard input, renders it, writes the answer on standard output and returns the exit status
// (0 once an answer is written, 2 for a bad request). Should its input end before that (the viewer
// has gone, however it ended), the process ends at once.
int markdown_worker_main();

// What a worker is asked: the document, the token of its links, and the version whose bytes it
// must read (render_markdown's `version`; empty: whatever the file holds).
struct WorkerRequest {
    std::string path;
    std::string token;
    std::string version;
};
// The request as it goes over the pipe: each text behind its length (4 bytes, little-endian).
std::string encode_worker_request(std::string_view path, std::string_view token,
                                  std::string_view version = {});
// A whole request; nothing while it is incomplete or malformed (`bad` tells which: a length over
// the limit).
std::optional<WorkerRequest> decode_worker_request(std::string_view bytes, bool* bad = nullptr);

}  // namespace kiv::convert
