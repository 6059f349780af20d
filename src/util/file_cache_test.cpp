#include "util/file_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kiv::util {
namespace {

FileFingerprint fp(std::string path, std::uint64_t size = 1) {
    return FileFingerprint{std::move(path), 10, 20, 1, 2, size};
}
std::shared_ptr<const std::string> text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}
using TextCache = FileCache<FileFingerprint, const std::string>;

TEST(FileCache, LookupStampsTicksAndMatchesPathsByComponent) {
    TextCache cache(16, 1000);
    EXPECT_EQ(cache.lookup(fp("/a")), nullptr);
    EXPECT_EQ(cache.stats().tick, 1u);  // a miss on an empty cache still counts
    cache.insert(fp("/a/b"), text("v"), 1);
    EXPECT_EQ(cache.stats().tick, 2u);
    auto hit = cache.lookup(fp("/a//b/"));
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, "v");
    EXPECT_EQ(cache.lookup(fp("/a/b", 2)), nullptr);  // another version
    EXPECT_EQ(cache.stats().tick, 4u);
}

TEST(FileCache, SeventeenthEntryEvictsExactlyTheLeastRecentlyUsed) {
    TextCache cache(16, 1 << 20);
    for (int i = 0; i < 16; ++i) cache.insert(fp("/f" + std::to_string(i)), text("x"), 1);
    // Use all but /f5, so /f5 becomes the least recently used.
    for (int i = 0; i < 16; ++i) {
        if (i == 5) continue;
        ASSERT_NE(cache.lookup(fp("/f" + std::to_string(i))), nullptr);
    }
    cache.insert(fp("/new"), text("y"), 1);
    EXPECT_EQ(cache.stats().entries, 16u);
    EXPECT_EQ(cache.lookup(fp("/f5")), nullptr);
    for (int i = 0; i < 16; ++i) {
        if (i == 5) continue;
        EXPECT_NE(cache.lookup(fp("/f" + std::to_string(i))), nullptr) << i;
    }
    EXPECT_NE(cache.lookup(fp("/new")), nullptr);
}

TEST(FileCache, ByteLimitEvictsOldestUntilTheNewEntryFits) {
    TextCache cache(16, 100);
    cache.insert(fp("/a"), text("a"), 40);
    cache.insert(fp("/b"), text("b"), 40);
    cache.insert(fp("/c"), text("c"), 20);
    EXPECT_EQ(cache.stats().bytes, 100u);
    cache.lookup(fp("/a"));
    cache.insert(fp("/d"), text("d"), 30);  // /b is oldest; 60 + 30 fits
    EXPECT_EQ(cache.lookup(fp("/b")), nullptr);
    EXPECT_EQ(cache.stats().bytes, 90u);
    EXPECT_EQ(cache.stats().entries, 3u);

    auto kept = cache.lookup(fp("/a"));
    cache.insert(fp("/huge"), text("h"), 1000);  // over the limit alone: empties the cache
    EXPECT_EQ(cache.stats().entries, 1u);
    EXPECT_EQ(cache.stats().bytes, 1000u);
    EXPECT_NE(cache.lookup(fp("/huge")), nullptr);
    EXPECT_EQ(*kept, "a");  // an evicted value lives on with its holder
    cache.insert(fp("/small"), text("s"), 1);
    EXPECT_EQ(cache.lookup(fp("/huge")), nullptr);
    EXPECT_EQ(cache.stats().bytes, 1u);
}

