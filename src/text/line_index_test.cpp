/*
 * Tests the line index scanner, the cached index and windowed line reads against a byte-at-a-time
 * reference built here. reference_index defines the expected index: offset 0, then the start of
 * every sixteenth line when that start lies inside the file, plus the newline and line counts, the
 * size and the last 64 bytes at most. Scans run with varied chunk counts and piece sizes, through
 * a LineIndexCache, and on grown, rewritten, replaced, shrunk or removed files. Each result is
 * compared with that reference or with the expected error text.
 */
#include "text/line_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "text/newline_scan.h"
#include "text/test_support.h"
#include "util/encode.h"
#include "util/fingerprint.h"

namespace kiv::text {
namespace {

using testing::TempDir;

// The index by definition, one byte at a time.
LineIndex reference_index(const std::string& bytes) {
    LineIndex ix;
    ix.size = bytes.size();
    ix.offsets.push_back(0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        ++ix.newlines;
        // After the 16th, 32nd, ... newline the next line starts a group, recorded only when it
        // lies before the end of the file, so 16 newlines give {0} while 16 newlines plus "x" give
        // {0, 16}.
        if (ix.newlines % 16 == 0 && i + 1 < bytes.size()) ix.offsets.push_back(i + 1);
    }
    // A last line without a newline still counts: "a\nb" has one newline and two lines, "a\n" one
    // line, and an empty file none.
    ix.lines = ix.newlines + (!bytes.empty() && bytes.back() != '\n' ? 1 : 0);
    // Keeps the last 64 bytes, or the whole file when shorter; the min keeps the subtraction from
    // wrapping on short inputs.
    ix.tail = bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 64));
    return ix;
}

// Compares every field the reference fills and tags each failure with `what`, so the failing loop
// iteration can be told apart.
void expect_same(const LineIndex& a, const LineIndex& b, const std::string& what) {
    EXPECT_EQ(a.offsets, b.offsets) << what;
    EXPECT_EQ(a.tail, b.tail) << what;
    EXPECT_EQ(a.lines, b.lines) << what;
    EXPECT_EQ(a.size, b.size) << what;
    EXPECT_EQ(a.newlines, b.newlines) << what;
}

// Opens and scans the file with the given chunk count and piece size, recording a failed scan as a
// test failure and returning an empty index in its place.
LineIndex scan(const std::string& path, unsigned chunks = 0, std::uint64_t piece = k_scan_piece) {
    auto file = File::open(path);
    EXPECT_TRUE(file);
    auto ix = scan_line_index(*file, chunks, piece);
    EXPECT_TRUE(ix) << (ix ? "" : ix.error().text);
    return ix ? *ix : LineIndex{};
}

std::string numbered_lines(int from, int to, const char* end = "\n") {
    std::string s;
    for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + end;
    return s;
}

TEST(LineIndex, SmallFiles) {
    TempDir dir;
    struct {
        std::string bytes;
        std::uint64_t lines;
        std::vector<std::uint64_t> offsets;
    } cases[] = {
        {"", 0, {0}},
        {"a\nb", 2, {0}},
        {"a\n", 1, {0}},
        {"\n", 1, {0}},
        {std::string(16, '\n'), 16, {0}},  // no entry for the line that would start at size
        {std::string(16, '\n') + "x", 17, {0, 16}},
        {std::string(32, '\n'), 32, {0, 16}},
        {"no newline at all", 1, {0}},
    };
    // Each case is checked against the line count and offsets written out above, and against the
    // reference for the remaining fields.
    for (auto& c : cases) {
        LineIndex ix = scan(dir.write("f", c.bytes));
        EXPECT_EQ(ix.lines, c.lines) << c.bytes.size();
        EXPECT_EQ(ix.offsets, c.offsets) << c.bytes.size();
        expect_same(ix, reference_index(c.bytes), "bytes " + std::to_string(c.bytes.size()));
    }
}

// Every chunk count must give the same index, whatever falls on a chunk border.
TEST(LineIndex, ChunkBordersAgree) {
    TempDir dir;
    // A fixed seed makes every run see the same random files.
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        // Lengths up to 2999 bytes with a newline chance of 1/16 to 8/16 per byte, so chunk
        // borders land both inside lines and right on newlines.
        std::size_t len = rng() % 3000;
        std::string bytes(len, 'x');
        int density = 1 + static_cast<int>(rng() % 8);
        for (auto& b : bytes)
            if (static_cast<int>(rng() % 16) < density) b = '\n';
        std::string p = dir.write("f", bytes);
        LineIndex want = reference_index(bytes);
        // Every mix of 1, 2, 3 or 8 chunks with pieces from 1 to 1000 bytes must reproduce the
        // reference; a 1-byte piece puts a border after every byte.
        for (unsigned chunks : {1u, 2u, 3u, 8u})
            for (std::uint64_t piece : {1u, 7u, 64u, 100u, 1000u})
                expect_same(scan(p, chunks, piece), want,
                            "len " + std::to_string(len) + " chunks " + std::to_string(chunks) +
                                " piece " + std::to_string(piece));
    }
}

