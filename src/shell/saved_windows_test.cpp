/*
 * Table-driven tests of the windows file. They cover word splitting and frame parsing, whole-file
 * parsing and its line rules, the window and tab caps, written text and round trips, the real file
 * in a temporary folder, the display check, the restore script, and saturating_int. Most tests
 * build a table of cases and check each one with EXPECT_EQ, streaming the case's text or name so
 * that a failing row names itself.
 */
#include "shell/saved_windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "util/test_temp_dir.h"

namespace kiv::shell {
namespace {

namespace fs = std::filesystem;

// parse_frame takes Words by reference, so each case needs its own Words object.
std::optional<WindowFrame> frame_of(std::string_view text) {
    Words w(text);
    return parse_frame(w);
}

TEST(SavedWindows, ParseFrame) {
    struct Case {
        std::string_view text;
        std::optional<WindowFrame> frame;
    } cases[] = {
        {"240 120 1180 800", WindowFrame{240, 120, 1180, 800}},
        {"1e2 -40 800.5 600", WindowFrame{100, -40, 800.5, 600}},
        {"  +5\t6\u00A0\u00A07\u30008  ", WindowFrame{5, 6, 7, 8}},  // Unicode white space
        {"-0 .5 1. 2", WindowFrame{0, 0.5, 1, 2}},
        {"1 2 3", std::nullopt},
        {"", std::nullopt},
        {"1 2 3 x", std::nullopt},
        {"1 2 3 4px", std::nullopt},
        {"+-1 2 3 4", std::nullopt},
        {"++1 2 3 4", std::nullopt},
        {"+ 2 3 4 5", std::nullopt},
        {"0x10 2 3 4", std::nullopt},
        // Not finite or out of the double range: the line is malformed.
        {"nan 2 3 4", std::nullopt},
        {"1 inf 3 4", std::nullopt},
        {"1 2 -infinity 4", std::nullopt},
        {"1 2 3 1e999", std::nullopt},
        // Huge and tiny values are clamped, so the toolkit never sees them.
        {"99999 -99999 0 1e6", WindowFrame{32767, -32767, 1, 16384}},
        {"1e300 2 -5 0.25", WindowFrame{32767, 2, 1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_of(c.text), c.frame) << c.text;

    // "+2" is the fifth word: parse_frame reads exactly four and leaves the rest for the caller.
    Words w("1 2 3 4 +2 extra");
    ASSERT_TRUE(parse_frame(w));
    EXPECT_EQ(w.next(), "+2");  // the caller takes the words after the four numbers
}

// The rows cover the line rules one by one. Invalid UTF-8 empties everything, CRLF is stripped,
// and a later restore or last line wins. A bad index gives 0, and malformed window lines hand
// their tabs to the window before them. Keywords are case-sensitive and split only at an ASCII
// space.
TEST(SavedWindows, ReadTable) {
    // The expected window shared by several rows: one tab "/a", frame 1 2 3 4, active index 0.
    const SavedWindow a{{"/a"}, {1, 2, 3, 4}, 0};
    struct Case {
        std::string name;
        std::string text;
        SavedWindows want;
    } cases[] = {
        {"the example",
         "kiv-windows 1\nrestore 1\nlast 240 120 1180 800\nwindow 240 120 1180 800 1\n"
         "tab /Users/me/notes.md\ntab /Users/me/a%20b.txt\n",
         {true,
          WindowFrame{240, 120, 1180, 800},
          {{{"/Users/me/notes.md", "/Users/me/a b.txt"}, {240, 120, 1180, 800}, 1}}}},
        {"invalid UTF-8 reads as absent", "restore 1\nlast 1 2 3 4\ntab /\xFF\n", {}},
        {"CRLF line ends",
         "restore 1\r\nlast 1 2 3 4\r\nwindow 1 2 3 4\r\ntab /a\r\n",
         {true, WindowFrame{1, 2, 3, 4}, {a}}},
        {"restore trimmed, later lines win",
         "restore \u00A01 \nrestore 0\nrestore  1\u3000\n",
         {true, std::nullopt, {}}},
        {"restore without a rest, and other words",
         "restore 1\nrestore\nRESTORE 1\nrestore 10\n",
         {}},
        {"a bad last line clears a good one", "last 1 2 3 4\nlast 1 2 3\n", {}},
        {"index: missing, +2, x, -1, overflow",
         "window 1 2 3 4\nwindow 1 2 3 4 +2 y\nwindow 1 2 3 4 x\nwindow 1 2 3 4 -1\n"
         "window 1 2 3 4 99999999999999999999\n",
         {false,
          std::nullopt,
          {{{}, {1, 2, 3, 4}, 0},
           {{}, {1, 2, 3, 4}, 2},
           {{}, {1, 2, 3, 4}, 0},
           {{}, {1, 2, 3, 4}, 0},
           {{}, {1, 2, 3, 4}, 0}}}},
        {"a malformed window's tabs join the one before",
         "window 1 2 3 4\ntab /a\nwindow 1 2 3\ntab /b\ntab /c\n",
         {false, std::nullopt, {{{"/a", "/b", "/c"}, {1, 2, 3, 4}, 0}}}},
        {"tabs before any window vanish",
         "tab /x\nwindow 1 2 3 nan\ntab /y\nwindow 1 2 3 4\ntab /a\n",
         {false, std::nullopt, {a}}},
        {"%2B and +",
         "window 1 2 3 4\ntab /a%2Bb+c\n",
         {false, std::nullopt, {{{"/a+b c"}, {1, 2, 3, 4}, 0}}}},
        {"decoded bytes that are not UTF-8 are kept: they name the file",
         "window 1 2 3 4\ntab /a%FFb\n",
         {false,
          std::nullopt,
          {{{"/a\xFF"
             "b"},
            {1, 2, 3, 4},
            0}}}},
        {"junk, keyword cases, tabs as separators",
         "garbage\n\n\nWindow 1 2 3 4\nwindow\t1 2 3 4\nkiv-windows 9\n",
         {}},
        {"no final newline", "window 1 2 3 4\ntab /a", {false, std::nullopt, {a}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_windows_text(c.text), c.want) << c.name;
}

// 3000 windows, each with one tab, then a window with 3000 tabs. The cap keeps the first 100
// windows, and the last window is dropped along with its tabs, so every kept window holds exactly
// "/a".
TEST(SavedWindows, ThousandsOfLinesAreCut) {
    std::string text = "restore 1\n";
    for (int i = 0; i < 3000; ++i) text += "window 1 2 3 4\ntab /a\n";
    text += "window 1 2 3 4\n";
    for (int i = 0; i < 3000; ++i) text += "tab /b\n";
    SavedWindows s = parse_windows_text(text);
    ASSERT_EQ(s.windows.size(), k_saved_windows_max);
    for (const auto& w : s.windows) EXPECT_EQ(w.tabs, std::vector<std::string>{"/a"});

    // A single window's 3000 tabs are cut to k_saved_tabs_max, 1000.
    std::string many = "window 1 2 3 4\n";
    for (int i = 0; i < 3000; ++i) many += "tab /b\n";
    EXPECT_EQ(parse_windows_text(many).windows.at(0).tabs.size(), k_saved_tabs_max);
}

TEST(SavedWindows, WriteText) {
    SavedWindows s{true,
                   WindowFrame{100, -40, 800.5, 600},
                   {{{"/Users/me/notes.md", "/Users/me/a b.txt"}, {240.5, 121.5, 1180.4, 799.6}, 1},
                    {{"/x,y\n\"q\"\xFF"}, {-1e9, 1e9, 0, std::nan("")}, 0}}};
    EXPECT_EQ(windows_file_text(s),
              "kiv-windows 1\nrestore 1\nlast 100 -40 800 600\n"
              "window 240 122 1180 800 1\ntab /Users/me/notes.md\ntab /Users/me/a%20b.txt\n"
              "window -32767 32767 1 1 0\ntab /x%2Cy%0A%22q%22%FF\n");
    // The empty record writes only the header and "restore 0", with no last line.
    EXPECT_EQ(windows_file_text({}), "kiv-windows 1\nrestore 0\n");

    // What is written reads back the same (whole numbers survive both ways).
    SavedWindows whole{
        false, WindowFrame{-7, 0, 640, 480}, {{{"/a b/+c%", "/\u00E9"}, {10, 20, 30, 40}, 7}}};
    // Only whole, in-range frame values survive exactly. The "+" and "%" in "/a b/+c%" must come
    // back unchanged, although a raw "+" in the file reads as a space.
    EXPECT_EQ(parse_windows_text(windows_file_text(whole)), whole);
}

// The file really goes to disk in a temporary folder whose subfolders "a/b" do not exist yet.
TEST(SavedWindows, FileRoundTrip) {
    util::TempDir tmp;
    const std::string& dir = tmp.path();
    std::string nested = dir + "/a/b";
    SavedWindows s{true, WindowFrame{1, 2, 3, 4}, {{{"/a"}, {1, 2, 3, 4}, 0}}};
    write_windows_file(nested, s);  // makes the missing folders
    EXPECT_EQ(read_windows_file(nested), s);
    // Nothing but the file itself is left behind (no temporary file).
    std::vector<std::string> names;
    // The folder's only entry must be the file "windows".
    for (const auto& e : fs::directory_iterator(nested)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"windows"});
    // The one-shot rule: rewritten disarmed, the last frame kept.
    write_windows_file(nested, SavedWindows{false, s.last, {}});
    std::ifstream f(nested + "/windows");
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "kiv-windows 1\nrestore 0\nlast 1 2 3 4\n");
    write_windows_file(std::nullopt, s);  // no folder: nothing, no crash
    // A folder that does not exist reads as the empty record.
    EXPECT_EQ(read_windows_file(dir + "/missing"), SavedWindows{});
}

// The rows sit on the margins: -8 is the last allowed x or y to the left or above, 1879 is the
// last x on a display 1920 wide (x < 1920 - 40), and y 1040 already fails. The second display
// starts at x 1920, y -200, so (2000, -150) lies on it.
TEST(SavedWindows, FramesOnDisplays) {
    const DisplayRect one[] = {{0, 0, 1920, 1080}};
    const DisplayRect two[] = {{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};
    struct Case {
        double x, y;
        std::span<const DisplayRect> displays;
        bool on;
    } cases[] = {
        {-7, 100, one, true},
        {-8, -8, one, true},
        {-9, 100, one, false},
        {100, -9, one, false},
        {1920 - 40 - 1, 100, one, true},
        {1920 - 39, 100, one, false},  // 39 points inside the right edge
        {100, 1080 - 40, one, false},
        {2000, -150, two, true},
        {2000, -150, one, false},
        {0, 0, {}, false},
    };
    // The 800 by 600 size plays no part: only the top-left corner is tested.
    for (const auto& c : cases)
        EXPECT_EQ(frame_on_displays(WindowFrame{c.x, c.y, 800, 600}, c.displays), c.on)
            << c.x << "," << c.y;
}

// The quotes inside "/b \"c\"" are escaped in the array, and the active index 2 is kept because it
// lies within the three tabs.
TEST(SavedWindows, RestoreScripts) {
    SavedWindow w{{"/a", "/b \"c\"", "/d"}, {}, 2};
    EXPECT_EQ(restore_scripts(w),
              std::vector<std::string>{
                  "window.__kivRestore && __kivRestore([\"/a\",\"/b \\\"c\\\"\",\"/d\"],2)"});
    // An index past the end selects the first; a byte that is not UTF-8 arrives as the page's
    // form of it, a lone surrogate, and the script stays valid text.
    EXPECT_EQ(restore_scripts(SavedWindow{{"/a", "/\xff\xc3\xa9"}, {}, 7}),
              std::vector<std::string>{
                  "window.__kivRestore && __kivRestore([\"/a\",\"/\\udcff\xc3\xa9\"],0)"});
}

TEST(SavedWindows, SaturatingInt) {
    // Ties go to the even neighbour: 1.5 gives 2, and 2.5 gives 2 as well.
    EXPECT_EQ(saturating_int(1.5), 2);
    EXPECT_EQ(saturating_int(2.5), 2);
    EXPECT_EQ(saturating_int(-0.4), 0);
    EXPECT_EQ(saturating_int(1e300), INT_MAX);
    EXPECT_EQ(saturating_int(-1e300), INT_MIN);
    EXPECT_EQ(saturating_int(std::nan("")), 0);
    // Infinity rounds to itself and meets the r >= INT_MAX check, so it saturates and is not cast.
    EXPECT_EQ(saturating_int(std::numeric_limits<double>::infinity()), INT_MAX);
}

}  // namespace
}  // namespace kiv::shell
