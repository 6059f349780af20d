// Running a helper program (link opener, file chooser) without a shell and waiting for it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kiv::server {

struct ProgramRun {
    bool success = false;     // exited with status 0
    std::string status_text;  // "exit status: N" or "signal: N"
    std::string out;          // standard output, when captured
};

// Starts `argv[0]` (looked up in PATH when it holds no "/") with standard input on the null
// device, standard output captured when `capture` (else the null device) and standard error
// discarded; `env` entries are added to the environment. Signals start with their default
// actions (the viewer ignores SIGPIPE). Waits for the exit. The error is the OS error text of
// a program that could not be started.
Result<ProgramRun> run_program(const std::vector<std::string>& argv,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               bool capture);

// How a program started by start_program ended within the wait, or that it still runs.
struct BoundedRun {
    bool running = false;     // still running when the wait ended
    bool success = false;     // exited with status 0
    std::string status_text;  // "exit status: N" or "signal: N" once it exited
};

// Starts the program at the absolute path argv[0] (never looked up in PATH) with standard
// input, output and error on the null device and default signal actions, and waits at most
// `wait` for it to exit. A program still running then is left to a detached thread that waits
// for that pid only (the viewer never ignores SIGCHLD: GLib reaps WebKit's helpers itself).
// Error: the OS error text of a program that could not be started.
Result<BoundedRun> start_program(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds wait);

}  // namespace kiv::server
