// Running a helper program (link opener, file chooser) without a shell and waiting for it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kiv::server {

struct ProgramRun {
    bool success = false;      // exited with status 0
    std::string status_text;   // "exit status: N" or "signal: N"
    std::string out;           // standard output, when captured
};

// Starts `argv[0]` (looked up in PATH when it holds no "/") with standard input on the null
// device, standard output captured when `capture` (else the null device) and standard error
// discarded; `env` entries are added to the environment. Signals start with their default
// actions (the viewer ignores SIGPIPE). Waits for the exit. The error is the OS error text of
// a program that could not be started.
Result<ProgramRun> run_program(const std::vector<std::string>& argv,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               bool capture);

}  // namespace kiv::server
