#include "server/finder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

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

// The desktop file of an application id, in the data folders of the XDG base directory rules.
std::string desktop_file(const std::string& id) {
    std::vector<std::string> dirs;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home && *data_home == '/')
        dirs.emplace_back(data_home);
    else if (home && *home == '/')
        dirs.push_back(std::string(home) + "/.local/share");
    std::string_view rest = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    if (rest.empty()) rest = "/usr/local/share:/usr/share";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view d = rest.substr(0, colon);
        if (d.starts_with('/')) dirs.emplace_back(d);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    for (const auto& d : dirs) {
        std::string p = d + "/applications/" + id;
        if (::access(p.c_str(), R_OK) == 0) return p;
    }
    return {};
}

// Whether the application is this viewer: its own entry, or one whose command is one of our
// programs.
bool is_own_entry(const std::string& id) {
    if (id == "kiv.desktop") return true;
    std::string file = desktop_file(id);
    if (file.empty()) return false;
    std::ifstream in(file, std::ios::binary);
    std::string text(64 * 1024, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(std::size_t(in.gcount()));
    std::string_view t = text;
    for (std::size_t at = 0; (at = t.find("\nExec=", at)) != std::string_view::npos; ++at) {
        std::string_view cmd = t.substr(at + 6);
        cmd = cmd.substr(0, cmd.find_first_of(" \n"));
        cmd = cmd.substr(cmd.rfind('/') == std::string_view::npos ? 0 : cmd.rfind('/') + 1);
        if (cmd == "kiv" || cmd == "kiv-viewer" || cmd == "kiv-cli") return true;
    }
    return false;
}

// The folder handlers gio knows for inode/directory: the default first, then the others. None
// when gio could not tell (it failed to start or failed): `gio open` then says why.
std::optional<std::vector<std::string>> folder_handlers(const DesktopTools& tools) {
    auto run = run_program({tools.gio, "mime", "inode/directory"}, {{"LC_ALL", "C"}}, true);
    std::vector<std::string> ids;
    if (!run || !run->success) return std::nullopt;
    std::string_view out = run->out;
    while (!out.empty()) {
        auto nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
        std::string id;
        if (line.starts_with("Default application for ")) {
            if (auto colon = line.rfind(": "); colon != std::string_view::npos)
                id = std::string(util::trim_white_space(line.substr(colon + 2)));
        } else if (line.starts_with('\t')) {
            id = std::string(util::trim_white_space(line));
        }
        if (id.ends_with(".desktop") && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    return ids;
}

// Opens `folder` with the desktop's folder handler, never with this viewer: where the desktop
// would choose KIV (its entry once listed folders), the next handler that is not KIV is launched.
Result<void> open_folder(const std::string& folder, const DesktopTools& tools) {
    auto listed = folder_handlers(tools);
    // Nothing opens folders: `gio open` would only exit with status 2.
    if (listed && listed->empty()) return fail("reveal: no file manager is installed");
    std::vector<std::string> handlers = listed.value_or(std::vector<std::string>{});
    std::vector<std::string> argv{tools.gio, "open", folder};
    if (!handlers.empty() && is_own_entry(handlers.front())) {
        std::string other;
        for (const auto& id : handlers)
            if (!is_own_entry(id) && !(other = desktop_file(id)).empty()) break;
        if (other.empty()) return fail("reveal: no file manager is installed");
        argv = {tools.gio, "launch", other, folder};
    }
    auto run = start_program(argv, tools.wait);
    if (!run) return fail("reveal: " + run.error());
    if (!run->running && !run->success)
        return fail("reveal: gio " + argv[1] + " exited with " + run->status_text);
    return {};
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
    return open_folder(std::string(split.parent ? *split.parent : path), tools);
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
