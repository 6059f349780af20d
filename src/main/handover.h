// Handing a launch of `kiv` to the viewer that already runs, before any windowing library is
// loaded: the launcher program calls it first, and the viewer program again (two launches at
// once). Kept free of GTK and of the server, so the launcher stays small.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "main/launch.h"

namespace kiv::app {

// Set by the launcher for the viewer it becomes after a hand-off that no viewer took.
inline constexpr const char* k_handoff_tried_env = "KIV_HANDOFF_TRIED";

// The desktop's startup notification for this launch: DESKTOP_STARTUP_ID (X11), else
// XDG_ACTIVATION_TOKEN (Wayland); empty without either.
std::string startup_id_from_env();

// Whether `options` is a launch that a running viewer takes: not --serve, not --new.
bool wants_hand_over(const LaunchOptions& options);

// The paths made canonical (symbolic links, "." and ".." resolved); none when one of them cannot
// be (the viewer itself then reports it).
std::optional<std::vector<std::string>> resolve_paths(const std::vector<std::string>& paths);

// Offers the launch to the viewer at the socket path: the resolved paths, each a tab, or with
// none a reopen (the front window raised, else a new window on `folder`), with the startup id.
// true when the viewer took it; then "kiv: opened {} in the running KIV window" is written to
// standard error for each path. Every failure is silent.
bool hand_over(const std::vector<std::string>& resolved, const std::string& folder,
               const std::string& startup_id);

}  // namespace kiv::app
