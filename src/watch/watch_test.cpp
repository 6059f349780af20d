#include "watch/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/fingerprint.h"
#include "util/test_temp_dir.h"
#include "watch/kernel.h"
#include "watch/watcher.h"

namespace kiv::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using util::TempDir;

// Writes a file and dates it a minute back, so that the watcher does not take it for a file
// being written right now.
void age(const std::string& path) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void write_file(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream(path, append ? std::ios::app : std::ios::trunc) << text;
    age(path);
}

std::string stamp_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return util::version_stamp(st);
}

std::vector<std::string> wait_events(KernelWatches& w) {
    // Events of an operation that already happened are queued; the timeout only bounds a fault.
    return w.wait(5s);
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// ---- the inotify layer -----------------------------------------------------------------------

class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kq_ = make_watch_kq();
        ASSERT_TRUE(kq_.valid());
    }
    void TearDown() override {
        close(kq_.inotify_fd);
        close(kq_.wake_fd);
    }
    TempDir dir_;
    WatchKq kq_;
};

TEST_F(KernelTest, FileChangesAreReported) {
    struct Case {
        const char* name;
        void (*change)(const std::string& path);
    };
    const Case cases[] = {
        {"append", [](const std::string& p) { write_file(p, "more\n", true); }},
        {"truncate", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }},
        {"chmod", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); }},
        {"delete", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        KernelWatches w(kq_);
        std::string file = dir_.path("f.txt");
        write_file(file, "line\n");
        ASSERT_TRUE(w.watch(file));
        c.change(file);
        auto changed = wait_events(w);
        ASSERT_FALSE(changed.empty());
        EXPECT_EQ(changed.front(), file);
        fs::remove(file);
    }
}

TEST_F(KernelTest, DeletedFileLosesItsWatchAndCanBeWatchedAgain) {
    KernelWatches w(kq_);
    std::string file = dir_.path("gone.txt");
    write_file(file, "x");
    ASSERT_TRUE(w.watch(file));
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_TRUE(contains(wait_events(w), file));
    // IN_IGNORED follows the deletion; it may arrive in the same read or the next one.
    if (w.is_watched(file)) wait_events(w);
    EXPECT_FALSE(w.is_watched(file));
    EXPECT_EQ(w.kernel_watch_count(), 0u);
    write_file(file, "back");
    EXPECT_TRUE(w.watch(file));
}

TEST_F(KernelTest, FolderReportsEntriesButNotWritesInsideIt) {
    KernelWatches w(kq_);
    std::string inner = dir_.path("inner.txt");
    write_file(inner, "a");
    ASSERT_TRUE(w.watch(dir_.path()));
    // A write to a file inside is not a change of the folder; the new entry that follows is.
    write_file(inner, "more", true);
    write_file(dir_.path("new.txt"), "n");
    auto changed = wait_events(w);
    std::vector<std::string> expected(changed.size(), dir_.path());
    EXPECT_FALSE(changed.empty());
    EXPECT_EQ(changed, expected);
    // Only the create (and the attribute change of new.txt is about an entry): at most 1 event
    // per operation on the entry list.
    fs::remove(inner);
    changed = wait_events(w);
    EXPECT_TRUE(contains(changed, dir_.path()));
}