TEST(LineIndex, VectorCountersMatchScalar) {
    std::mt19937 rng(3);
    std::string buf(70000, 'a');
    for (auto& b : buf)
        if (rng() % 3 == 0) b = '\n';  // dense enough to overflow byte counters if folded late
    // Offsets 1, 63 and 65 start the view off a 64-byte boundary; 0 and 64 start on one.
    for (std::size_t off : {0, 1, 63, 64, 65, 1000}) {
        std::string_view v(buf.data() + off, buf.size() - off);
        std::uint64_t want = 0;
        std::vector<std::uint64_t> want_starts;
        std::uint64_t line = 5;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] != '\n') continue;
            if (line % 16 == 15) want_starts.push_back(100 + i + 1);
            ++line;
            ++want;
        }
        EXPECT_EQ(count_newline_bytes(v.data(), v.size()), want);
        std::vector<std::uint64_t> starts;
        std::uint64_t l = 5;
        collect_group_starts(v.data(), v.size(), 100, l, starts);
        EXPECT_EQ(starts, want_starts);
        EXPECT_EQ(l, 5 + want);
        // One 64-bit word per 64 bytes, rounded up; the words start all ones, so any bit
        // newline_masks left set would show up as an extra start below.
        std::vector<std::uint64_t> masks((v.size() + 63) / 64, ~0ull);
        EXPECT_EQ(newline_masks(v.data(), v.size(), masks.data()), want);
        starts.clear();
        l = 5;
        // Collecting from the masks must give the same starts and the same final line count as
        // scanning the bytes.
        collect_from_masks(masks.data(), masks.size(), 100, l, starts);
        EXPECT_EQ(starts, want_starts);
        EXPECT_EQ(l, 5 + want);
    }
}

TEST(LineIndex, ParallelThresholdGivesSameIndex) {
    TempDir dir;
    // 8388608 bytes (8 MiB) is the first size split into 2 to 8 chunks; one byte less stays a
    // single chunk.
    EXPECT_EQ(scan_chunk_count(8388607), 1u);
    EXPECT_GE(scan_chunk_count(8388608), 2u);
    EXPECT_LE(scan_chunk_count(8388608), 8u);
    // A million numbered lines exceed 8 MiB, so both sizes are real text cut at an arbitrary byte.
    std::string body = numbered_lines(0, 1000000);
    for (std::size_t size : {8388607u, 8388608u}) {
        std::string bytes = body.substr(0, size);
        expect_same(scan(dir.write("big", bytes)), reference_index(bytes), std::to_string(size));
    }
}

struct Cached {
    // Up to 16 entries and 128 MiB; get fingerprints the path, fetches the shared index and turns
    // a failure into a test failure with a null result.
    LineIndexCache cache{16, 128u << 20};
    SharedLineIndex get(const std::string& path) {
        auto fp = util::stat_fingerprint(path);
        EXPECT_TRUE(fp);
        auto ix = get_line_index(cache, path, *fp);
        EXPECT_TRUE(ix) << (ix ? "" : ix.error());
        return ix ? *ix : nullptr;
    }
};

TEST(LineIndex, GrowthExtendsTheOldIndex) {
    TempDir dir;
    Cached c;
    std::string bytes(16, '\n');
    std::string p = dir.write("log", bytes);
    auto first = c.get(p);
    // The stamp of the first version, which the grown index must list as a version it grew from.
    std::string stamp0 = util::version_stamp(*util::stat_fingerprint(p));
    EXPECT_EQ(first->offsets, (std::vector<std::uint64_t>{0}));

    dir.append("log", "x");
    auto grown = c.get(p);
    EXPECT_EQ(grown->offsets, (std::vector<std::uint64_t>{0, 16}));
    EXPECT_EQ(grown->lines, 17u);
    EXPECT_EQ(grown->versions, std::vector<std::string>{stamp0});
    expect_same(*grown, reference_index(bytes + "x"), "grown");
    // The cache keeps only the newest version of the path.
    EXPECT_EQ(c.cache.stats().entries, 1u);

    // Many appends: each extends, and only the 32 newest stamps are remembered.
    std::string all = bytes + "x";
    std::vector<std::string> stamps{stamp0};
    // Each round records the current stamp before appending, so after 33 appends there are 34
    // earlier versions and the index must keep only the last 32 of them.
    for (int i = 0; i < 33; ++i) {
        stamps.push_back(util::version_stamp(*util::stat_fingerprint(p)));
        std::string more = numbered_lines(i * 7, i * 7 + 7);
        dir.append("log", more);
        all += more;
        auto ix = c.get(p);
        expect_same(*ix, reference_index(all), "append " + std::to_string(i));
    }
    auto last = c.get(p);
    ASSERT_EQ(last->versions.size(), 32u);
    EXPECT_EQ(last->versions, std::vector<std::string>(stamps.end() - 32, stamps.end()));
}

