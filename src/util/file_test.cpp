#include "util/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "util/encode.h"
#include "util/path.h"
#include "util/test_temp_dir.h"

namespace kiv::util {
namespace {

// A named pipe without a writer would block a plain open() for ever; a device would read
// without end. Both are refused on the descriptor, at once.
TEST(OpenRegular, TakesOnlyRegularFilesAndNeverBlocks) {
    TempDir tmp;
    std::string file = tmp.path() + "/a.md";
    std::ofstream(file) << "text";
    std::string fifo = tmp.path() + "/b.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto ok = open_regular(file);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->status().st_size, 4);
    char buf[8];
    EXPECT_EQ(::read(ok->get(), buf, sizeof buf), 4);

    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {fifo, std::string(k_not_regular_text)},
        {"/dev/null", std::string(k_not_regular_text)},
        {tmp.path(), os_error_text(EISDIR)},
        {tmp.path() + "/missing", os_error_text(ENOENT)},
        {std::string("a\0b", 3), std::string(k_nul_path_text)},
    };
    for (const Case& c : cases) {
        auto r = open_regular(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
}

TEST(OpenRegular, TheHolderClosesUnlessReleased) {
    TempDir tmp;
    std::string file = tmp.path() + "/a";
    std::ofstream(file) << "x";
    int fd;
    {
        auto f = open_regular(file);
        ASSERT_TRUE(f);
        fd = f->get();
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    auto f = open_regular(file);
    ASSERT_TRUE(f);
    fd = f->release();
    f = open_regular(file);  // the old holder is empty: nothing is closed twice
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
}

}  // namespace
}  // namespace kiv::util
