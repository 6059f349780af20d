#include "text/find.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>

#include "text/test_support.h"

namespace kiv::text {
namespace {

using testing::TempDir;

struct Finder {
    LineIndexCache indexes{16, 128u << 20};
    std::string find(const std::string& path, std::map<std::string, std::string> query) {
        auto r = api_find(indexes, find_query_from(path, query));
        return r ? *r : "error: " + r.error();
    }
};

TEST(Find, DirectionsAndWrapping) {
    TempDir dir;
    Finder f;
    // line:       0        1        2          3        4
    std::string p = dir.write("f.txt", "alpha\nbeta x\ngamma x\ndelta\nx end\n");
    struct {
        std::map<std::string, std::string> q;
        std::string answer;
    } cases[] = {
        {{{"q", "x"}}, R"({"line":1,"wrapped":false,"count":3})"},
        {{{"q", "x"}, {"s", "2"}}, R"({"line":2,"wrapped":false,"count":3})"},
        {{{"q", "x"}, {"s", "+3"}}, R"({"line":4,"wrapped":false,"count":3})"},
        {{{"q", "beta"}, {"s", "2"}}, R"({"line":1,"wrapped":true,"count":1})"},
        {{{"q", "x"}, {"s", "99"}}, R"({"line":1,"wrapped":true,"count":3})"},
        {{{"q", "x"}, {"s", "-1"}}, R"({"line":1,"wrapped":false,"count":3})"},
        {{{"q", "x"}, {"s", "abc"}}, R"({"line":1,"wrapped":false,"count":3})"},
        {{{"q", "x"}, {"s", "99999999999999999999999"}}, R"({"line":1,"wrapped":false,"count":3})"},
        // Backwards: a match inside line s is not found before wrapping.
        {{{"q", "x"}, {"s", "2"}, {"rev", "1"}}, R"({"line":1,"wrapped":false,"count":3})"},
        {{{"q", "x"}, {"s", "1"}, {"rev", "1"}}, R"({"line":4,"wrapped":true,"count":3})"},
        {{{"q", "gamma"}, {"s", "2"}, {"rev", "1"}}, R"({"line":2,"wrapped":true,"count":1})"},
        {{{"q", "nothing"}}, R"({"line":null,"count":0})"},
        {{{"q", ""}}, R"({"line":null,"count":null})"},
        {{}, R"({"line":null,"count":null})"},
        {{{"q", "x\ngamma"}}, R"({"line":null,"count":1})"},
    };
    for (auto& c : cases) {
        std::string desc;
        for (auto& [k, v] : c.q) desc += k + "=" + v + " ";
        EXPECT_EQ(f.find(p, c.q), c.answer) << desc;
    }
}

TEST(Find, MatchAtTheStartLineIsNotWrapped) {
    TempDir dir;
    Finder f;
    std::string p = dir.write("f.txt", "cd\ncd\n");
    EXPECT_EQ(f.find(p, {{"q", "cd"}, {"s", "1"}}), R"({"line":1,"wrapped":false,"count":2})");
    EXPECT_EQ(f.find(p, {{"q", "cd"}, {"s", "1"}, {"rev", "1"}}),
              R"({"line":0,"wrapped":false,"count":2})");
}

TEST(Find, SmartCase) {
    TempDir dir;
    Finder f;
    std::string p = dir.write("f.txt", "Foo\nFOO\nfoo\n\xC3\x89t\xC3\xA9\n\xC3\xA9t\xC3\xA9\n");
    EXPECT_EQ(f.find(p, {{"q", "Foo"}}), R"({"line":0,"wrapped":false,"count":1})");
    EXPECT_EQ(f.find(p, {{"q", "foo"}}), R"({"line":0,"wrapped":false,"count":3})");
    EXPECT_EQ(f.find(p, {{"q", "foo"}, {"case", "1"}}), R"({"line":2,"wrapped":false,"count":1})");
    EXPECT_EQ(f.find(p, {{"q", "\xC3\x89t"}}),
              R"({"line":3,"wrapped":false,"count":1})");  // É is upper case
    EXPECT_EQ(f.find(p, {{"q", "\xC3\xA9t"}}),
              R"({"line":4,"wrapped":false,"count":1})");  // é never matches É
    EXPECT_TRUE(needle_has_uppercase("\xCE\xA9"));         // Greek capital omega
    EXPECT_FALSE(needle_has_uppercase("\xCF\x89"));        // small omega
    EXPECT_TRUE(needle_has_uppercase("\xE2\x85\xA0"));     // Roman numeral one: Other_Uppercase
    EXPECT_FALSE(needle_has_uppercase("x\xFF"));
}

TEST(Find, CountIsNonOverlappingAndLimited) {
    TempDir dir;
    Finder f;
    EXPECT_EQ(f.find(dir.write("a.txt", "aaaa"), {{"q", "aa"}}),
              R"({"line":0,"wrapped":false,"count":2})");
    for (std::uint64_t size : {k_count_limit, k_count_limit + 1}) {
        std::string p = dir.write("big.txt", "needle\n");
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
        std::string want = size == k_count_limit ? "1" : "null";
        EXPECT_EQ(f.find(p, {{"q", "needle"}}),
                  R"({"line":0,"wrapped":false,"count":)" + want + "}");
    }
}

TEST(Find, WindowBorders) {
    TempDir dir;
    // Small windows exercise the overlap logic; the real window size gets one file too.
    std::string bytes(100, '.');
    bytes.replace(14, 5, "MATCH");  // straddles the border at 16
    std::string p = dir.write("f", bytes);
    auto file = File::open(p);
    ASSERT_TRUE(file);
    for (bool back : {false, true}) {
        auto r = find_in_range(*file, 0, 100, "MATCH", false, back, 16);
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(**r, 14u) << back;
        EXPECT_FALSE(*find_in_range(*file, 0, 18, "MATCH", false, back, 16));  // not wholly inside
        EXPECT_FALSE(*find_in_range(*file, 15, 100, "MATCH", false, back, 16));
    }
    auto last = find_in_range(*file, 0, 100, ".", false, true, 16);
    EXPECT_EQ(**last, 99u);

    Finder f;
    std::string big(k_find_window + 100, 'x');
    big[1000] = '\n';
    big.replace(k_find_window - 3, 7, "needle!");
    p = dir.write("big.txt", big);
    EXPECT_EQ(f.find(p, {{"q", "needle!"}}), R"({"line":1,"wrapped":false,"count":1})");
    EXPECT_EQ(f.find(p, {{"q", "needle!"}, {"rev", "1"}}),
              R"({"line":1,"wrapped":true,"count":1})");
}

// Random haystacks over a small alphabet: every search path (rare-byte filter, fall-back,
// windows, folding, several threads) must agree with a plain string search.
TEST(Find, AgreesWithPlainSearch) {
    TempDir dir;
    std::mt19937 rng(11);
    const char alphabet[] = {'a', 'b', 'A', ' ', '\0', 'x'};
    for (int round = 0; round < 60; ++round) {
        std::string hay(50 + rng() % 3000, 'a');
        for (auto& c : hay) c = alphabet[rng() % (round % 2 ? 6 : 2)];
        std::string needle = hay.substr(rng() % 40, 1 + rng() % 5);
        if (round % 3 == 0) needle = "ab";  // its rare byte is everywhere: the fall-back path
        if (round % 5 == 0) needle = std::string(1 + round % 7, 'a');  // self-overlapping
        bool fold = round % 4 == 1;
        std::string hay_f = hay, needle_f = needle;
        if (fold)
            for (std::string* t : {&hay_f, &needle_f})
                for (auto& c : *t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        std::string p = dir.write("r", hay);
        auto file = File::open(p);
        for (std::uint64_t window : {7u, 64u, 4096u}) {
            for (unsigned threads : {1u, 3u}) {
                auto fwd =
                    find_in_range(*file, 0, hay.size(), needle_f, fold, false, window, threads);
                auto back =
                    find_in_range(*file, 0, hay.size(), needle_f, fold, true, window, threads);
                std::size_t want_f = hay_f.find(needle_f), want_b = hay_f.rfind(needle_f);
                ASSERT_TRUE(fwd && back);
                EXPECT_EQ(fwd->value_or(std::string::npos), want_f)
                    << round << " " << window << " " << threads;
                EXPECT_EQ(back->value_or(std::string::npos), want_b)
                    << round << " " << window << " " << threads;
            }
            std::uint64_t want_count = 0;
            for (std::size_t at = hay_f.find(needle_f); at != std::string::npos;
                 at = hay_f.find(needle_f, at + needle_f.size()))
                ++want_count;
            EXPECT_EQ(*count_matches(*file, hay.size(), needle_f, fold, window), want_count)
                << round;
        }
    }
}

TEST(Find, LineOfOffsetAcrossGroups) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += "row " + std::to_string(i) + "\n";
    std::string p = dir.write("f", bytes);
    auto file = File::open(p);
    auto ix = scan_line_index(*file);
    for (int line : {0, 15, 16, 17, 63, 99}) {
        std::uint64_t at = bytes.find("row " + std::to_string(line) + "\n");
        EXPECT_EQ(*line_of_offset(*file, *ix, at + 2), static_cast<std::uint64_t>(line));
    }
    Finder f;
    EXPECT_EQ(f.find(p, {{"q", "row 7"}, {"s", "40"}}),
              R"({"line":70,"wrapped":false,"count":11})");
    EXPECT_EQ(f.find(p, {{"q", "row 7"}, {"s", "40"}, {"rev", "1"}}),
              R"({"line":7,"wrapped":false,"count":11})");
}

TEST(Find, ParseStartLine) {
    EXPECT_EQ(parse_start_line("12"), 12u);
    EXPECT_EQ(parse_start_line("+12"), 12u);
    for (const char* bad : {"", "+", "-", "-3", "1x", "++1", " 1", "18446744073709551616"})
        EXPECT_EQ(parse_start_line(bad), 0u) << bad;
    EXPECT_EQ(parse_start_line("18446744073709551615"), UINT64_MAX);
}

}  // namespace
}  // namespace kiv::text