// A value that grew after it was cached (a sheet still loading) is weighed again: the total
// follows, and older entries leave while it passes the byte limit; the grown entry stays.
TEST(FileCache, ReweighFollowsAGrownValue) {
    TextCache cache(16, 100);
    cache.insert(fp("/a"), text("a"), 30);
    cache.insert(fp("/b"), text("b"), 30);
    auto grown = text("g");
    cache.insert(fp("/g"), grown, 10);
    cache.lookup(fp("/a"));
    cache.reweigh(fp("/g"), grown, 60);  // 30 + 30 + 60: /b, the oldest, goes
    EXPECT_EQ(cache.lookup(fp("/b")), nullptr);
    EXPECT_EQ(cache.stats().bytes, 90u);
    cache.reweigh(fp("/g"), text("other"), 5);  // another value under the key: no change
    EXPECT_EQ(cache.stats().bytes, 90u);
    cache.reweigh(fp("/g"), grown, 500);  // heavier than the limit: stays, alone
    EXPECT_EQ(cache.stats().entries, 1u);
    EXPECT_EQ(cache.stats().bytes, 500u);
    EXPECT_EQ(cache.lookup(fp("/g")), grown);
}

TEST(FileCache, ReplacingAKeyNeverEvictsAnotherOnThatAccount) {
    TextCache cache(4, 100);
    for (int i = 0; i < 4; ++i) cache.insert(fp("/f" + std::to_string(i)), text("x"), 25);
    cache.insert(fp("/f0"), text("new"), 25);
    EXPECT_EQ(cache.stats().entries, 4u);
    EXPECT_EQ(cache.stats().bytes, 100u);
    EXPECT_EQ(*cache.lookup(fp("/f0")), "new");
    for (int i = 1; i < 4; ++i) EXPECT_NE(cache.lookup(fp("/f" + std::to_string(i))), nullptr);
}

// A key of another type brings its own rule, found by argument-dependent lookup: here a new
// version replaces only the entries of its own kind.
struct KindKey {
    std::string kind;
    FileFingerprint fp;
    friend bool operator==(const KindKey&, const KindKey&) = default;
};
bool other_version_of(const KindKey& entry, const KindKey& probe) {
    return entry.kind == probe.kind && is_other_version(entry.fp, probe.fp);
}

TEST(FileCache, RemoveOtherVersionsKeepsOtherKindsAndPaths) {
    FileCache<KindKey, const std::string> cache(16, 1000);
    cache.insert(KindKey{"md", fp("/d/a.md", 1)}, text("old md"), 6);
    cache.insert(KindKey{"md", fp("/d/a.md", 2)}, text("older md"), 8);
    cache.insert(KindKey{"docx", fp("/d/a.md", 1)}, text("docx"), 4);
    cache.insert(KindKey{"md", fp("/d/b.md", 1)}, text("b"), 1);
    auto tick = cache.stats().tick;
    cache.remove_other_versions(KindKey{"md", fp("/d//a.md", 3)});
    EXPECT_EQ(cache.stats().tick, tick);
    EXPECT_EQ(cache.stats().entries, 2u);
    EXPECT_EQ(cache.stats().bytes, 5u);
    EXPECT_NE(cache.lookup(KindKey{"docx", fp("/d/a.md", 1)}), nullptr);
    EXPECT_NE(cache.lookup(KindKey{"md", fp("/d/b.md", 1)}), nullptr);
    EXPECT_EQ(cache.lookup(KindKey{"md", fp("/d/a.md", 1)}), nullptr);
}

TEST(FileCache, BuildLockBuildsOneVersionOnce) {
    TextCache cache(16, 1000);
    std::atomic<int> builds{0};
    auto get = [&] {
        if (auto v = cache.lookup(fp("/f"))) return v;
        auto building = cache.lock_build();
        if (auto v = cache.lookup(fp("/f"))) return v;
        ++builds;
        auto v = text("built");
        cache.remove_other_versions(fp("/f"));
        cache.insert(fp("/f"), v, 5);
        return v;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(*get(), "built"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
}

TEST(FileCache, MadeFromItsLimits) {
    auto cache = make_cache<TextCache>(CacheLimits{8, 4 << 20});
    EXPECT_EQ(cache->max_entries(), 8u);
    EXPECT_EQ(cache->max_bytes(), 4194304u);
}

}  // namespace
}  // namespace kiv::util
