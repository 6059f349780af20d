// The last component and the parent of a path, taken from its text alone (nothing is resolved).
// Components are split at "/"; repeated and trailing separators and "." components after the
// first do not count. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace kiv::server {

struct PathSplit {
    // The last component when it is an ordinary name (not the root, "." or "..").
    std::optional<std::string_view> name;
    // The path without its last component when that component is a name, "." or "..";
    // nothing for the root and the empty path. "/a/b.txt" -> "/a", "/a" -> "/", "a" -> "".
    std::optional<std::string_view> parent;
};

PathSplit split_path(std::string_view path);

}  // namespace kiv::server
