/*
 * Tests api_lines end to end on files in a temporary folder, through a Server that holds both
 * caches. It covers plain window JSON, the 5000-line cap, the grew and stale notes, highlighted
 * windows compared with a whole-file highlight, the HTML limit, checkpoint filling, a poisoned
 * checkpoint lock and the stat error.
 */
#include "text/lines.h"

#include <gtest/gtest.h>

#include "text/test_support.h"
#include "util/encode.h"
#include "util/fingerprint.h"

namespace kiv::text {
namespace {

using testing::TempDir;

struct Server {
    LineIndexCache indexes{16, 128u << 20};
    HighlightCache highlights{16, 16u << 20};
    // Builds the query and calls api_lines with the default HTML limit; pv is set on the query
    // only when given.
    kiv::Result<std::string> lines(const std::string& path, std::uint64_t s, std::uint64_t n,
                                   bool hl = false, std::optional<std::string> pv = {}) {
        LinesQuery q{path, s, n, hl, std::nullopt};
        if (pv) q.pv = *pv;
        return api_lines(indexes, highlights, q);
    }
};

std::string stamp(const std::string& path) {
    return util::version_stamp(*util::stat_fingerprint(path));
}

std::string numbered(int from, int to) {
    std::string s;
    // numbered(0, 2) is "l0\nl1\n".
    for (int i = from; i < to; ++i) s += "l" + std::to_string(i) + "\n";
    return s;
}

TEST(ApiLines, PlainWindows) {
    TempDir dir;
    Server server;
    std::string p = dir.write("a.txt", "one\ntwo \"q\"\nthree");
    std::string v = util::json_string(stamp(p));
    struct {
        std::uint64_t s, n;
        std::string body;
    } cases[] = {
        {0, 200, R"({"total":3,"start":0,"v":)" + v + R"(,"lines":["one","two \"q\"","three"]})"},
        {1, 1, R"({"total":3,"start":1,"v":)" + v + R"(,"lines":["two \"q\""]})"},
        {9, 5, R"({"total":3,"start":3,"v":)" + v + R"(,"lines":[]})"},
        {0, 0, R"({"total":3,"start":0,"v":)" + v + R"(,"lines":[]})"},
    };
    // Start 9 on a 3-line file is clamped to 3 and gives an empty list; a count of 0 also gives an
    // empty list.
    for (auto& c : cases) EXPECT_EQ(server.lines(p, c.s, c.n).value(), c.body) << c.s << "," << c.n;
    // hl=1 on a file without a language still answers plain lines.
    EXPECT_NE(server.lines(p, 0, 1, true).value().find(R"("lines":["one"])"), std::string::npos);
}

TEST(ApiLines, WindowIsCappedAt5000) {
    TempDir dir;
    Server server;
    std::string p = dir.write("big.txt", numbered(0, 6000));
    std::string body = server.lines(p, 0, 99999).value();
    // 99999 lines are asked, but the window ends at l4999 and never reaches l5000.
    EXPECT_NE(body.find("\"l4999\"]"), std::string::npos);
    EXPECT_EQ(body.find("l5000"), std::string::npos);
}

TEST(ApiLines, VersionNotes) {
    TempDir dir;
    Server server;
    std::string p = dir.write("log.txt", numbered(0, 10));
    std::string old = stamp(p);
    // The current stamp brings neither note.
    EXPECT_EQ(server.lines(p, 0, 1, false, old).value().find("grew"), std::string::npos);
    EXPECT_EQ(server.lines(p, 0, 1, false, old).value().find("stale"), std::string::npos);
    dir.append("log.txt", numbered(10, 12));
    std::string body = server.lines(p, 0, 1, false, old).value();
    EXPECT_NE(body.find(util::json_string(stamp(p)) + R"(,"grew":true,"lines")"), std::string::npos)
        << body;
    // Any stamp the index does not remember, even empty or a real stamp with a character added, is
    // stale.
    for (std::string pv : {std::string(""), std::string("made.up"), old + "0"})
        EXPECT_NE(server.lines(p, 0, 1, false, pv).value().find(R"(,"stale":true,"lines")"),
                  std::string::npos);
    // A rewrite is another story: the old stamp is stale.
    std::string before = stamp(p);
    // A new inode does not extend the old index, so the stamp before it is stale.
    dir.replace("log.txt", numbered(50, 70));
    EXPECT_NE(server.lines(p, 0, 1, false, before).value().find("stale"), std::string::npos);
}

// Highlights the whole file from the start: what every window must agree with.
std::vector<std::string> reference_html(const std::string& path,
                                        const std::vector<std::string>& lines) {
    // Highlights every line in one pass from the default state.
    return highlight::highlight_lines(*highlight::language_for_path(path), {}, lines).html;
}

// The JSON array of items [from, from + count), clipped at the end of the list.
std::string html_array(const std::vector<std::string>& items, std::size_t from, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = from; i < from + count && i < items.size(); ++i) {
        if (i > from) out += ",";
        out += util::json_string(items[i]);
    }
    return out + "]";
}

