/*
 * Picks the per-user temporary folder from the environment or a uid-named folder under /tmp, and
 * makes or checks a folder so that only its owner can reach it.
 */
#include "util/temp_folder.h"

#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "util/encode.h"
#include "util/path.h"

namespace kiv::util {

Result<std::string> temp_folder() {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"})
        if (const char* v = std::getenv(name); v && *v) return absolute_path(v);
    return private_folder(fmt::format("/tmp/kiv-{}", ::getuid()));
}

Result<std::string> private_folder(std::string dir) {
    auto bad = [&](std::string detail) {
        return fail(fmt::format("temporary folder {}: {}", dir, detail));
    };
    // EEXIST is not an error: a folder that is already there goes on to the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return bad(os_error_text(errno));
    struct stat st {};
    // lstat rather than stat, so a symbolic link is judged as itself and fails the folder test.
    if (::lstat(dir.c_str(), &st) != 0) return bad(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return bad("not a folder");
    if (st.st_uid != ::getuid()) return bad("owned by another user");
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return bad(os_error_text(errno));
    return dir;
}

}  // namespace kiv::util
