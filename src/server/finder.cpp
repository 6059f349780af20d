#include "server/finder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kind/kind.h"
#include "server/paths.h"
#include "server/spawn.h"
#include "util/encode.h"
#include "util/path.h"

namespace kiv::server {

namespace {

// The absolute path of an executable `name` in the tool folders; when none holds it, the path in
// the first folder, which then fails to start with the system's "no such file" text.
std::string find_tool(std::string_view name, bool optional = false) {
    std::vector<std::string> dirs;
    if (const char* hook = std::getenv("KIV_TOOLS_DIR"); hook && *hook)
        dirs.emplace_back(hook);
    else
        dirs = {"/usr/local/bin", "/usr/bin", "/bin"};
    for (const auto& d : dirs) {
        std::string p = d + "/" + std::string(name);
        auto c = util::to_c_path(p);
        if (c && ::access(c->c_str(), X_OK) == 0) return p;
    }
    return optional ? std::string() : dirs.front() + "/" + std::string(name);
}

}  // namespace

DesktopTools installed_desktop_tools() {
    DesktopTools t;
    t.gdbus = find_tool("gdbus");
    t.gio = find_tool("gio");
    const ArchiveTool known[] = {
        {"file-roller", "", {"--extract-here"}},
        {"ark", "", {"--batch", "--autodestination"}},
        {"engrampa", "", {"--extract-here"}},
    };
    for (const auto& k : known) {
        std::string p = find_tool(k.name, true);
        if (!p.empty()) t.archive_tools.push_back({k.name, p, k.flags});
    }
    return t;
}

Result<void> reveal_in_finder(std::string_view path, const DesktopTools& tools) {
    if (path.empty() || path.front() != '/')
        return fail("reveal: not an absolute path: " + util::lossy_utf8(path));
    if (auto c = util::to_c_path(path); !c) return fail("reveal: " + c.error());
    // Percent-encoded, the URI holds no quote or bracket that could end the D-Bus argument,
    // and any byte of the path (newline, invalid UTF-8) survives.
    std::string uri = "file://" + util::percent_encode(path);
    auto shown = start_program(
        {tools.gdbus, "call", "--session", "--timeout", "10", "--dest",
         "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
         "--method", "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""},
        tools.wait);
    // Exited 0, or still waiting for a file manager that is starting up: the bus has it.
    if (shown && (shown->success || shown->running)) return {};
    // No file manager on the bus: open the folder that holds the file.
    PathSplit split = split_path(path);
    std::string folder(split.parent ? *split.parent : path);
    auto run = start_program({tools.gio, "open", folder}, tools.wait);
    if (!run) return fail("reveal: " + run.error());
    if (!run->running && !run->success)
        return fail("reveal: gio open exited with " + run->status_text);
    return {};
}

Result<void> reveal_in_finder(std::string_view path) {
    return reveal_in_finder(path, installed_desktop_tools());
}

Result<void> extract_archive(std::string_view path, const DesktopTools& tools) {
    auto not_a_file = [&] { return fail("extract: not a file: " + util::lossy_utf8(path)); };
    if (path.empty() || path.front() != '/') return not_a_file();
    auto c = util::to_c_path(path);
    struct stat st {};
    if (!c || ::stat(c->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_a_file();
    auto kind = kind::detect_kind(path);
    if (!kind) return fail("extract: " + kind.error());
    // The desktop's archive tools open every format the viewer lists, 7z included.
    if (*kind != kind::FileKind::zip) return fail("extract: not an archive");
    if (tools.archive_tools.empty())
        return fail("extract: no archive tool is installed (file-roller, ark or engrampa)");
    const ArchiveTool& tool = tools.archive_tools.front();
    std::vector<std::string> argv{tool.path};
    argv.insert(argv.end(), tool.flags.begin(), tool.flags.end());
    argv.emplace_back(path);
    auto run = start_program(argv, tools.wait);
    if (!run) return fail("extract: " + run.error());
    if (!run->running && !run->success)
        return fail("extract: " + tool.name + " exited with " + run->status_text);
    return {};
}

Result<void> extract_archive(std::string_view path) {
    return extract_archive(path, installed_desktop_tools());
}

}  // namespace kiv::server
