/*
 * Tests the order in which temp_folder picks its folder, and that private_folder makes, tightens
 * and rejects folders. EnvKept saves TMPDIR and XDG_RUNTIME_DIR when it is built and puts them
 * back when it is destroyed, so each test leaves the environment as it found it.
 */
#include "util/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "util/test_temp_dir.h"

namespace kiv::util {
namespace {

// TMPDIR and XDG_RUNTIME_DIR as they were before the test.
struct EnvKept {
    // Read at construction, before the test sets anything. An unset variable is kept as nullopt,
    // so the destructor unsets it rather than setting it empty.
    std::optional<std::string> tmp = get("TMPDIR"), run = get("XDG_RUNTIME_DIR");
    static std::optional<std::string> get(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& v) {
        if (v)
            ::setenv(name, v->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvKept() {
        put("TMPDIR", tmp);
        put("XDG_RUNTIME_DIR", run);
    }
};

TEST(TempFolder, TmpdirThenRuntimeDir) {
    EnvKept kept;
    ::setenv("TMPDIR", "/a/tmp", 1);
    ::setenv("XDG_RUNTIME_DIR", "/b/run", 1);
    EXPECT_EQ(temp_folder().value(), "/a/tmp");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_folder().value(), "/b/run");
    // A relative value would name another folder once the working folder changes.
    ::setenv("TMPDIR", "rel", 1);
    EXPECT_EQ(temp_folder().value(), std::filesystem::current_path().string() + "/rel");
}

TEST(TempFolder, PrivateFolderIsMadeClosedAndChecked) {
    TempDir tmp;
    std::string base = tmp.path();
    struct stat st {};

    std::string fresh = base + "/fresh";
    ASSERT_EQ(private_folder(fresh).value(), fresh);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string open = base + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // chmod after mkdir because the umask reduces mkdir's mode. 0777 gives group and other access
    // for private_folder to take away.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_TRUE(private_folder(open).has_value());
    ASSERT_EQ(::stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A planted symbolic link to someone's folder is not our folder.
    std::string link = base + "/link";
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_EQ(private_folder(link).error(), "temporary folder " + link + ": not a folder");

    // Giving a folder to another owner needs root, so this case runs only under root.
    if (::geteuid() == 0) {
        std::string foreign = base + "/foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(private_folder(foreign).error(),
                  "temporary folder " + foreign + ": owned by another user");
    }
}

}  // namespace
}  // namespace kiv::util
