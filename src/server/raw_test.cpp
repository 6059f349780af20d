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

TEST(InlineDisposition, HostileNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"/d/report.pdf", "inline; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
        {"/d/sub/", "inline; filename=\"sub\"; filename*=UTF-8''sub"},
        {"/", "inline"},
        {"/d/a b'c.pdf", "inline; filename=\"a b'c.pdf\"; filename*=UTF-8''a%20b%27c.pdf"},
        {"/d/q\"b\\s%20;x,y=z.pdf",
         "inline; filename=\"q_b_s_20;x,y=z.pdf\"; "
         "filename*=UTF-8''q%22b%5Cs%2520%3Bx%2Cy%3Dz.pdf"},
        {"/d/evil\r\nSet-Cookie: k=1\r\n.pdf",
         "inline; filename=\"evil__Set-Cookie: k=1__.pdf\"; "
         "filename*=UTF-8''evil%0D%0ASet-Cookie%3A%20k%3D1%0D%0A.pdf"},
        {"/d/\xC3\x9C"
         "ber \xE5\xA0\xB1\xE5\x91\x8A \xF0\x9F\x93\x84.pdf",
         "inline; filename=\"_ber __ _.pdf\"; "
         "filename*=UTF-8''%C3%9Cber%20%E5%A0%B1%E5%91%8A%20%F0%9F%93%84.pdf"},
        {"/d/bad\xFF\x01\x7F.pdf",
         "inline; filename=\"bad___.pdf\"; filename*=UTF-8''bad%EF%BF%BD%01%7F.pdf"},
        {"/d/!#$&+-.^_`|~", "inline; filename=\"!#$&+-.^_`|~\"; filename*=UTF-8''!#$&+-.^_`|~"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(inline_disposition(path), want) << path;

    // Every byte in a name: the value stays one header line of printable ASCII, its quoted name
    // ends at its closing quote.
    std::string all = "/d/";
    for (int b = 1; b < 256; ++b)
        if (b != '/') all += char(b);
    const std::string v = inline_disposition(all);
    for (char c : v) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(static_cast<unsigned char>(c));
    const std::string head = "inline; filename=\"";
    ASSERT_TRUE(v.starts_with(head)) << v;
    EXPECT_EQ(v.find('"', head.size()), v.find("\"; filename*=UTF-8''")) << v;
    EXPECT_EQ(v.find('\\'), std::string::npos) << v;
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
    EXPECT_EQ(*header(*r, "content-disposition"),
              "inline; filename=\"page.html\"; filename*=UTF-8''page.html");

    auto md = write("a.md", std::string(100, 'x'));
    std::string range = "bytes=90-";
    r = api_raw(md, &range);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206u);
    EXPECT_EQ(*header(*r, "content-range"), "bytes 90-99/100");
    EXPECT_EQ(*header(*r, "content-disposition"),
              "inline; filename=\"a.md\"; filename*=UTF-8''a.md");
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
