/*
 * Tests where TempDir makes its folder and what its path, write, read and make_dir helpers return.
 * It also checks that removal takes everything inside, even folders closed to their owner, but
 * nothing that links reach. TmpdirGuard sets or clears TMPDIR for one scope.
 */
#include "util/test_temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::util {
namespace {

namespace fs = std::filesystem;

// Sets (or, given nothing, clears) TMPDIR for one scope and puts the old value back.
class TmpdirGuard {
  public:
    explicit TmpdirGuard(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value)
            ::setenv("TMPDIR", value->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~TmpdirGuard() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

  private:
    std::optional<std::string> old_;
};

TEST(TempDir, MadeUnderTmpdirAndRemovedWithAllInsideButNotWhatLinksReach) {
    // Made before TMPDIR changes and outlasting tmp, so the test can check afterwards what tmp's
    // removal left.
    TempDir outside;
    outside.write("keep/kept.txt", "still here");
    std::string made;
    {
        TmpdirGuard guard(outside.path());
        TempDir tmp("kiv-own");
        made = tmp.path();
        EXPECT_TRUE(made.starts_with(outside.path() + "/kiv-own-")) << made;
        struct stat st {};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 077, 0u);  // private, as mkdtemp makes it

        EXPECT_EQ(tmp.path("a/b"), made + "/a/b");
        // The zero byte checks that write and read keep all three bytes rather than stopping at
        // the NUL.
        std::string bytes("x\0y", 3);
        EXPECT_EQ(tmp.write("a/b/c.bin", bytes), made + "/a/b/c.bin");
        EXPECT_EQ(tmp.read("a/b/c.bin"), bytes);
        tmp.write("a/b/c.bin", "z");  // replaced, not appended
        EXPECT_EQ(tmp.read("a/b/c.bin"), "z");
        EXPECT_EQ(tmp.read("none"), "");
        EXPECT_TRUE(fs::is_directory(tmp.make_dir("d/e")));
        // Links to the outside folder and to a file in it, and a folder closed to its owner.
        fs::create_directory_symlink(outside.path() + "/keep", made + "/d/to-folder");
        fs::create_symlink(outside.path("keep/kept.txt"), made + "/to-file");
        // d/e loses all access and d loses write, so removal must give the owner access back
        // before it can list and empty them.
        ASSERT_EQ(::chmod((made + "/d/e").c_str(), 0), 0);
        ASSERT_EQ(::chmod((made + "/d").c_str(), 0500), 0);
    }
    // symlink_status, so even a leftover dangling link at that path would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    EXPECT_EQ(outside.read("keep/kept.txt"), "still here");
}

TEST(TempDir, EachIsItsOwnAndWithoutTmpdirUnderTmp) {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    TmpdirGuard guard(std::nullopt);
    TempDir c;
    EXPECT_TRUE(c.path().starts_with("/tmp/kiv-test-")) << c.path();
}

TEST(TempDir, AFolderThatCannotBeMadeThrows) {
    TempDir outside;
    TmpdirGuard guard(outside.path("missing"));
    // mkdtemp fails because the parent folder does not exist.
    EXPECT_THROW(TempDir(), std::system_error);
}

}  // namespace
}  // namespace kiv::util
