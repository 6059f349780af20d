#include "main/handover.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include "instance/single_instance.h"
#include "util/path.h"

namespace kiv::app {

std::string startup_id_from_env() {
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

bool wants_hand_over(const LaunchOptions& options) {
    return !options.serve && !options.new_window;
}

std::optional<std::vector<std::string>> resolve_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
        auto c = util::to_c_path(p);
        if (!c) return std::nullopt;
        char* real = ::realpath(c->c_str(), nullptr);
        if (!real) return std::nullopt;
        out.emplace_back(real);
        std::free(real);
    }
    return out;
}

bool hand_over(const std::vector<std::string>& resolved, const std::string& folder,
               const std::string& startup_id) {
    auto socket = instance::socket_path();
    if (!socket) return false;
    instance::LaunchRequest request;
    request.startup_id = startup_id;
    if (resolved.empty()) {
        request.reopen = true;
        auto home = resolve_paths({folder});
        if (!home) return false;
        request.paths = std::move(*home);
    } else {
        request.paths = resolved;
    }
    if (!instance::send_launch_request(*socket, request)) return false;
    std::string lines;
    for (const auto& p : resolved)
        lines += fmt::format("kiv: opened {} in the running KIV window\n", p);
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    return true;
}

}  // namespace kiv::app
