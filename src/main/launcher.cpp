// The program kiv: a small launcher. A desktop launch, a second `kiv FILE` or `cmd | kiv` mostly
// finds a viewer already running; this program hands it the launch over the single-instance
// socket without loading GTK and WebKitGTK (which cost ten times the hand-off itself). Only
// when no viewer takes it does it become the viewer, by exec of the viewer program kiv-viewer
// (same process, same arguments and environment, so the desktop's startup id reaches its first
// window).
#include <errno.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli/client.h"
#include "instance/single_instance.h"
#include "main/handover.h"
#include "main/launch.h"
#include "util/encode.h"
#include "util/sync.h"

#ifndef KIV_VIEWER_FROM_BIN
#define KIV_VIEWER_FROM_BIN "../libexec/kiv/kiv-viewer"
#endif

namespace {

using namespace kiv;

void say(const std::string& text) {
    std::string line = "kiv: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The viewer program: next to this one (the build folder), else where `cmake --install` puts it
// relative to the programs' folder.
std::optional<std::string> viewer_program() {
    std::string self(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) return std::nullopt;
    self.resize(std::size_t(n));
    std::string dir = self.substr(0, self.rfind('/') + 1);
    for (std::string candidate : {dir + "kiv-viewer", dir + KIV_VIEWER_FROM_BIN})
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    return std::nullopt;
}

[[noreturn]] void become_viewer(const std::string& viewer, char** argv) {
    std::fflush(stderr);
    ::execv(viewer.c_str(), argv);
    say(fmt::format("start {}: {}", viewer, util::os_error_text(errno)));
    util::exit_now(1);
}

}  // namespace

int main(int argc, char** argv) {
    app::LaunchChoice choice = app::parse_command_line(argc, argv);
    auto viewer = viewer_program();
    if (!viewer) {
        say("no kiv-viewer program next to kiv");
        util::exit_now(1);
    }
    auto* options = std::get_if<app::LaunchOptions>(&choice);
    if (!options || options->serve) become_viewer(*viewer, argv);

    // Standard input piped into kiv (or "kiv -") streams into a tab, as with kiv-cli.
    bool explicit_stream = false;
    std::vector<std::string> named;
    for (const auto& p : options->paths) {
        if (p == "-")
            explicit_stream = true;
        else
            named.push_back(p);
    }
    if (explicit_stream || (named.empty() && !options->new_window && cli::stdin_is_streamable())) {
        cli::ClientArgs client;
        client.paths = std::move(named);
        client.new_window = options->new_window;
        client.stream = explicit_stream;
        // Empty piped input names nothing: that is a plain `kiv`.
        util::exit_now(cli::run_client(client, *viewer, [&]() -> int {
            if (app::hand_over({}, app::base_folder(), instance::startup_id_from_env(), false))
                return 0;
            become_viewer(*viewer, argv);
        }));
    }

    // The viewer claims the instance and, when another one holds it, hands over itself; this is
    // the quick path past GTK for the usual case of a viewer that already listens.
    if (app::wants_hand_over(*options) &&
        app::hand_over(app::resolve_paths(options->paths), options->target,
                       instance::startup_id_from_env(), options->new_window))
        util::exit_now(0);
    become_viewer(*viewer, argv);
}