TEST_F(KernelTest, WritesInsideAWatchedFolderDoNotWakeTheWatcher) {
    // A busy log beside a watched file: its writes must not even reach the watcher's queue.
    KernelWatches w(kq_);
    std::string log = dir_.path("busy.log");
    write_file(log, "start\n");
    ASSERT_TRUE(w.watch(dir_.path()));
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(write(fd, "line\n", 5), 5);
    close(fd);
    pollfd p{kq_.inotify_fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the writes queued kernel events";
    // The folder's own changes still do.
    write_file(dir_.path("new.txt"), "n");
    EXPECT_TRUE(contains(wait_events(w), dir_.path()));
}

TEST_F(KernelTest, RenameOverFileReportsFileAndFolder) {
    KernelWatches w(kq_);
    std::string file = dir_.path("doc.md");
    write_file(file, "old");
    ASSERT_TRUE(w.watch(file));
    ASSERT_TRUE(w.watch(dir_.path()));
    write_file(dir_.path(".doc.md.tmp"), "new text");
    ASSERT_EQ(rename((dir_.path(".doc.md.tmp")).c_str(), file.c_str()), 0);
    auto changed = wait_events(w);
    EXPECT_TRUE(contains(changed, dir_.path()));
    // The replaced inode is gone; its watch goes with it, the path is armed again by the
    // watcher's settle step.
    if (!contains(changed, file)) changed = wait_events(w);
    EXPECT_TRUE(contains(changed, file));
}

TEST_F(KernelTest, PathsOfOneInodeShareOneKernelWatch) {
    KernelWatches w(kq_);
    std::string file = dir_.path("real.txt"), link = dir_.path("link.txt");
    write_file(file, "x");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_TRUE(w.watch(file));
    ASSERT_TRUE(w.watch(link));
    EXPECT_EQ(w.watch_count(), 2u);
    EXPECT_EQ(w.kernel_watch_count(), 1u);
    write_file(file, "y", true);
    auto changed = wait_events(w);
    EXPECT_TRUE(contains(changed, file));
    EXPECT_TRUE(contains(changed, link));
    // Dropping one path keeps the other's watch alive.
    w.unwatch(link);
    EXPECT_EQ(w.kernel_watch_count(), 1u);
    write_file(file, "z", true);
    auto after = wait_events(w);
    EXPECT_FALSE(after.empty());
    EXPECT_FALSE(contains(after, link));
    w.unwatch(file);
    EXPECT_EQ(w.kernel_watch_count(), 0u);
}

TEST_F(KernelTest, PathsAreKeysComponentByComponent) {
    KernelWatches w(kq_);
    ASSERT_TRUE(w.watch(dir_.path()));
    EXPECT_TRUE(w.is_watched(dir_.path() + "/"));
    EXPECT_TRUE(w.watch(dir_.path() + "//"));
    EXPECT_EQ(w.watch_count(), 1u);
}

TEST_F(KernelTest, OnlyRegularFilesAndFoldersAreWatched) {
    KernelWatches w(kq_);
    std::string fifo = dir_.path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(w.watch(fifo));
    EXPECT_FALSE(w.watch(dir_.path("missing")));
    EXPECT_FALSE(w.watch(std::string("/tmp\0x", 6)));
    KernelWatches none(WatchKq{});
    EXPECT_FALSE(none.watch(dir_.path()));
    EXPECT_TRUE(none.wait(0ns).empty());
}

TEST_F(KernelTest, WakeUpEndsTheWaitWithoutEvents) {
    KernelWatches w(kq_);
    wake_watcher(kq_);
    wake_watcher(kq_);
    EXPECT_TRUE(w.wait(30s).empty());
    // Both wakes were drained by that one wait.
    std::uint64_t count = 0;
    EXPECT_LT(read(kq_.wake_fd, &count, sizeof count), 0);
}

// ---- answers ---------------------------------------------------------------------------------

TEST(WatchAnswer, VersionsAndGrowth) {
    TempDir dir;
    std::string file = dir.path("log.txt");
    write_file(file, "12345");
    std::string v0 = stamp_of(file);
    const Instant t = Clock::now();
    const SettleEntry quiet;
    MetaFn meta = [](const std::string&) { return std::optional<std::string>(R"({"m":1})"); };

    EXPECT_EQ(watch_answer(file, v0, quiet, t, false, meta), std::nullopt);
    write_file(file, "678", true);
    std::string v1 = stamp_of(file);
    EXPECT_EQ(watch_answer(file, v0, quiet, t, false, meta),
              R"({"v":")" + v1 + R"(","grew":true,"meta":{"m":1}})");
    // No version, a malformed one, and a folder (no meta).
    EXPECT_EQ(watch_answer(file, "", quiet, t, false, nullptr),
              R"({"v":")" + v1 + R"(","grew":false})");
    EXPECT_EQ(watch_answer(file, "1.2.3", quiet, t, false, nullptr),
              R"({"v":")" + v1 + R"(","grew":false})");
    std::string dv = stamp_of(dir.path());
    EXPECT_EQ(watch_answer(dir.path(), "x", quiet, t, true, meta),
              R"({"v":")" + dv + R"(","grew":false})");
    // Upper-case hex digits and a "+" still read as the same device and inode.
    std::string upper = v0;
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_NE(watch_answer(file, "+" + upper, quiet, t, false, nullptr)->find(R"("grew":true)"),
              std::string::npos);
    // A metadata failure only drops "meta".
    MetaFn failing = [](const std::string&) { return std::optional<std::string>(); };
    EXPECT_EQ(watch_answer(file, v0, quiet, t, false, failing),
              R"({"v":")" + v1 + R"(","grew":true})");
}

TEST(WatchAnswer, BurstGateAndYoungWindow) {
    TempDir dir;
    std::string file = dir.path("a.txt");
    write_file(file, "abc");
    const Instant t0 = Clock::now();
    SettleEntry burst{t0, t0};
    // Writes still coming: wait until they pause for 10 ms...
    EXPECT_EQ(watch_answer(file, "", burst, t0 + 5ms, false, nullptr), std::nullopt);
    EXPECT_NE(watch_answer(file, "", burst, t0 + 10ms, false, nullptr), std::nullopt);
    // ...but no longer than 200 ms after the burst began.
    SettleEntry long_burst{t0 + 199ms, t0};
    EXPECT_EQ(watch_answer(file, "", long_burst, t0 + 199ms, false, nullptr), std::nullopt);
    SettleEntry longer{t0 + 200ms, t0};
    EXPECT_NE(watch_answer(file, "", longer, t0 + 200ms, false, nullptr), std::nullopt);
    // A change without a window (cannot normally happen) waits while recent.
    SettleEntry no_window{t0, std::nullopt};
    EXPECT_EQ(watch_answer(file, "", no_window, t0, false, nullptr), std::nullopt);

    // Missing while the window is young: an atomic save in progress, not "gone".
    std::string missing = dir.path("missing.txt");
    SettleEntry window{std::nullopt, t0};
    EXPECT_EQ(watch_answer(missing, "", window, t0 + 100ms, false, nullptr), std::nullopt);
    EXPECT_EQ(watch_answer(missing, "", window, t0 + 250ms, false, nullptr),
              R"({"v":"gone","gone":true})");
    EXPECT_EQ(watch_answer(missing, "gone", SettleEntry{}, t0, false, nullptr), std::nullopt);

    // Emptied within the window: wait for the rewrite (files only).
    std::string v = stamp_of(file);
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    EXPECT_EQ(watch_answer(file, v, window, t0 + 100ms, false, nullptr), std::nullopt);
    EXPECT_NE(watch_answer(file, v, window, t0 + 100ms, true, nullptr), std::nullopt);
    EXPECT_EQ(watch_answer(file, v, window, t0 + 300ms, false, nullptr),
              R"({"v":")" + stamp_of(file) + R"(","grew":false})");
}

TEST(WatchParams, Targets) {
    TempDir dir;
    std::string v = "1.2.3.4.5";
    std::string empty, relative = "rel/x", fifo = dir.path("fifo"), missing = dir.path("none");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(watch_target_param(nullptr, &v).value(), std::nullopt);
    EXPECT_EQ(watch_target_param(&empty, &v).value(), std::nullopt);
    EXPECT_EQ(watch_target_param(&relative, nullptr).error(), "watch: not an absolute path: rel/x");
    EXPECT_EQ(watch_target_param(&fifo, nullptr).error(), "not a regular file (a fifo): " + fifo);
    auto m = watch_target_param(&missing, &v).value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->path, missing);
    EXPECT_EQ(m->version, v);
    std::map<std::string, std::string> q{{"d", dir.path()}};
    auto d = watch_target_param(q, "d", "dv").value();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version, "");
}

