// Versions of iWork documents saved as folders: the package's own stat stays as it is when a
// file of its Index is rewritten, so its fingerprint covers the Index files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "util/fingerprint.h"
#include "util/test_temp_dir.h"

namespace kiv::util {
namespace {

void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets a file's modification time, `seconds` from now.
void touch_ahead(const std::string& path, long seconds) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {now, now};
    times[1].tv_sec += seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(PackageStamp, IndexFilesChangeTheVersion) {
    TempDir tmp;
    const std::string doc = tmp.path() + "/Talk.key";
    const std::string plain = tmp.path() + "/notes";
    tmp.write("Talk.key/Index/Document.iwa", std::string(100, 'd'));
    tmp.write("Talk.key/Index/Tables/Tile.iwa", std::string(50, 't'));
    tmp.write("Talk.key/Data/pic.jpg", std::string(1000, 'j'));
    tmp.write("notes/Index/page.txt", "p");

    auto before = stat_fingerprint(doc);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->size, 150u);  // the Index files only
    // The record of the page's version and the fingerprint of the caches agree.
    struct stat st {};
    ASSERT_EQ(::stat(doc.c_str(), &st), 0);
    fold_package_folder(doc, st);
    EXPECT_EQ(version_stamp(st), version_stamp(*before));

    struct Step {
        const char* name;
        void (*change)(const std::string& doc);
    } steps[] = {
        {"rewritten in place, same size",
         [](const std::string& d) {
             write(d + "/Index/Document.iwa", std::string(100, 'D'));
             touch_ahead(d + "/Index/Document.iwa", 3600);
         }},
        {"a file deeper down grows",
         [](const std::string& d) { write(d + "/Index/Tables/Tile.iwa", std::string(60, 't')); }},
        {"replaced by rename",
         [](const std::string& d) {
             write(d + "/Index/.new", std::string(7, 'n'));
             ASSERT_EQ(
                 std::rename((d + "/Index/.new").c_str(), (d + "/Index/Document.iwa").c_str()), 0);
         }},
        {"a file added", [](const std::string& d) { write(d + "/Index/Slide2.iwa", "s"); }},
    };
    FileFingerprint last = *before;
    for (const Step& s : steps) {
        s.change(doc);
        auto now = stat_fingerprint(doc);
        ASSERT_TRUE(now) << s.name;
        EXPECT_FALSE(same_stat(*now, last)) << s.name;
        EXPECT_NE(version_stamp(*now), version_stamp(last)) << s.name;
        EXPECT_FALSE(check_fingerprint(doc, last)) << s.name;
        EXPECT_TRUE(check_fingerprint(doc, *now)) << s.name;
        last = *now;
    }

    // Any other folder is its own stat, whatever it holds.
    auto folder = stat_fingerprint(plain);
    ASSERT_TRUE(folder);
    write(plain + "/Index/page.txt", "a longer page");
    touch_ahead(plain + "/Index/page.txt", 7200);
    auto again = stat_fingerprint(plain);
    ASSERT_TRUE(again);
    EXPECT_TRUE(same_stat(*folder, *again));
}

}  // namespace
}  // namespace kiv::util
