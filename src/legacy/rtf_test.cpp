#include "legacy/rtf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::legacy {
namespace {

std::string html(std::string_view rtf) {
    auto r = rtf_to_html(rtf);
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
}

TEST(Rtf, Conversions) {
    struct Case {
        std::string rtf;
        std::string html;
    } cases[] = {
        {"{\\rtf1 one\\par two}", "<p>one</p><p>two</p>"},
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\*\\unknowndest hidden}shown}", "<p>shown</p>"},
        {"{\\rtf1{\\info{\\title T}}{\\header H}{\\footnote F}body}", "<p>body</p>"},
        {"{\\rtf1\\u8364?x}", "<p>\u20acx</p>"},
        {"{\\rtf1\\uc0\\u8364?x}", "<p>\u20ac?x</p>"},
        {"{\\rtf1\\uc2\\u8364\\'80\\'81x}", "<p>\u20acx</p>"},
        // A surrogate pair as negative parameters, each with its fallback.
        {"{\\rtf1\\u-10179?\\u-8704?}", "<p>\U0001F600</p>"},
        // Split surrogates: a lone low one writes nothing, a high one dies at the next word.
        {"{\\rtf1 a\\u-8704?b\\u-10179?\\par c}", "<p>ab</p><p>c</p>"},
        // ...but survives control symbols and its fallback.
        {"{\\rtf1\\uc0\\u-10179\\~\\u-8704}", "<p>\u00a0\U0001F600</p>"},
        {"{\\rtf1 caf\\'e9 \\'zz}", "<p>caf\u00e9 zz</p>"},
        {"{\\rtf1 \\'8", "<p>8</p>"},
        {"{\\rtf1 a\x93q\x94 \xff}", "<p>a\u201cq\u201d \u00ff</p>"},
        {"{\\rtf1{\\b bold}plain}", "<p><strong>bold</strong>plain</p>"},
        {"{\\rtf1\\b b\\i bi\\b0 i\\plain p\\ul u\\ulnone n\\ul0 x}",
         "<p><strong>b</strong><strong><em>bi</em></strong><em>i</em>p<u>u</u>nx</p>"},
        {"{\\rtf1\\intbl a\\cell b\\cell\\row\\pard after\\par}",
         "<table><tr><td><p>a</p></td><td><p>b</p></td></tr></table><p>after</p>"},
        {"{\\rtf1\\bin4 {\\}}x}", "<p>x</p>"},
        {"{\\rtf1 a\\bin99 {}", "<p>a</p>"},
        {"{\\rtf1 a\\bin-3 b}", "<p>ab</p>"},
        {"{\\rtf1 a\\line b\\tab c\\emdash\\endash\\bullet\\lquote\\rquote\\ldblquote\\rdblquote}",
         "<p>a<br>b\tc\u2014\u2013\u2022\u2018\u2019\u201c\u201d</p>"},
        {"{\\rtf1 \\\\\\{\\}\\_\\-x\\\nnext}", "<p>\\{}\u2011x</p><p>next</p>"},
        {"{\\rtf1 a&<b>\r\nc}", "<p>a&amp;&lt;b&gt;c</p>"},
        // A word of more than 32 letters ends after 32; the rest is text.
        {"{\\rtf1\\" + std::string(32, 'z') + "abc}", "<p>abc</p>"},
        {"{\\rtf1 \\fs-x}", "<p>-x</p>"},
        {"{\\rtf1 \\sect s\\page p}", "<p class=\"empty\"></p><p>s</p><p>p</p>"},
        {"{\\rtf", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(html(c.rtf), c.html) << c.rtf;
}

// Bytes from 0x80 up are read in the code page of the font in force (its \fcharset or \cpg),
// else of the document (\ansicpg); double-byte pages pair a lead byte with its trail byte, which
// may be a plain or an escaped ASCII character.
TEST(Rtf, CodePages) {
    struct Case {
        const char* what;
        std::string rtf;
        std::string html;
    } cases[] = {
        {"Cyrillic by \\ansicpg", "{\\rtf1\\ansi\\ansicpg1251 \\'d2\\'e0\\'e1\\'eb\\'e8\\'f6\\'ff}",
         "<p>Таблиця</p>"},
        {"Chinese by the font's charset",
         "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fnil\\fcharset134 \\'cb\\'ce;}}"
         "\\f0 \\'b2\\'e2\\'ca\\'d4}",
         "<p>测试</p>"},
        {"Polish in one font, Windows-1252 in another",
         "{\\rtf1{\\fonttbl\\f0\\fcharset0 Arial;\\f1\\fcharset238 Arial CE;}"
         "\\f1 Za\\'bf\\'f3\\'b3\\'e6 {\\f0 caf\\'e9} g\\'ea\\'9cl\\'b9}",
         "<p>Zażółć café gęślą</p>"},
        {"Thai", "{\\rtf1{\\fonttbl{\\f2\\fcharset222 Tahoma;}}\\f2\\'b7\\'b4\\'ca\\'cd\\'ba}",
         "<p>ทดสอบ</p>"},
        {"Shift-JIS trail bytes as letters and escaped symbols",
         "{\\rtf1\\ansicpg932 \\'93\\'fa\\'96\\{\\'83e\\'95\\\\x}", "<p>日本テ表x</p>"},
        {"a Unicode escape with its double-byte fallback",
         "{\\rtf1\\ansicpg936\\uc2\\u27979\\'b2\\'e2\\'ca\\'d4}", "<p>测试</p>"},
        {"a lead byte cut by a control word", "{\\rtf1\\ansicpg936 \\'b2\\par x}",
         "<p class=\"empty\"></p><p>x</p>"},
        {"an unknown page reads as Windows-1252", "{\\rtf1\\ansicpg4242 caf\\'e9}", "<p>café</p>"},
        {"\\plain goes back to the default font",
         "{\\rtf1\\deff0{\\fonttbl{\\f0\\fcharset204 A;}{\\f1\\fcharset0 "
         "B;}}\\f1\\'e9\\plain\\'e9}",
         "<p>éй</p>"},
    };
    for (const Case& c : cases) EXPECT_EQ(html(c.rtf), c.html) << c.what;
}

// Raw (unescaped) text in a double-byte code page: a lead byte takes the next byte as its trail
// before anything reads it as RTF, so trail bytes '\', '{' and '}' are halves of characters
// (LibreOffice agrees on the Shift-JIS file and loses the Big5 and GBK characters).
TEST(Rtf, RawDoubleByteTrailsAreNotRtf) {
    const auto doc = [](int cp, int charset, std::string_view raw) {
        return fmt::format(
            "{{\\rtf1\\ansi\\ansicpg{}\\deff0{{\\fonttbl{{\\f0\\fnil\\fcharset{} "
            "MS;}}}}\\f0 {}\\par}}",
            cp, charset, raw);
    };
    struct Case {
        const char* what;
        std::string rtf;
        std::string html;
    } cases[] = {
        // 日本語の表示と能力 ソボマ: 本 96 7B, 表 95 5C, 能 94 5C, ソ 83 5C, ボ 83 7B, マ 83 7D.
        {"Shift-JIS",
         doc(932, 128,
             "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x95\x5c\x8e\xa6\x82\xc6\x94\x5c\x97\xcd "
             "\x83\x5c\x83\x7b\x83\x7d"),
         "<p>日本語の表示と能力 ソボマ</p>"},
        // 許功 廾弓: B3 5C, A5 5C, A4 7B, A4 7D.
        {"Big5", doc(950, 136, "\xb3\x5c\xa5\x5c \xa4\x7b\xa4\x7d"), "<p>許功 廾弓</p>"},
        // 乗亄亇: 81 5C, 81 7B, 81 7D.
        {"GBK", doc(936, 134, "\x81\x5c\x81\x7b\x81\x7d"), "<p>乗亄亇</p>"},
        // In a group that is skipped the pair is taken too: its '}' does not end the group.
        {"a skipped group", doc(932, 128, "{\\*\\x \x96\x7d}\x96\x7b"), "<p>本</p>"},
        // A Unicode escape's fallback of one raw character is dropped whole.
        {"a fallback", doc(932, 128, "\\u26412\x96\x7b!"), "<p>本!</p>"},
        // Single-byte pages are unchanged.
        {"Windows-1252", "{\\rtf1\\ansi caf\xe9\\\\x{\\b y}}", "<p>café\\x<strong>y</strong></p>"},
    };
    for (const Case& c : cases) EXPECT_EQ(html(c.rtf), c.html) << c.what;
}

// Nested tables (\itap, \nestcell, \nestrow, {\*\nesttableprops}) are tables inside the cell that
// holds them, as LibreOffice shows them; the text for readers without them ({\nonesttables}) is
// left out.
TEST(Rtf, NestedTables) {
    const std::string rtf =
        "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}\n"
        "\\pard\\plain before\\par\n"
        "\\trowd\\cellx3000\\cellx6000\n"
        "\\pard\\plain\\intbl outer A\\cell\n"
        "\\pard\\plain\\intbl\\itap1 lead text\\par\n"
        "\\pard\\plain\\intbl\\itap2 1\\nestcell 2\\nestcell\n"
        "\\pard\\plain\\intbl\\itap2 {\\*\\nesttableprops\\trowd\\cellx1000\\cellx2000\\nestrow}"
        "{\\nonesttables\\par}\n"
        "\\pard\\plain\\intbl\\itap2 3\\nestcell 4\\nestcell\n"
        "\\pard\\plain\\intbl\\itap2 {\\*\\nesttableprops\\trowd\\cellx1000\\cellx2000\\nestrow}"
        "{\\nonesttables\\par}\n"
        "\\pard\\plain\\intbl\\itap1 tail\\cell\n"
        "\\pard\\plain\\intbl {\\trowd\\cellx3000\\cellx6000\\row}\n"
        "\\pard\\plain after\\par\n}";
    EXPECT_EQ(html(rtf),
              "<p>before</p><table><tr><td><p>outer A</p></td><td><p>lead text</p>"
              "<table><tr><td><p>1</p></td><td><p>2</p></td></tr>"
              "<tr><td><p>3</p></td><td><p>4</p></td></tr></table>"
              "<p>tail</p></td></tr></table><p>after</p>");
    // A table two levels down, and one closed by the end of the document.
    EXPECT_EQ(html("{\\rtf1\\intbl\\itap3 x\\nestcell{\\*\\nesttableprops\\nestrow}"
                   "\\pard\\intbl\\itap2 y\\nestcell{\\*\\nesttableprops\\nestrow}"),
              "<table><tr><td><table><tr><td><table><tr><td><p>x</p></td></tr></table>"
              "<p>y</p></td></tr></table></td></tr></table>");
    // A hostile depth is capped.
    const std::string deep = html("{\\rtf1\\intbl\\itap99999 x\\nestcell\\pard z}");
    EXPECT_TRUE(deep.ends_with("</table><p>z</p>")) << deep;
}

TEST(Rtf, DeepNestingKeepsTheOuterStyle) {
    std::string rtf =
        "{\\rtf1\\b " + std::string(600, '{') + "\\b0 in" + std::string(600, '}') + "out}";
    EXPECT_EQ(html(rtf), "<p>in<strong>out</strong></p>");
    // Groups past the depth limit are counted, not kept: a closing brace too many is harmless.
    EXPECT_EQ(html("{\\rtf1 a}}}b"), "<p>ab</p>");
}

TEST(Rtf, NotRtf) {
    for (std::string_view bad : {"", "{\\rt", "{\\RTF1}", " {\\rtf1}"})
        EXPECT_EQ(rtf_to_html(bad).error(), "rtf: not an RTF file (no {\\rtf header)") << bad;
}

TEST(Rtf, OutputLimit) {
    std::string rtf = "{\\rtf1 " + std::string(1000, '&') + "}";
    EXPECT_EQ(rtf_to_html(rtf, 4000).error(), "rtf: output exceeds the 4000 byte limit");
    EXPECT_TRUE(rtf_to_html(rtf, 6000));
}

}  // namespace
}  // namespace kiv::legacy
