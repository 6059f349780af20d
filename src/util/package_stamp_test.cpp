// Versions of iWork documents saved as folders: the package's own stat stays as it is when a
// file of its Index, or its Index.zip, is rewritten, so its fingerprint covers what is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Writes `bytes` over the file in place (same inode), as an editor saving over it does.
void write_in_place(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// After a save of `doc`: its fingerprint is another version than `last`, which it becomes.
void expect_new_version(const std::string& doc, const char* name, FileFingerprint& last) {
    auto now = stat_fingerprint(doc);
    ASSERT_TRUE(now) << name;
    EXPECT_FALSE(same_stat(*now, last)) << name;
    EXPECT_NE(version_stamp(*now), version_stamp(last)) << name;
    EXPECT_FALSE(check_fingerprint(doc, last)) << name;
    EXPECT_TRUE(check_fingerprint(doc, *now)) << name;
    last = *now;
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
        expect_new_version(doc, s.name, last);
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

TEST(PackageStamp, IndexZipChangesTheVersion) {
    TempDir tmp;
    const std::string doc = tmp.path() + "/Sheet.numbers";
    const std::string zip = tmp.write("Sheet.numbers/Index.zip", std::string(100, 'z'));
    tmp.write("Sheet.numbers/Data/pic.jpg", std::string(1000, 'j'));
    tmp.write("Sheet.numbers/preview.jpg", std::string(300, 'p'));

    auto before = stat_fingerprint(doc);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->size, 100u);  // the zip's, not the folder's
    EXPECT_EQ(before->ino, static_cast<std::uint64_t>(stat_of(doc).st_ino));
    // The page's version (meta, the watch) and the caches' fingerprint agree.
    struct stat st = stat_of(doc);
    fold_package_folder(doc, st);
    EXPECT_EQ(version_stamp(st), version_stamp(*before));
    EXPECT_EQ(package_index_zip(doc, stat_of(doc)), zip);

    struct Step {
        const char* name;
        void (*change)(const std::string& zip);
    } steps[] = {
        {"rewritten in place, same size, its time set ahead",
         [](const std::string& z) {
             write_in_place(z, std::string(100, 'Z'));
             touch_ahead(z, 3600);
         }},
        {"rewritten in place again, same size: its time goes back",
         [](const std::string& z) { write_in_place(z, std::string(100, 'y')); }},
        {"rewritten in place, same size, its time kept",
         [](const std::string& z) {
             struct stat old = stat_of(z);
             write_in_place(z, std::string(100, 'x'));
             struct timespec times[2] = {old.st_atim, old.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, z.c_str(), times, 0), 0);
         }},
        {"emptied", [](const std::string& z) { write_in_place(z, ""); }},
        {"written again", [](const std::string& z) { write_in_place(z, std::string(80, 'w')); }},
        {"replaced by rename",
         [](const std::string& z) {
             const std::string next = z.substr(0, z.rfind('/')) + "/.Index.zip.new";
             std::ofstream(next, std::ios::binary) << std::string(80, 'r');
             ASSERT_EQ(std::rename(next.c_str(), z.c_str()), 0);
         }},
    };
    FileFingerprint last = *before;
    for (const Step& s : steps) {
        // File times come from a clock that moves in ticks of a few milliseconds: each save
        // here lands on a later tick, as saves by hand do.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.change(zip);
        expect_new_version(doc, s.name, last);
    }
    EXPECT_EQ(last.size, 80u);

    // What the reader does not take of a folder leaves the version alone: the pictures (a
    // folder package has no preview shown) and, once an Index folder is there, the zip.
    write_in_place(doc + "/preview.jpg", std::string(300, 'P'));
    write_in_place(doc + "/Data/pic.jpg", std::string(1000, 'J'));
    auto same = stat_fingerprint(doc);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same_stat(*same, last));
    tmp.write("Sheet.numbers/Index/Document.iwa", std::string(40, 'd'));
    auto indexed = stat_fingerprint(doc);
    ASSERT_TRUE(indexed);
    EXPECT_EQ(indexed->size, 40u);
    EXPECT_EQ(package_index_zip(doc, stat_of(doc)), std::nullopt);
    write_in_place(zip, std::string(90, 'q'));
    touch_ahead(zip, 7200);
    auto beside = stat_fingerprint(doc);
    ASSERT_TRUE(beside);
    EXPECT_TRUE(same_stat(*beside, *indexed));

    // Only a package folder is folded with its zip: another folder, a package folder holding
    // neither Index nor Index.zip, one whose Index.zip is no file, and a package saved as one
    // zip file keep their own records.
    tmp.write("notes/Index.zip", std::string(100, 'z'));
    tmp.write("Old.pages/index.xml.gz", "x");
    tmp.write("Odd.key/Index.zip/Document.iwa", "d");
    tmp.write("Single.key", std::string(100, 'k'));
    for (const char* name : {"notes", "Old.pages", "Odd.key", "Single.key"}) {
        const std::string path = tmp.path(name);
        auto fp = stat_fingerprint(path);
        ASSERT_TRUE(fp) << name;
        EXPECT_EQ(version_stamp(*fp), version_stamp(stat_of(path))) << name;
    }
    EXPECT_EQ(package_index_zip(tmp.path("notes"), stat_of(tmp.path("notes"))), std::nullopt);
    EXPECT_EQ(package_index_zip(tmp.path("Single.key"), stat_of(tmp.path("Single.key"))),
              std::nullopt);
}

}  // namespace
}  // namespace kiv::util
