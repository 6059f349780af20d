#include "util/encode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace kiv::util {
namespace {

TEST(JsonString, EscapeTable) {
    struct Case {
        std::string in, json, js;
    };
    const Case cases[] = {
        {"", R"("")", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
        {"\x01\x1b\x1f\b\f", R"("\u0001\u001b\u001f\u0008\u000c")",
         R"("\u0001\u001b\u001f\u0008\u000c")"},
        {"a<b>c", R"("a\u003cb>c")", R"("a<b>c")"},
        {"\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
        // Other E2-led characters, DEL and astral code points pass unchanged.
        {"\xe2\x82\xac\x7f\xf0\x9f\x98\x80/&'", "\"\xe2\x82\xac\x7f\xf0\x9f\x98\x80/&'\"",
         "\"\xe2\x82\xac\x7f\xf0\x9f\x98\x80/&'\""},
        {std::string("a\0b", 3), R"("a\u0000b")", R"("a\u0000b")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.in), c.json) << c.in;
        EXPECT_EQ(js_string(c.in), c.js) << c.in;
        std::string buf = "x";
        append_json_string(buf, c.in);
        EXPECT_EQ(buf, "x" + c.json);
    }
}

int unhex(char c) {
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

TEST(PercentEncode, AllBytesRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    std::string enc = percent_encode(all);
    std::string back;
    for (size_t i = 0; i < enc.size(); ++i) {
        if (enc[i] == '%') {
            ASSERT_LE(i + 2, enc.size());
            ASSERT_TRUE(isxdigit(enc[i + 1]) && !islower(enc[i + 1]));
            back.push_back(static_cast<char>(unhex(enc[i + 1]) * 16 + unhex(enc[i + 2])));
            i += 2;
        } else {
            ASSERT_TRUE(isalnum(static_cast<unsigned char>(enc[i])) || std::strchr("-./_~", enc[i]))
                << enc[i];
            back.push_back(enc[i]);
        }
    }
    EXPECT_EQ(back, all);
    EXPECT_EQ(percent_encode("/Users/a b/\xc3\xbc~x.md"), "/Users/a%20b/%C3%BC~x.md");
    EXPECT_EQ(percent_encode("%+?&#:"), "%25%2B%3F%26%23%3A");
    EXPECT_EQ(percent_encode(""), "");
}

// A path's bytes reach the page and come back exactly: valid UTF-8 as ever, every byte of an
// ill-formed part as a lone surrogate in the script and as %XX in the JSON member beside it.
TEST(PathBytes, ScriptStringsMembersAndQueryBytes) {
    struct Case {
        std::string bytes, js, member;
    };
    const Case cases[] = {
        {"/d/caf\xc3\xa9 \"q\"", "\"/d/caf\xc3\xa9 \\\"q\\\"\"", ""},
        {"/d/latin1-\xe9t\xe9.txt", R"("/d/latin1-\udce9t\udce9.txt")",
         R"(,"x":"/d/latin1-%E9t%E9.txt")"},
        // A valid sequence after a cut one stays as it is; a cut sequence is one escape a byte.
        {"\xe2\x82\xc3\xa9\n\xff", "\"\\udce2\\udc82\xc3\xa9\\n\\udcff\"",
         R"(,"x":"%E2%82%C3%A9%0A%FF")"},
        {"\xed\xa0\x80", R"("\udced\udca0\udc80")", R"(,"x":"%ED%A0%80")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(js_path_string(c.bytes), c.js) << c.bytes;
        std::string out;
        append_exact_member(out, "x", c.bytes);
        EXPECT_EQ(out, c.member) << c.bytes;
        EXPECT_EQ(decode_query_bytes(percent_encode(c.bytes)), c.bytes);
    }
    EXPECT_EQ(decode_query_bytes("a%FF+%zz%4"), "a\xFF %zz%4");
    EXPECT_EQ(decode_query_value("a%FF+%zz%4"), "a\xEF\xBF\xBD %zz%4");
}

TEST(JsonStringArray, Items) {
    EXPECT_EQ(json_string_array({}), "[]");
    std::vector<std::string> one{"a<"};
    EXPECT_EQ(json_string_array(one), R"(["a\u003c"])");
    std::vector<std::string> two{"a", "b"};
    EXPECT_EQ(json_string_array(two), R"(["a","b"])");
}

// The one escaper in its three uses: attribute values, element text (what the XML readers
// write), and table cells (line feeds as breaks, what the Numbers tables write).
TEST(HtmlEscaped, EachUse) {
    struct Case {
        HtmlEscape what;
        std::string_view in, out;
    };
    const Case cases[] = {
        {HtmlEscape::attribute, "a<b & \"c\" 'd' >\n", "a&lt;b &amp; &quot;c&quot; 'd' &gt;\n"},
        {HtmlEscape::text, "a<b & \"c\" 'd' >\n", "a&lt;b &amp; \"c\" 'd' &gt;\n"},
        {HtmlEscape::cell_text, "a<b & \"c\"\n'd' >", "a&lt;b &amp; \"c\"<br>'d' &gt;"},
        {HtmlEscape::text, "&lt;", "&amp;lt;"},
        {HtmlEscape::cell_text, "\n\n", "<br><br>"},
        {HtmlEscape::attribute, "", ""},
        {HtmlEscape::text, "plain \xc3\xbc", "plain \xc3\xbc"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        append_html_escaped(out, c.in, c.what);
        EXPECT_EQ(out, "x" + std::string(c.out)) << c.in;
    }
}

TEST(SecretEqual, SameBytesOnly) {
    using namespace std::string_view_literals;
    const std::string token(32, 'a'), longer = token + "a";
    EXPECT_TRUE(secret_equal(token, token));
    EXPECT_TRUE(secret_equal("", ""));
    EXPECT_TRUE(secret_equal("a\0b"sv, "a\0b"sv));
    struct Case {
        std::string_view a, b;
    } unequal[] = {
        {token, std::string_view(token).substr(0, 31)},  // a prefix
        {token, longer},                                 // one byte longer
        {"", "a"},
        {"abc", "abd"},  // the last byte
        {"abc", "xbc"},  // the first byte
        {"a\0"sv, "a"sv},
        {"a\0"sv, "a\1"sv},
    };
    for (const auto& c : unequal) {
        EXPECT_FALSE(secret_equal(c.a, c.b)) << c.a << " / " << c.b;
        EXPECT_FALSE(secret_equal(c.b, c.a)) << c.b << " / " << c.a;
    }
}

TEST(IoErrorText, UsesSystemText) {
    EXPECT_EQ(io_error_text("stat /x", ENOENT),
              std::string("stat /x: ") + std::strerror(ENOENT) + " (os error 2)");
}

}  // namespace
}  // namespace kiv::util
