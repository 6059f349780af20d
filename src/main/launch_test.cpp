#include "main/launch.h"

#include <gtest/gtest.h>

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
        {{"--help"},
         2,
         "",
         "usage: kiv [--new] [PATH...]         open files as tabs (a folder: browse it)"},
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
    EXPECT_EQ(page_address(1, "t", "/x\xff", false), "http://127.0.0.1:1/?t=t&p=/x%EF%BF%BD&d=1");
}

}  // namespace
}  // namespace kiv::app