TEST(WatchParams, ParentFolder) {
    EXPECT_EQ(parent_folder("/a/b"), "/a");
    EXPECT_EQ(parent_folder("/a/b/"), "/a");
    EXPECT_EQ(parent_folder("/a"), "/");
    EXPECT_EQ(parent_folder("/"), std::nullopt);
}

TEST(WatchChannel, ClosedWhenTheReceiverIsGone) {
    auto ch = make_watch_channel();
    WatchSender tx = ch.tx;
    WatchRequest r{"c", std::nullopt, std::nullopt, [](std::uint16_t, std::string) {}};
    EXPECT_TRUE(tx.send(r));
    auto got = ch.rx.take_all();
    EXPECT_EQ(got.size(), 1u);
    { WatchReceiver gone = std::move(ch.rx); }
    WatchRequest r2{"kept", std::nullopt, std::nullopt, [](std::uint16_t, std::string) {}};
    EXPECT_FALSE(tx.send(r2));
    EXPECT_EQ(r2.client, "kept");
    EXPECT_TRUE(static_cast<bool>(r2.reply));
}

// A kernel handle closed at the end of the test (the viewer's own is never closed).
struct OwnedKq {
    WatchKq kq = make_watch_kq();
    ~OwnedKq() {
        if (kq.inotify_fd >= 0) close(kq.inotify_fd);
        if (kq.wake_fd >= 0) close(kq.wake_fd);
    }
};

