// /api/meta: what a path is, what it is called, how big it is, which version this is and which
// viewer shows it. Keeps nothing between calls; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kiv::server {

// {"kind":..,"name":..,"path":..,"parent":..,"ext":..,"size":N,"v":..,"refine":b,"preview":..}.
// Errors: "meta: {os error}" (status), "meta: detect: {os error}" (kind detection).
Result<std::string> api_meta(std::string_view path);

// The watcher's metadata function: the answer, or nothing when it fails.
std::optional<std::string> watch_meta(const std::string& path);

}  // namespace kiv::server