TEST(LineIndex, RewrittenOrReplacedFilesAreScannedAfresh) {
    TempDir dir;
    Cached c;
    std::string p = dir.write("f", numbered_lines(0, 40));
    c.get(p);
    // Same inode, longer, but the old tail changed: a full scan, no remembered versions.
    std::string rewritten = numbered_lines(100, 150);
    // Old tail changed on the same inode.
    dir.overwrite("f", rewritten);
    auto ix = c.get(p);
    EXPECT_TRUE(ix->versions.empty());
    expect_same(*ix, reference_index(rewritten), "rewritten");
    // A new inode that is longer: also a full scan.
    std::string replaced = numbered_lines(0, 40) + "more\n";
    dir.replace("f", replaced);
    ix = c.get(p);
    EXPECT_TRUE(ix->versions.empty());
    expect_same(*ix, reference_index(replaced), "replaced");
}

TEST(LineIndex, ScanErrors) {
    TempDir dir;
    Cached c;
    // Fingerprints the temporary folder itself so get_line_index is handed a directory.
    auto fp = util::stat_fingerprint(dir.path("."));
    ASSERT_TRUE(fp);
    fp->path = dir.path("");  // a folder: refused at the open
    auto r = get_line_index(c.cache, fp->path, *fp);
    ASSERT_FALSE(r);
    // The open error carries the "lines: index: " prefix, and nothing is cached for the failed
    // path.
    EXPECT_EQ(r.error(), "lines: index: " + util::os_error_text(EISDIR));
    EXPECT_EQ(c.cache.stats().entries, 0u);
    // Every piece of a parallel scan failing: the scan ends with the error instead of waiting.
    int fd = ::open(fp->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    File folder = File::adopt(fd);  // opens, but cannot be read
    // With 2 or 8 chunks and 7-byte pieces the scan must come back with that error text.
    for (unsigned chunks : {2u, 8u}) {
        auto scanned = scan_line_index(folder, chunks, 7);
        ASSERT_FALSE(scanned);
        EXPECT_EQ(scanned.error().text, util::os_error_text(EISDIR));
    }
}

std::vector<std::string> window(const std::string& path, const LineIndex& ix, std::uint64_t first,
                                std::uint64_t count) {
    // Reads `count` lines from line `first` through the index, recording a read error as a test
    // failure and returning an empty list.
    auto r = read_lines(path, ix, first, count);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : std::vector<std::string>{};
}

TEST(ReadLines, Windows) {
    TempDir dir;
    std::string p = dir.write("f", numbered_lines(0, 100));
    LineIndex ix = scan(p);
    EXPECT_EQ(window(p, ix, 37, 3), (std::vector<std::string>{"line 37", "line 38", "line 39"}));
    EXPECT_EQ(window(p, ix, 98, 10), (std::vector<std::string>{"line 98", "line 99"}));
    EXPECT_TRUE(window(p, ix, 100, 5).empty());
    // A start at or past the line count gives an empty window, not an error.
    EXPECT_TRUE(window(p, ix, 5000, 5).empty());
    EXPECT_EQ(window(p, ix, 1, UINT64_MAX).size(), 99u);  // the end saturates
    EXPECT_TRUE(window(p, ix, 3, 0).empty());
}

TEST(ReadLines, LineEndsAndBytes) {
    TempDir dir;
    struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"x\r\ny\r\n", {"x", "y"}}, {"x\r\r\n", {"x\r"}},
        {"a\rb\rc", {"a\rb\rc"}},  // lone CRs are not line ends
        {"a\rb\r", {"a\rb"}},       {"ok\xFF\xC3(\n\xE2\x82\n", {"ok\uFFFD\uFFFD(", "\uFFFD"}},
        {"\n\n", {"", ""}},
    };
    // A CR right before LF is dropped, only one; a lone CR stays. Invalid or cut-short UTF-8
    // becomes one U+FFFD each: \xFF, the \xC3 before '(' and the truncated \xE2\x82.
    for (auto& c : cases) {
        std::string p = dir.write("f", c.bytes);
        EXPECT_EQ(window(p, scan(p), 0, 10), c.lines);
    }
}

