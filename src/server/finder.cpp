#include "server/finder.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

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

using AppRef = std::unique_ptr<GAppInfo, decltype(&g_object_unref)>;

// Whether the application is this viewer: its own entry, or one whose command is one of our
// programs.
bool is_own_app(GAppInfo* app) {
    const char* id = g_app_info_get_id(app);
    if (id && std::string_view(id) == "kiv.desktop") return true;
    // The command's program as the entry's quoting gives it (g_app_info_get_executable keeps
    // the quotes of Exec="/opt/kiv/bin/kiv").
    const char* command = g_app_info_get_commandline(app);
    gchar** argv = nullptr;
    if (!command || !g_shell_parse_argv(command, nullptr, &argv, nullptr)) return false;
    std::string_view name = argv[0];
    name.remove_prefix(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    bool own = name == "kiv" || name == "kiv-viewer" || name == "kiv-cli";
    g_strfreev(argv);
    return own;
}

// Starts `app` on `folder` with its standard streams on the null device. GIO starts it detached:
// nothing is left to reap.
Result<void> launch_app(GAppInfo* app, const std::string& folder) {
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return fail("reveal: " + util::os_error_text(errno));
    std::string uri = "file://" + util::percent_encode(folder);
    GList uris{uri.data(), nullptr, nullptr};
    GError* error = nullptr;
    bool started = G_IS_DESKTOP_APP_INFO(app)
                       ? g_desktop_app_info_launch_uris_as_manager_with_fds(
                             G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                             nullptr, nullptr, nullptr, null_fd, null_fd, null_fd, &error)
                       : g_app_info_launch_uris(app, &uris, nullptr, &error);
    ::close(null_fd);
    if (started) return {};
    std::string text = "reveal: " + std::string(error ? error->message : "the launch failed");
    if (error) g_error_free(error);
    return fail(text);
}

// Opens `folder` with the desktop's folder handler, never with this viewer: where the desktop
// would choose KIV (its entry once listed folders), the next handler that is not KIV is launched.
Result<void> open_folder(const std::string& folder, const DesktopTools& tools) {
    // The desktop's choice first, then every other application that opens folders.
    std::vector<AppRef> handlers;
    if (GAppInfo* chosen = g_app_info_get_default_for_type("inode/directory", false))
        handlers.emplace_back(chosen, &g_object_unref);
    GList* all = g_app_info_get_all_for_type("inode/directory");
    for (GList* l = all; l; l = l->next)
        handlers.emplace_back(G_APP_INFO(g_object_ref(l->data)), &g_object_unref);
    g_list_free_full(all, g_object_unref);
    auto other = std::find_if(handlers.begin(), handlers.end(),
                              [](const AppRef& app) { return !is_own_app(app.get()); });
    // Nothing but KIV opens folders: `gio open` would only exit with status 2 or come back here.
    if (other == handlers.end()) return fail("reveal: no file manager is installed");
    if (other != handlers.begin()) return launch_app(other->get(), folder);
    auto run = start_program({tools.gio, "open", folder}, tools.wait);
    if (!run) return fail("reveal: " + run.error());
    if (!run->running && !run->success)
        return fail("reveal: gio open exited with " + run->status_text);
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
