/*
 * Turns launch paths into what the viewer opens and offers a launch to a running viewer over the
 * instance socket. resolve_paths keeps paths and problems index-aligned, one of each per input,
 * and report_problems and hand_over rely on that when pairing a message with its path. hand_over
 * writes its per-path lines only after the request was sent, so a hand-off that fails prints
 * nothing and the caller can start a viewer instead.
 */
#include "main/handover.h"

#include <errno.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include "instance/single_instance.h"
#include "util/encode.h"
#include "util/path.h"

namespace kiv::app {

bool wants_hand_over(const LaunchOptions& options) {
    return !options.serve;
}

// An empty problem string marks a path that resolved.
bool ResolvedPaths::all_found() const {
    for (const auto& p : problems)
        if (!p.empty()) return false;
    return true;
}

ResolvedPaths resolve_paths(const std::vector<std::string>& paths) {
    ResolvedPaths out;
    out.paths.reserve(paths.size());
    for (const auto& p : paths) {
        auto c = util::to_c_path(p);
        if (!c) {
            // A NUL cannot come from a command line; the name is kept and names no file.
            out.problems.push_back(fmt::format("{}: {}", util::lossy_utf8(p), c.error()));
            out.paths.push_back(p);
            continue;
        }
        // realpath with a null buffer returns malloc'd memory, hence the free after copying.
        if (char* real = ::realpath(c->c_str(), nullptr)) {
            out.paths.emplace_back(real);
            // An empty problem keeps the two vectors aligned.
            out.problems.emplace_back();
            std::free(real);
            continue;
        }
        // errno is saved at once, before formatting calls can change it.
        int err = errno;
        out.problems.push_back(
            fmt::format("{}: {}", util::lossy_utf8(p), util::os_error_words(err)));
        std::string whole = p;
        if (!whole.starts_with('/')) {
            std::string cwd = base_folder();
            // The root case avoids "//": with cwd "/" and "a" the result is "/a".
            whole = (cwd == "/" ? "" : cwd) + "/" + p;
        }
        out.paths.push_back(std::move(whole));
    }
    return out;
}

void report_problems(const std::vector<std::string>& problems) {
    std::string lines;
    for (const auto& p : problems)
        if (!p.empty()) lines += "kiv: " + p + "\n";
    std::fwrite(lines.data(), 1, lines.size(), stderr);
}

bool hand_over(const ResolvedPaths& resolved, const std::string& folder,
               const std::string& startup_id, bool new_window) {
    auto socket = instance::socket_path();
    if (!socket) return false;
    instance::LaunchRequest request;
    request.startup_id = startup_id;
    request.new_window = new_window;
    // With no paths the launch is a reopen, and it fails when the folder itself does not resolve.
    if (resolved.paths.empty()) {
        request.reopen = !new_window;
        auto home = resolve_paths({folder});
        if (!home.all_found()) return false;
        request.paths = std::move(home.paths);
    } else {
        request.paths = resolved.paths;
    }
    if (!instance::send_launch_request(*socket, request)) return false;
    std::string lines;
    // Lines follow the resolved paths, not the request, so a reopen prints nothing.
    for (std::size_t i = 0; i < resolved.paths.size(); ++i) {
        if (!resolved.problems[i].empty())
            lines += "kiv: " + resolved.problems[i] + "\n";
        else
            lines += fmt::format("kiv: opened {} in the running KIV window\n", resolved.paths[i]);
    }
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    return true;
}

}  // namespace kiv::app
