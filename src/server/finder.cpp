#include "server/finder.h"

#include <sys/stat.h>

#include <cerrno>

#include "kind/kind.h"
#include "server/paths.h"
#include "server/spawn.h"
#include "util/encode.h"
#include "util/path.h"

namespace kiv::server {

Result<void> reveal_in_finder(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return fail("reveal: not an absolute path: " + util::lossy_utf8(path));
    if (auto c = util::to_c_path(path); !c) return fail("reveal: " + c.error());
    // The file URI is percent-encoded, so it cannot close the quotes of the D-Bus argument.
    std::string uri = "file://" + util::percent_encode(path);
    auto shown = run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                              "--object-path", "/org/freedesktop/FileManager1", "--method",
                              "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""},
                             {}, false);
    if (shown && shown->success) return {};
    // No file manager on the bus: open the folder that holds the file.
    PathSplit split = split_path(path);
    std::string folder(split.parent ? *split.parent : path);
    auto run = run_program({"gio", "open", folder}, {}, false);
    if (!run) return fail("reveal: " + run.error());
    if (!run->success) return fail("reveal: open -R exited with " + run->status_text);
    return {};
}

Result<void> extract_archive(std::string_view path) {
    auto not_a_file = [&] { return fail("extract: not a file: " + util::lossy_utf8(path)); };
    if (path.empty() || path.front() != '/') return not_a_file();
    auto c = util::to_c_path(path);
    struct stat st {};
    if (!c || ::stat(c->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_a_file();
    auto kind = kind::detect_kind(path);
    if (!kind) return fail("extract: " + kind.error());
    if (*kind != kind::FileKind::zip) return fail("extract: not an archive");
    if (kind::lower_extension(path) == "7z") return fail("extract: Archive Utility can't open 7z files");

    const std::vector<std::vector<std::string>> tools{
        {"file-roller", "--extract-here", std::string(path)},
        {"ark", "--batch", "--autodestination", std::string(path)},
        {"engrampa", "--extract-here", std::string(path)},
    };
    for (const auto& argv : tools) {
        auto run = run_program(argv, {}, false);
        if (!run) continue;  // not installed: try the next one
        if (!run->success) return fail("extract: open exited with " + run->status_text);
        return {};
    }
    return fail("extract: no archive tool is installed (file-roller, ark or engrampa)");
}

}  // namespace kiv::server
