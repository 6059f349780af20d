#include "util/fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "util/encode.h"
#include "util/test_temp_dir.h"

namespace kiv::util {
namespace {

FileFingerprint make(std::string path, std::int64_t dev = 1, std::uint64_t ino = 2,
                     std::uint64_t size = 3, __int128 mtime = 4, __int128 ctime = 5) {
    return FileFingerprint{std::move(path), mtime, ctime, dev, ino, size};
}

TEST(FileFingerprint, EqualityAndOtherVersions) {
    const FileFingerprint base = make("/a/b");
    struct Case {
        FileFingerprint other;
        bool equal;
        bool other_version;
    } cases[] = {
        {make("/a//b/"), true, false},
        {make("/a/./b"), true, false},
        {make("/a/c"), false, false},
        {make("/a/x/../b"), false, false},           // ".." is never resolved
        {make("/a/b", 1, 2, 3, 4, 6), false, true},  // only the status-change time moved
        {make("/a/b", 1, 9, 3, 4, 5), false, true},  // replaced file: new inode
        {make("/a/b", 7, 2, 3, 4, 5), false, true},
        {make("/a/b", 1, 2, 8, 4, 5), false, true},
        {make("/a/b", 1, 2, 3, 9, 5), false, true},
        {make("/a/c", 1, 2, 3, 9, 5), false, false},  // another file altogether
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base == c.other, c.equal) << c.other.path;
        EXPECT_EQ(is_other_version(base, c.other), c.other_version) << c.other.path;
        EXPECT_EQ(is_other_version(c.other, base), c.other_version) << c.other.path;
    }
    EXPECT_FALSE(make("./a") == make("a"));
}

TEST(VersionStamp, WritesHexIdsAndDecimalNanoseconds) {
    struct Case {
        FileFingerprint fp;
        const char* stamp;
    } cases[] = {
        {make("", 16777230, 123456789, 1000, static_cast<__int128>(1700000000) * 1000000000 + 5,
              static_cast<__int128>(1700000100) * 1000000000 + 250),
         "100000e.75bcd15.3e8.1700000000000000005.1700000100000000250"},
        {make("", -1, 0, 0, -1500000000, 0), "ffffffffffffffff.0.0.-1500000000.0"},
        {make("", 0, UINT64_MAX, UINT64_MAX, 0, 0), "0.ffffffffffffffff.ffffffffffffffff.0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(version_stamp(c.fp), c.stamp);
    // 128-bit times hold any 64-bit seconds count.
    __int128 big = static_cast<__int128>(INT64_MAX) * 1000000000 + 999999999;
    EXPECT_EQ(int128_to_string(big), "9223372036854775807999999999");
    EXPECT_EQ(int128_to_string(-big), "-9223372036854775807999999999");
}

TEST(StatFingerprint, ReadsTheFileAndNotesChanges) {
    TempDir dir;
    std::string p = dir.write("a.txt", "hello");
    auto fp = stat_fingerprint(p);
    ASSERT_TRUE(fp) << fp.error();
    EXPECT_EQ(fp->path, p);
    EXPECT_EQ(fp->size, 5u);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(version_stamp(*fp), version_stamp(st));
    EXPECT_TRUE(check_fingerprint(p, *fp));
    // The path is not compared by the re-check.
    EXPECT_TRUE(check_fingerprint(dir.path() + "//a.txt", *fp));

    dir.write("a.txt", "hello, world");
    EXPECT_EQ(check_fingerprint(p, *fp).error(), k_changed_text);
    unlink(p.c_str());
    EXPECT_EQ(check_fingerprint(p, *fp).error(), k_changed_text);
}

// A failed read: changed when the file is another version now, or becomes one while it is as
// fresh as a save in progress; a damaged file that stays so is not, at once when it is old.
TEST(ChangedAfterFailure, WaitsOnlyForFreshFiles) {
    using namespace std::chrono;
    TempDir dir;
    std::string old_file = dir.write("old.bin", "half");
    timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old_file.c_str(), long_ago, 0), 0);
    auto fp = stat_fingerprint(old_file);
    ASSERT_TRUE(fp);
    // Old: nothing is left to watch, so the answer comes at once.
    const AfterFailure old_look = look_after_failure(old_file, *fp);
    EXPECT_FALSE(old_look.changed);
    EXPECT_EQ(old_look.still_left, nanoseconds::zero());
    EXPECT_FALSE(changed_after_failure(old_file, *fp));
    dir.write("old.bin", "whole file");
    EXPECT_TRUE(look_after_failure(old_file, *fp).changed);
    EXPECT_TRUE(changed_after_failure(old_file, *fp));

    // Just written and left so: watched for what the settling time has left after the write,
    // never longer, then false. The clock read around the look tells what it has left.
    std::string fresh = dir.write("fresh.bin", "half");
    fp = stat_fingerprint(fresh);
    ASSERT_TRUE(fp);
    const auto age_ns = [&] {
        return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() -
               static_cast<std::int64_t>(fp->mtime_ns);
    };
    const auto left_after = [](std::int64_t age) {
        return nanoseconds(
            std::clamp<std::int64_t>(duration_cast<nanoseconds>(k_settle_time).count() - age, 0,
                                     duration_cast<nanoseconds>(k_settle_time).count()));
    };
    const std::int64_t age_before = age_ns();
    const AfterFailure fresh_look = look_after_failure(fresh, *fp);
    const std::int64_t age_after = age_ns();
    EXPECT_FALSE(fresh_look.changed);
    EXPECT_LE(fresh_look.still_left, left_after(age_before));
    EXPECT_GE(fresh_look.still_left, left_after(age_after));
    EXPECT_FALSE(changed_after_failure(fresh, *fp));

    // Just written, then written again while it is watched: changed. A machine too busy to let
    // the second write come within the watch gets another try.
    bool changed = false;
    for (int attempt = 0; attempt < 5 && !changed; ++attempt) {
        const std::string name = "fresh" + std::to_string(attempt) + ".bin";
        fresh = dir.write(name, "half");
        fp = stat_fingerprint(fresh);
        ASSERT_TRUE(fp);
        std::thread writer([&] {
            std::this_thread::sleep_for(k_settle_time / 10);
            dir.write(name, "the whole of it");
        });
        changed = changed_after_failure(fresh, *fp);
        writer.join();
    }
    EXPECT_TRUE(changed);
}

TEST(StatFingerprint, ErrorTexts) {
    TempDir dir;
    std::string missing = dir.path() + "/missing\xFF.txt";
    EXPECT_EQ(stat_fingerprint(missing).error(),
              "stat " + dir.path() + "/missing\xEF\xBF\xBD.txt: " + os_error_text(ENOENT));
    EXPECT_EQ(stat_file_or_dir(missing).error(),
              "stat " + dir.path() + "/missing\xEF\xBF\xBD.txt: " + os_error_text(ENOENT));
    std::string nul = dir.write("x", "x") + std::string("\0y", 2);
    EXPECT_EQ(stat_fingerprint(nul).error(),
              "stat " + nul + ": file name contained an unexpected NUL byte");

    std::string fifo = dir.path() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(stat_file_or_dir(fifo).error(), "not a regular file (a fifo): " + fifo);
    EXPECT_EQ(stat_file_or_dir("/dev/null").error(), "not a regular file (a device): /dev/null");
    EXPECT_TRUE(stat_file_or_dir(dir.path()));
    EXPECT_TRUE(stat_file_or_dir(dir.write("f", "")));
}

TEST(ReadErrorText, OnlyInvalidDataIndexOutOfDateMeansChanged) {
    EXPECT_EQ(read_error_text("find", "index out of date", true), k_changed_text);
    EXPECT_EQ(read_error_text("find", "index out of date", false), "find: index out of date");
    EXPECT_EQ(read_error_text("lines: read", "index out of date!", true),
              "lines: read: index out of date!");
    EXPECT_EQ(read_error_text("highlight: read", "Input/output error (os error 5)", false),
              "highlight: read: Input/output error (os error 5)");
}

}  // namespace
}  // namespace kiv::util
