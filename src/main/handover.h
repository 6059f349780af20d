// Handing a launch of `kiv` to the viewer that already runs, before any windowing library is
// loaded: the launcher program calls it first, the viewer program again while another viewer
// holds the instance, and kiv-cli speaks the same launch message. Kept free of GTK and of the
// server, so the launcher stays small.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "main/launch.h"

namespace kiv::app {

// How long a launch that lost the instance to another viewer waits for it to listen.
inline constexpr std::chrono::milliseconds k_claim_wait{10000};
inline constexpr std::chrono::milliseconds k_claim_retry{20};

// Whether `options` is a launch that a running viewer takes: anything but --serve.
bool wants_hand_over(const LaunchOptions& options);

// The paths as the viewer opens them: each made canonical (links, "." and ".." resolved); one
// that cannot be (a missing file, a dangling link) is kept as typed, made absolute from the
// working folder, so that it opens as a missing-file tab like any other, and has its problem
// "{path as typed}: {system text}" (empty for a path that resolved).
struct ResolvedPaths {
    std::vector<std::string> paths;
    std::vector<std::string> problems;  // one for each path
    bool all_found() const;
};
ResolvedPaths resolve_paths(const std::vector<std::string>& paths);

// Writes "kiv: {problem}" for each path that has one to standard error.
void report_problems(const std::vector<std::string>& problems);

// Offers the launch to the viewer at the socket path: the resolved paths, each a tab (with
// `new_window` the first in a new window), or with none a reopen (the front window raised, else a
// new window on `folder`; with `new_window` always a new window on it), with the startup id.
// true when the viewer took it; then "kiv: opened {} in the running KIV window" is written to
// standard error for each path that resolved, and the problems for the others. Every failure is
// silent.
bool hand_over(const ResolvedPaths& resolved, const std::string& folder,
               const std::string& startup_id, bool new_window);

}  // namespace kiv::app
