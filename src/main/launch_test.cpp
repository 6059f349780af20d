#include "main/launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "main/handover.h"
#include "util/test_temp_dir.h"

namespace kiv::app {
namespace {

LaunchOptions options(std::vector<std::string> args) {
    auto c = parse_launch(args, "/base");
    auto* o = std::get_if<LaunchOptions>(&c);
    EXPECT_NE(o, nullptr);
    return o ? *o : LaunchOptions{};
}

LaunchExit exit_of(std::vector<std::string> args) {
    auto c = parse_launch(args, "/base");
    auto* e = std::get_if<LaunchExit>(&c);
    EXPECT_NE(e, nullptr);
    return e ? *e : LaunchExit{};
}

TEST(Launch, PathsAndFlags) {
    auto o = options({});
    EXPECT_EQ(o.target, "/base");
    EXPECT_FALSE(o.has_path);

    o = options({"a", "b", "c"});
    EXPECT_EQ(o.target, "c");
    EXPECT_TRUE(o.has_path);
    // Every one opens (a desktop's Exec=kiv %F hands over all the selected files).
    EXPECT_EQ(o.paths, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(options({"--new"}).paths.empty());

    o = options({"--port", "+8080", "x"});
    EXPECT_EQ(o.port, 8080);
    o = options({"--port", "0", "--serve", "x", "--new"});
    EXPECT_EQ(o.port, 0);
    EXPECT_TRUE(o.serve);
    EXPECT_TRUE(o.new_window);

    // Single-dash arguments and arguments that are not UTF-8 are PATHs.
    EXPECT_EQ(options({"-x"}).target, "-x");
    EXPECT_EQ(options({"-"}).target, "-");
    EXPECT_EQ(options({"--\xff"}).target, "--\xff");
}

TEST(Launch, UsageErrorsAndExits) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err_first_line;
    };
    const Case cases[] = {
        {{"--port", "65536", "x"}, 2, "", "kiv: --port must be 0-65535"},
        {{"--port", "-1", "x"}, 2, "", "kiv: --port must be 0-65535"},
        {{"--port", ""}, 2, "", "kiv: --port must be 0-65535"},
        {{"--port", "+"}, 2, "", "kiv: --port must be 0-65535"},
        {{"--port", "\xff"}, 2, "", "kiv: --port must be 0-65535"},
        {{"--port"}, 2, "", "kiv: --port needs a value"},
        {{"--"}, 2, "", "kiv: unknown flag --"},
        {{"--bogus", "--version"}, 2, "", "kiv: unknown flag --bogus"},
        {{"--version", "--bogus"}, 0, "kiv 0.5.0\n", ""},
        {{"-V"}, 0, "kiv 0.5.0\n", ""},
        // Help is asked for, not a mistake: standard output, status 0 (`kiv --help | less`).
        {{"--help"}, 0, k_usage_text, ""},
        {{"-h", "--bogus"}, 0, k_usage_text, ""},
    };
    for (const auto& c : cases) {
        auto e = exit_of(c.args);
        EXPECT_EQ(e.status, c.status) << c.args[0];
        EXPECT_EQ(e.out, c.out) << c.args[0];
        EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.err_first_line) << c.args[0];
        if (c.status == 2) {
            EXPECT_TRUE(e.err.ends_with(k_usage_text));
        }
    }
}

// `kiv missing.txt a.txt` and `kiv *.txt` with a dangling link: every path goes to the viewer,
// the ones that do not resolve made absolute as typed (the viewer shows them as missing files)
// with a message that names them in words, without the error number.
TEST(ResolvePaths, MissingOnesStayAsTypedWithTheirProblem) {
    util::TempDir tmp;
    const std::string dir = std::filesystem::canonical(tmp.path()).string();
    std::ofstream(dir + "/a.txt") << "a\n";
    std::filesystem::create_symlink(dir + "/nowhere", dir + "/dangling.txt");
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    ResolvedPaths r =
        resolve_paths({"missing.txt", "./a.txt", dir + "/dangling.txt", "sub/../a.txt"});
    std::filesystem::current_path(before);
    EXPECT_EQ(r.paths, (std::vector<std::string>{dir + "/missing.txt", dir + "/a.txt",
                                                 dir + "/dangling.txt", dir + "/sub/../a.txt"}));
    EXPECT_EQ(r.problems,
              (std::vector<std::string>{"missing.txt: No such file or directory", "",
                                        dir + "/dangling.txt: No such file or directory",
                                        "sub/../a.txt: No such file or directory"}));
    EXPECT_FALSE(r.all_found());
    EXPECT_TRUE(resolve_paths({dir + "/a.txt"}).all_found());
}

TEST(Launch, ReportDays) {
    auto days = [](std::vector<std::string> args) {
        auto c = parse_launch(args, "/base");
        return std::get<LaunchReport>(c).days;
    };
    EXPECT_EQ(days({"--report"}), 30u);
    EXPECT_EQ(days({"--report", "7"}), 7u);
    EXPECT_EQ(days({"--report", "+7"}), 7u);
    EXPECT_EQ(days({"--report", "--new"}), 30u);
    EXPECT_EQ(days({"--report", "99999999999999999999999"}), 30u);
    EXPECT_EQ(days({"x", "--report", "1", "--bogus"}), 1u);
}

}  // namespace
}  // namespace kiv::app

#include "main/run.h"

namespace kiv::app {
namespace {

TEST(PageAddress, EncodesTheTargetAndMarksTheBaseFolder) {
    EXPECT_EQ(page_address(8080, "0123", "/Users/a b/\xC3\x9C&+.md", true),
              "http://127.0.0.1:8080/?t=0123&p=/Users/a%20b/%C3%9C%26%2B.md");
    // A name that is not UTF-8 keeps its bytes, so the page reaches the file on disk.
    EXPECT_EQ(page_address(1, "t", "/x\xff", false), "http://127.0.0.1:1/?t=t&p=/x%FF&d=1");
}

}  // namespace
}  // namespace kiv::app