TEST(ReadLines, LongLinesAreCut) {
    TempDir dir;
    const std::string suffix(k_truncated_suffix);
    // The expected lines below are the cut text followed by this 27-byte suffix.
    EXPECT_EQ(suffix.size(), 27u);
    std::string exact(10000, 'a');
    std::string over(10001, 'b');
    std::string wide;  // 10,001 two-byte characters: under the byte cap, over the character limit
    for (int i = 0; i < 10001; ++i) wide += "\xC3\xA9";
    std::string huge(100000, 'c');
    std::string p = dir.write("f", exact + "\n" + over + "\n" + wide + "\n" + huge + "\nnext\n");
    auto lines = window(p, scan(p), 0, 5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], exact);
    // Lines are cut at 10000 characters with the suffix added; a line of exactly 10000 stays
    // whole.
    EXPECT_EQ(lines[1], std::string(10000, 'b') + suffix);
    std::string wide_cut;
    for (int i = 0; i < 10000; ++i) wide_cut += "\xC3\xA9";
    // The cut counts characters, not bytes: 10000 two-byte characters, 20000 bytes, are kept
    // before the suffix.
    EXPECT_EQ(lines[2], wide_cut + suffix);
    EXPECT_EQ(lines[3], std::string(10000, 'c') + suffix);
    EXPECT_EQ(lines[4], "next");  // the skipped rest of the long line did not leak into the next
}

TEST(ReadLines, OneHugeLineWithoutNewline) {
    TempDir dir;
    std::string p = dir.path("sparse");
    {
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);  // 64 MiB of zero bytes, one line
        ::close(fd);
    }
    // No newline in 64 MiB: a single line whose only offset is 0.
    LineIndex ix = scan(p);
    EXPECT_EQ(ix.lines, 1u);
    EXPECT_EQ(ix.offsets, std::vector<std::uint64_t>{0});
    auto lines = window(p, ix, 0, 200);
    ASSERT_EQ(lines.size(), 1u);
    // NUL bytes are not line ends; the single line is cut at 10000 characters like any long line.
    EXPECT_EQ(lines[0], std::string(10000, '\0') + std::string(k_truncated_suffix));
}

TEST(ReadLines, StaleViews) {
    TempDir dir;
    const std::string changed(util::k_changed_text);
    std::string original = numbered_lines(0, 64);
    std::string p = dir.write("f", original);
    auto fp = util::stat_fingerprint(p);
    LineIndex ix = scan(p);

    // Rewritten so that the byte before line 32's group start is no longer "\n".
    dir.overwrite("f", std::string(original.size(), 'z'));
    auto r = read_lines(p, ix, 33, 2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().invalid_data);
    // read_error_text turns invalid-data errors into the changed text and prefixes other errors
    // with the given context.
    EXPECT_EQ(read_error_text("lines: read", r.error()), changed);
    EXPECT_EQ(read_error_text("lines: read", ReadError{"index out of date", false}),
              "lines: read: index out of date");

    // Same inode, newline still in place, tail unchanged: only grew (accepted after appending).
    dir.write("f", original);
    fp = util::stat_fingerprint(p);
    ix = scan(p);
    dir.append("f", "appended\n");
    // check_unchanged accepts a file that only grew since its fingerprint and index were taken.
    EXPECT_TRUE(check_unchanged(p, *fp, ix));
    // Shrunk: the reads give empty lines at the end, and the check rejects the window.
    dir.write("f", original.substr(0, original.size() - 20));
    auto shrunk = read_lines(p, ix, 60, 4);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->back(), "");
    EXPECT_EQ(check_unchanged(p, *fp, ix).error(), changed);
    // Replaced by another inode with the very same bytes: rejected.
    dir.write("f", original);
    fp = util::stat_fingerprint(p);
    ix = scan(p);
    // A new inode with the very same bytes still counts as changed.
    dir.replace("f", original);
    EXPECT_EQ(check_unchanged(p, *fp, ix).error(), changed);
    // Gone.
    std::filesystem::remove(p);
    // A removed file fails the check.
    EXPECT_FALSE(check_unchanged(p, *fp, ix));
}

}  // namespace
}  // namespace kiv::text