// ---- watcher passes --------------------------------------------------------------------------

struct Replies {
    std::vector<std::pair<std::uint16_t, std::string>> got;
    WatchReply make() {
        return [this](std::uint16_t s, std::string b) { got.emplace_back(s, std::move(b)); };
    }
};

WatchRequest poll(Replies& r, std::string client, std::optional<WatchTarget> file,
                  std::optional<WatchTarget> folder = std::nullopt) {
    return WatchRequest{std::move(client), std::move(file), std::move(folder), r.make()};
}

std::deque<WatchRequest> one(WatchRequest r) {
    std::deque<WatchRequest> q;
    q.push_back(std::move(r));
    return q;
}

TEST(Watcher, PollsAnsweredReplacedAndTimedOut) {
    TempDir dir;
    std::string file = dir.path("f.txt");
    write_file(file, "abc");
    std::string v = stamp_of(file);
    OwnedKq kq;
    Watcher w(kq.kq, nullptr);
    Replies r;
    const Instant t = Clock::now();

    // Current version: held; the same client's next poll replaces it.
    w.pass({}, one(poll(r, "c1", WatchTarget{file, v})), t);
    EXPECT_TRUE(r.got.empty());
    EXPECT_EQ(w.pending_count(), 1u);
    EXPECT_TRUE(w.kernel().is_watched(file));
    EXPECT_TRUE(w.kernel().is_watched(dir.path()));
    w.pass({}, one(poll(r, "c1", WatchTarget{file, v})), t + 1s);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].second, R"({"replaced":true})");
    // The deadline is 25 s after intake, never later.
    EXPECT_LE(w.next_wake(t + 1s), t + 2s);
    w.pass({}, {}, t + 1s + 25s - 1ms);
    EXPECT_EQ(r.got.size(), 1u);
    w.pass({}, {}, t + 26s);
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[1], std::make_pair(std::uint16_t{200}, std::string(R"({"timeout":true})")));
    // Nothing pending: the watches and entries are gone.
    EXPECT_EQ(w.kernel().watch_count(), 0u);
    EXPECT_EQ(w.settle_count(), 0u);

    // An outdated version is answered in the pass that takes it in.
    w.pass({}, one(poll(r, "", WatchTarget{file, "0.0.0.0.0"})), t + 27s);
    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[2].second, R"({"p":{"v":")" + v + R"(","grew":false}})");
}

