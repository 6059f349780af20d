#include "server/raw.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "util/test_temp_dir.h"

namespace kiv::server {
namespace {

std::string describe(const RangeAsk& r) {
    switch (r.kind) {
        case RangeAsk::whole:
            return "200";
        case RangeAsk::unsatisfiable:
            return "416";
        case RangeAsk::range:
            return "206 " + std::to_string(r.first) + "-" + std::to_string(r.last);
    }
    return "?";
}

TEST(ParseRange, OutcomesForAHundredBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"bytes=0-9", "206 0-9"},
        {"bytes=90-", "206 90-99"},
        {"bytes=50-1000", "206 50-99"},
        {"bytes=-10", "206 90-99"},
        {"bytes=-500", "206 0-99"},
        {"bytes=+5-+9", "206 5-9"},
        {"  bytes= 0 - 1 ", "206 0-1"},
        {"bytes=99-99", "206 99-99"},
        {"bytes=100-", "416"},
        {"bytes=-0", "416"},
        {"bytes=9-5", "200"},
        {"bytes=0-9,20-29", "200"},
        {"Bytes=0-9", "200"},
        {"bytes=-", "200"},
        {"bytes=x-9", "200"},
        {"bytes=5", "200"},
        {"bytes=", "200"},
        {"bytes=--5", "200"},
        {"bytes=18446744073709551616-", "200"},
        {"items=0-9", "200"},
    };
    for (const auto& [value, want] : cases)
        EXPECT_EQ(describe(parse_range(value, 100)), want) << value;
}

TEST(ParseRange, EmptyAndTinyFiles) {
    EXPECT_EQ(describe(parse_range("bytes=0-", 0)), "416");
    EXPECT_EQ(describe(parse_range("bytes=-1", 0)), "416");
    EXPECT_EQ(describe(parse_range("bytes=0-0", 1)), "206 0-0");
    EXPECT_EQ(describe(parse_range("bytes=-5", 1)), "206 0-0");
}

class RawFiles : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& bytes) {
        auto p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    util::TempDir tmp_;
    std::filesystem::path dir_ = tmp_.path();
};

const std::string* header(const Response& r, std::string_view name) {
    return r.find_header(name);
}

TEST_F(RawFiles, HeadersByStatusAndType) {
    auto html = write("page.html", "<b>hi</b>");
    auto r = api_raw(html, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(*header(*r, "content-type"), "application/octet-stream");
    EXPECT_EQ(*header(*r, "content-security-policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(*header(*r, "accept-ranges"), "bytes");
    EXPECT_EQ(std::get<FileBody>(r->body).length, 9u);

    auto md = write("a.md", std::string(100, 'x'));
    std::string range = "bytes=90-";
    r = api_raw(md, &range);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206u);
    EXPECT_EQ(*header(*r, "content-range"), "bytes 90-99/100");
    EXPECT_EQ(*header(*r, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(*r, "content-security-policy"), nullptr);
    EXPECT_EQ(std::get<FileBody>(r->body).offset, 90u);
    EXPECT_EQ(std::get<FileBody>(r->body).length, 10u);

    range = "bytes=100-";
    auto svg = write("x.svg", std::string(100, 'x'));
    r = api_raw(svg, &range);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 416u);
    EXPECT_EQ(*header(*r, "content-range"), "bytes */100");
    EXPECT_EQ(*header(*r, "content-type"), "application/json");
    EXPECT_EQ(*header(*r, "content-security-policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(std::get<std::string>(r->body),
              "{\"error\":\"raw: range not satisfiable for 100 bytes\"}");
}

TEST_F(RawFiles, RefusesFoldersMissingFilesPipesAndNul) {
    EXPECT_EQ(api_raw(dir_.string(), nullptr).error(), "raw: path is a directory");
    auto missing = api_raw((dir_ / "nope").string(), nullptr);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("raw: ")) << missing.error();
    EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();

    // A named pipe with no writer must not block the request thread.
    auto fifo = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(api_raw(fifo, nullptr).error(), "raw: not a regular file");

    auto real = write("real.txt", "x");
    auto nul = api_raw(real + std::string(1, '\0') + "x", nullptr);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "raw: file name contained an unexpected NUL byte");
    EXPECT_EQ(file_size(real), 1);
    EXPECT_EQ(file_size((dir_ / "nope").string()), -1);
}

}  // namespace
}  // namespace kiv::server
