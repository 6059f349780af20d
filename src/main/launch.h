// The viewer's command line: LaunchOptions and the rules that read it. Pure; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kiv::app {

struct LaunchOptions {
    std::string target;  // the last PATH as typed (raw bytes); the base folder without one
    // Every PATH as typed, in order: each opens as a tab (a desktop's "Open With" names several).
    std::vector<std::string> paths;
    std::uint16_t port = 0;
    bool has_path = false;
    bool serve = false;
    bool new_window = false;
};

// The process ends at once with this status and these texts.
struct LaunchExit {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

struct LaunchReport {
    std::uint64_t days = 30;
};

using LaunchChoice = std::variant<LaunchOptions, LaunchExit, LaunchReport>;

// The five lines of the usage text, newline-terminated.
extern const char* const k_usage_text;

// The arguments after the program name, examined left to right; `base_folder` is the target
// when no PATH is given.
LaunchChoice parse_launch(const std::vector<std::string>& args, std::string base_folder);

// The working folder; HOME when that is "/" or unknown; "." when HOME is unset too.
std::string base_folder();

// parse_launch of the program's own command line from the working folder; a LaunchExit is
// printed and ends the process here, so what comes back is never one.
LaunchChoice parse_command_line(int argc, char** argv);

}  // namespace kiv::app