TEST(Watcher, AtMostSixtyFourPolls) {
    TempDir dir;
    std::string file = dir.path("f.txt");
    write_file(file, "abc");
    std::string v = stamp_of(file);
    OwnedKq kq;
    Watcher w(kq.kq, nullptr);
    Replies r;
    const Instant t = Clock::now();
    std::deque<WatchRequest> q;
    for (int i = 0; i < 65; ++i)
        q.push_back(poll(r, "c" + std::to_string(i), WatchTarget{file, v}));
    w.pass({}, std::move(q), t);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].first, 429);
    EXPECT_EQ(r.got[0].second, R"({"error":"watch: too many open watches"})");
    EXPECT_EQ(w.pending_count(), 64u);
    // A known client still replaces its own poll.
    w.pass({}, one(poll(r, "c3", WatchTarget{file, v})), t);
    EXPECT_EQ(r.got.back().second, R"({"replaced":true})");
    EXPECT_EQ(w.pending_count(), 64u);
}

TEST(Watcher, DeletionAnsweredAfterTheWindowAndRecreationAfterGone) {
    TempDir dir;
    std::string file = dir.path("f.txt");
    write_file(file, "abc");
    OwnedKq kq;
    Watcher w(kq.kq, nullptr);
    Replies r;
    const Instant t = Clock::now();
    w.pass({}, one(poll(r, "", WatchTarget{file, stamp_of(file)})), t);
    fs::remove(file);
    w.pass({file}, {}, t + 1s);
    EXPECT_TRUE(r.got.empty());  // the window is young: maybe an atomic save
    w.pass({}, {}, t + 1s + 249ms);
    EXPECT_TRUE(r.got.empty());
    w.pass({}, {}, t + 1s + 250ms);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].second, R"({"p":{"v":"gone","gone":true}})");

    // The page polls again with v=gone: held until the file exists again.
    w.pass({}, one(poll(r, "", WatchTarget{file, "gone"})), t + 2s);
    w.pass({}, {}, t + 3s);
    EXPECT_EQ(r.got.size(), 1u);
    write_file(file, "again");
    w.pass({dir.path()}, {}, t + 4s);
    w.pass({}, {}, t + 4s + 10ms);
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[1].second, R"({"p":{"v":")" + stamp_of(file) + R"(","grew":false}})");
}

TEST(Watcher, FolderChangeAloneAnswersOnlyTheFolder) {
    TempDir dir;
    std::string file = dir.path("f.txt");
    write_file(file, "abc");
    age(dir.path());
    OwnedKq kq;
    Watcher w(kq.kq, [](const std::string&) { return std::optional<std::string>("{}"); });
    Replies r;
    const Instant t = Clock::now();
    w.pass({},
           one(poll(r, "", WatchTarget{file, stamp_of(file)},
                    WatchTarget{dir.path(), stamp_of(dir.path())})),
           t);
    write_file(dir.path("new.txt"), "n");
    w.pass({dir.path()}, {}, t + 1s);
    EXPECT_TRUE(r.got.empty());  // settling
    w.pass({}, {}, t + 1s + 10ms);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].second, R"({"d":{"v":")" + stamp_of(dir.path()) + R"(","grew":false}})");
}

TEST(Watcher, ReplacedFileIsFollowedAndReArmed) {
    TempDir dir;
    std::string file = dir.path("doc.md");
    write_file(file, "old");
    OwnedKq kq;
    Watcher w(kq.kq, nullptr);
    Replies r;
    const Instant t = Clock::now();
    w.pass({}, one(poll(r, "a", WatchTarget{file, stamp_of(file)})), t);
    auto old_ino = w.kernel().watched_inode(file);
    write_file(dir.path("tmp"), "new contents");
    ASSERT_EQ(rename((dir.path("tmp")).c_str(), file.c_str()), 0);
    auto changed = w.kernel().wait(5s);
    ASSERT_FALSE(changed.empty());
    w.pass(changed, {}, t + 1s);
    w.pass({}, {}, t + 1s + 10ms);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].second, R"({"p":{"v":")" + stamp_of(file) + R"(","grew":false}})");
    // The next poll watches the new inode.
    w.pass({}, one(poll(r, "a", WatchTarget{file, stamp_of(file)})), t + 2s);
    auto new_ino = w.kernel().watched_inode(file);
    ASSERT_TRUE(new_ino);
    EXPECT_NE(new_ino, old_ino);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(*new_ino, static_cast<std::uint64_t>(st.st_ino));
}