TEST(ApiLines, HighlightedWindowsResumeFromCheckpoints) {
    TempDir dir;
    Server server;
    std::vector<std::string> src;
    for (int i = 0; i < 1300; ++i) {
        if (i % 300 == 5)
            src.push_back("/* opens a comment");
        else if (i % 300 == 270)
            src.push_back("closes */ int x = 1;");
        else
            src.push_back("int f" + std::to_string(i) + "(void); // c");
    }
    std::string bytes;
    for (auto& l : src) bytes += l + "\n";
    std::string p = dir.write("code.c", bytes);
    auto want = reference_html(p, src);
    for (std::uint64_t s : {0u, 255u, 256u, 260u, 600u, 1023u, 1290u}) {
        std::string body = server.lines(p, s, 20, true).value();
        EXPECT_NE(body.find(R"("html":)" + html_array(want, s, 20) + "}"), std::string::npos)
            << "s=" << s;
    }
    auto fp = util::stat_fingerprint(p);
    auto cp = server.highlights.lookup(*fp);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->states.size(), 1300u / 256 + 1);  // 0, 256, ..., 1280

    // Appending makes another version: its checkpoints start again, the old entry goes.
    dir.append("code.c", "int tail;\n");
    src.push_back("int tail;");
    std::string body = server.lines(p, 1295, 10, true).value();
    EXPECT_NE(body.find(html_array(reference_html(p, src), 1295, 10)), std::string::npos);
    EXPECT_EQ(server.highlights.stats().entries, 1u);
    // The new 1301-line version refilled checkpoints 0 through 1280 for the window at 1295: six
    // states.
    EXPECT_EQ(server.highlights.lookup(*util::stat_fingerprint(p))->states.size(), 6u);
}

// A run of quotes makes each quote a string of its own: some 24 bytes of HTML per byte. The
// window's HTML stops growing at its limit; later lines come escaped, without spans.
TEST(ApiLines, HostileLinesStopBeingColouredAtTheWindowLimit) {
    TempDir dir;
    Server server;
    std::vector<std::string> src(40, std::string(999, '\''));
    src.push_back("let s = \"<a>\";");
    std::string bytes;
    for (auto& l : src) bytes += l + "\n";
    std::string p = dir.write("quotes.rs", bytes);
    // 256 KiB in place of the real 64 MiB limit.
    const std::size_t limit = 256 << 10;
    std::vector<std::string> want = reference_html(p, src);
    std::size_t html = 0, coloured = 0;
    while (coloured < want.size() && html < limit) html += want[coloured++].size();
    ASSERT_LT(coloured, src.size() - 10);
    // Every later line is expected as its source, and the last one, holding markup characters,
    // escaped.
    for (std::size_t i = coloured; i < src.size(); ++i) want[i] = src[i];
    want.back() = "let s = &quot;&lt;a&gt;&quot;;";
    LinesQuery q{p, 0, 5000, true, std::nullopt};
    EXPECT_EQ(api_lines(server.indexes, server.highlights, q, limit).value(),
              R"({"total":41,"start":0,"v":)" + util::json_string(stamp(p)) + R"(,"html":)" +
                  html_array(want, 0, want.size()) + "}");
    // Ordinary code stays whole under the real limit.
    EXPECT_NE(server.lines(p, 40, 1, true).value().find(R"(\u003cspan class=\"s\">)"),
              std::string::npos);
}

TEST(ApiLines, FirstDeepRequestFillsCheckpointsOnce) {
    TempDir dir;
    Server server;
    std::string p = dir.write("deep.py", numbered(0, 10000));
    server.lines(p, 9000, 10, true).value();
    auto cp = server.highlights.lookup(*util::stat_fingerprint(p));
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->states.size(), 9000u / 256 + 1);
    server.lines(p, 9100, 10, true).value();
    EXPECT_EQ(cp->states.size(), 9000u / 256 + 1);
}

TEST(ApiLines, PoisonedCheckpoints) {
    TempDir dir;
    Server server;
    std::string p = dir.write("x.rs", "fn main() {}\n");
    server.lines(p, 0, 1, true).value();
    auto cp = server.highlights.lookup(*util::stat_fingerprint(p));
    try {
        // Throwing while the guard is held leaves the lock poisoned.
        auto guard = cp->lock.lock();
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(server.lines(p, 0, 1, true).error(), "highlight: state poisoned");
    EXPECT_TRUE(server.lines(p, 0, 1, false));  // plain windows do not need the checkpoints
}

TEST(ApiLines, Errors) {
    TempDir dir;
    Server server;
    auto missing = server.lines(dir.path("nope.txt"), 0, 1);
    ASSERT_FALSE(missing);
    // A missing file fails at the stat, with an error beginning "stat ".
    EXPECT_TRUE(missing.error().starts_with("stat ")) << missing.error();
}

TEST(TextCaches, Limits) {
    // 134217728 is 128 MiB and 16777216 is 16 MiB.
    EXPECT_EQ(k_line_index_cache_limits.max_entries, 16u);
    EXPECT_EQ(k_line_index_cache_limits.max_bytes, 134217728u);
    EXPECT_EQ(k_highlight_cache_limits.max_entries, 16u);
    EXPECT_EQ(k_highlight_cache_limits.max_bytes, 16777216u);
}

}  // namespace
}  // namespace kiv::text
