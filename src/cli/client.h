// The command-line client kiv-cli: hands paths (and a stream of its standard input) to the
// running viewer in one launch message over the single-instance socket, as `kiv` does, and
// starts the viewer, the file kiv next to the client, with every path when none answers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kiv::cli {

// The whole client: arguments after the program name; returns the exit status (0 when every path
// was delivered and the stream, if any, ended cleanly; 1 after any reported failure). Messages go
// to standard error as "kiv: ..."; nothing is written to standard output.
int cli_main(const std::vector<std::string>& args);

// The client's work after the viewer was found and the arguments sorted (cli_main, and `kiv` when
// its standard input is piped): streams standard input when asked or when nothing is named and
// it is a pipe or a file, hands the paths over and starts `viewer` when none answers.
// `nothing_named`, when set, replaces "the current folder in a new window" for a call that ends
// up with no path at all, and its result is the exit status.
struct ClientArgs;
int run_client(const ClientArgs& parsed, const std::string& viewer,
               const std::function<int()>& nothing_named = {});

// Standard input is worth streaming without "-": not a terminal, and a pipe or a regular file.
bool stdin_is_streamable();

// kiv-cli's own usage text, newline-terminated.
extern const char* const k_cli_usage_text;

// The arguments sorted: "-h" or "--help" sets help (and ends the sorting), "--new" sets new_window,
// "-" sets stream, any other non-empty UTF-8 argument starting with "-" hands the whole command
// line to the viewer (pass_to_viewer), and everything else (also "" and non-UTF-8 bytes) is a path,
// in order.
struct ClientArgs {
    std::vector<std::string> paths;
    bool new_window = false;
    bool stream = false;
    bool pass_to_viewer = false;
    bool help = false;
};
ClientArgs classify_args(const std::vector<std::string>& args);

// The viewer: the canonical entry "kiv" in the folder of `self` (the client's own executable
// path). Errors: "kiv-cli has no folder", "no KIV app binary next to {self}" (missing, or the
// same file as the client).
Result<std::string> locate_viewer(const std::string& self);

// `env` with any KIV_DETACHED entry replaced by KIV_DETACHED=1.
void set_detached_env(std::vector<std::string>& env);

// Starts the viewer without a shell: `args` after the program name, the client's environment with
// KIV_DETACHED=1, standard input, output and error on /dev/null, default signal actions and an
// empty signal mask (the client's own dispositions must not leak into it), and a session of its
// own so that a Ctrl-C meant for the client does not reach it. Not waited for.
// Error: "start {viewer}: {os error}".
Result<void> start_viewer(const std::string& viewer, const std::vector<std::string>& args);

}  // namespace kiv::cli