TEST(Watcher, WithoutInotifyStampsStillAnswer) {
    TempDir dir;
    std::string file = dir.path("f.txt");
    write_file(file, "abc");
    Watcher w(WatchKq{}, nullptr);
    Replies r;
    const Instant t = Clock::now();
    w.pass({}, one(poll(r, "", WatchTarget{file, stamp_of(file)})), t);
    EXPECT_EQ(w.kernel().watch_count(), 0u);
    EXPECT_LE(w.next_wake(t), t + 1s);
    // No event ever comes: the once-a-second pass compares the stamp all the same.
    write_file(file, "more", true);
    w.pass({}, {}, t + 1s);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_NE(r.got[0].second.find(R"("grew":true)"), std::string::npos);
}

TEST(Watcher, SettledChangeIsNotWaitedForAgain) {
    TempDir dir;
    std::string file = dir.path("f.txt");
    write_file(file, "abc");
    age(dir.path());
    OwnedKq kq;
    Watcher w(kq.kq, nullptr);
    Replies r;
    const Instant t = Clock::now();
    w.pass({}, one(poll(r, "", WatchTarget{file, stamp_of(file)})), t);
    // A folder event (an editor's temporary file) marks the file, whose stamp is unchanged.
    w.pass({dir.path()}, {}, t + 1s);
    EXPECT_EQ(w.next_wake(t + 1s), t + 1s + 10ms);
    w.pass({}, {}, t + 1s + 10ms);
    EXPECT_TRUE(r.got.empty());
    // The settled change is not a deadline any more; the window's end is.
    EXPECT_EQ(w.next_wake(t + 1s + 11ms), t + 1s + 250ms);
    w.pass({}, {}, t + 1s + 250ms);
    EXPECT_EQ(w.next_wake(t + 1s + 251ms), t + 2s + 251ms);
}

