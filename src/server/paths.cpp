#include "server/paths.h"

namespace kiv::server {

namespace {

// Drops trailing separators and trailing "." components (but keeps a leading "." and the
// root's own "/").
std::string_view trim_tail(std::string_view s) {
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
        if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
            s.remove_suffix(1);
            continue;
        }
        return s;
    }
}

}  // namespace

PathSplit split_path(std::string_view path) {
    PathSplit out;
    std::string_view s = trim_tail(path);
    if (s.empty() || s == "/") return out;  // the empty path and the root
    std::size_t slash = s.rfind('/');
    std::string_view comp = slash == std::string_view::npos ? s : s.substr(slash + 1);
    std::string_view rest =
        slash == std::string_view::npos ? std::string_view() : s.substr(0, slash);
    if (slash != std::string_view::npos) {
        // The parent keeps the leading "/" of an absolute path.
        rest = trim_tail(rest.empty() ? std::string_view("/") : s.substr(0, slash + 1));
        if (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    }
    if (comp != "." && comp != "..") out.name = comp;
    out.parent = rest;
    return out;
}

}  // namespace kiv::server