// A poll that arrives after an editor emptied the file, but before it wrote the new text: the
// empty file is not the new version until the window from that change has passed.
TEST(Watcher, EmptiedBeforeThePollWaitsForTheRewrite) {
    TempDir dir;
    std::string file = dir.path("f.md");
    write_file(file, "# old text\n");
    const std::string held = stamp_of(file);
    auto empty_since = [&](std::chrono::milliseconds ago) {
        ASSERT_EQ(truncate(file.c_str(), 0), 0);
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        auto ns = static_cast<long long>(times[0].tv_sec) * 1'000'000'000 + times[0].tv_nsec -
                  std::chrono::nanoseconds(ago).count();
        times[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        times[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    // Empties the file, dated `ago` back, and hands `w` a poll for the old version at `t`. The
    // watcher reads the change's age from the real clock as the poll comes, so a pause of a busy
    // machine between the two ages it further: false then, and the case is run again.
    auto emptied_then_polled = [&](Watcher& w, Replies& r, std::chrono::milliseconds ago,
                                   Instant t) {
        const Instant start = Clock::now();
        empty_since(ago);
        w.pass({}, one(poll(r, "", WatchTarget{file, held})), t);
        return Clock::now() - start < 40ms;
    };
    // Runs `check` on a new watcher once the poll came without such a pause.
    OwnedKq kq;
    auto without_pause = [&](std::chrono::milliseconds ago, auto check) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            Replies r;
            Watcher w(kq.kq, nullptr);
            const Instant t = Clock::now();
            if (!emptied_then_polled(w, r, ago, t)) continue;
            check(w, r, t);
            return;
        }
        ADD_FAILURE() << "every poll came long after the file was emptied";
    };
    // Emptied 50 ms ago: held until 250 ms after that change, then the empty file is news.
    without_pause(50ms, [&](Watcher& w, Replies& r, Instant t) {
        w.pass({}, {}, t + 150ms);
        EXPECT_TRUE(r.got.empty());
        EXPECT_LE(w.next_wake(t + 150ms), t + 200ms);
        w.pass({}, {}, t + 200ms);
        ASSERT_EQ(r.got.size(), 1u);
        EXPECT_EQ(r.got[0].second, R"({"p":{"v":")" + stamp_of(file) + R"(","grew":false}})");
    });
    // Rewritten meanwhile: the answer is the new text's.
    without_pause(50ms, [&](Watcher& w, Replies& r, Instant t) {
        EXPECT_TRUE(r.got.empty());
        write_file(file, "# the new text\n");
        w.pass({file}, {}, t + 20ms);
        w.pass({}, {}, t + 30ms);
        ASSERT_EQ(r.got.size(), 1u);
        EXPECT_EQ(r.got[0].second, R"({"p":{"v":")" + stamp_of(file) + R"(","grew":true}})");
    });
    // Empty for long: answered at once, as before.
    {
        Replies r;
        Watcher w(kq.kq, nullptr);
        empty_since(1000ms);
        w.pass({}, one(poll(r, "", WatchTarget{file, held})), Clock::now());
        ASSERT_EQ(r.got.size(), 1u);
        EXPECT_EQ(r.got[0].second, R"({"p":{"v":")" + stamp_of(file) + R"(","grew":false}})");
    }
}

// A package folder read from its Index.zip: the folder's watch does not see the zip written in
// place, so the zip is watched for it. The save (emptied, then written) is held while the zip is
// empty and answered with the package's new version once written; without inotify the pass's
// own look finds the new version all the same.
TEST(Watcher, PackageIndexZipSavedInPlace) {
    TempDir dir;
    fs::create_directories(dir.path("Sheet.numbers"));
    const std::string package = dir.path("Sheet.numbers");
    const std::string zip = dir.path("Sheet.numbers/Index.zip");
    write_file(zip, std::string(64, 'a'));
    age(package);
    auto version = [&] {
        auto fp = util::stat_fingerprint(package);
        EXPECT_TRUE(fp);
        return fp ? util::version_stamp(*fp) : std::string();
    };
    const std::string held = version();
    OwnedKq kq;
    Replies r;
    const Instant t = Clock::now();
    {
        Watcher w(kq.kq, nullptr);
        w.pass({}, one(poll(r, "", WatchTarget{package, held})), t);
        EXPECT_TRUE(w.kernel().is_watched(zip));
        ASSERT_EQ(truncate(zip.c_str(), 0), 0);
        auto changed = wait_events(w.kernel());
        EXPECT_TRUE(contains(changed, zip));
        w.pass(changed, {}, t + 1s);
        w.pass({}, {}, t + 1s + 100ms);
        EXPECT_TRUE(r.got.empty());  // emptied: the rewrite is on its way
        std::ofstream(zip, std::ios::in | std::ios::out) << std::string(64, 'b');
        changed = wait_events(w.kernel());
        EXPECT_TRUE(contains(changed, zip));
        w.pass(changed, {}, t + 1s + 150ms);
        w.pass({}, {}, t + 1s + 160ms);
        ASSERT_EQ(r.got.size(), 1u);
        EXPECT_NE(version(), held);
        EXPECT_EQ(r.got[0].second, R"({"p":{"v":")" + version() + R"(","grew":false}})");
        // Nothing pending: the zip's watch went with the package's.
        EXPECT_EQ(w.kernel().watch_count(), 0u);
    }
    {
        Watcher w(WatchKq{}, nullptr);
        const std::string now = version();
        w.pass({}, one(poll(r, "", WatchTarget{package, now})), t);
        write_file(zip, std::string(64, 'c'));
        w.pass({}, {}, t + 1s);
        ASSERT_EQ(r.got.size(), 2u);
        EXPECT_EQ(r.got[1].second, R"({"p":{"v":")" + version() + R"(","grew":false}})");
    }
}

}  // namespace
}  // namespace kiv::watch
