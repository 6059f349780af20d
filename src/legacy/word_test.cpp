#include "legacy/word.h"

#include <gtest/gtest.h>

#include "legacy/test_word.h"

namespace kiv::legacy {
namespace {

using testing::build_word;
using testing::le32;
using testing::WordPiece;
using testing::WordSpec;

Result<std::string> convert(const WordSpec& spec, std::uint64_t limit = k_output_limit) {
    return convert_word(build_word(spec).file, limit);
}

std::string html(const WordSpec& spec) {
    auto r = convert(spec);
    return r ? *r : r.error();
}

TEST(Word, Text) {
    struct Case {
        const char* name;
        WordSpec spec;
        std::string html;
    } cases[] = {
        {"one piece", {{{u"Hello\r", false}}}, "<p>Hello</p>"},
        {"pieces in two encodings",
         {{{u"caf\u00e9 \u0080", true}, {u"\u20ac \U0001F600 \xD800x\r", false}}},
         "<p>caf\u00e9 \u20ac\u20ac \U0001F600 \uFFFDx</p>"},
        {"tabs, breaks, hyphens and dropped controls",
         {{{u"a\tb\x0B"
            u"c\x1E"
            u"d\x1F\x01\x02"
            u"e\x0C"
            u"f",
            false}}},
         "<p>a\tb<br>c\u2011de</p><p>f</p>"},
        {"field results only",
         {{{u"see \x13 HYPERLINK \"x\" \x14link\x15, \x13 PAGE \x15!\r", false}}},
         "<p>see link, !</p>"},
        {"nested fields",
         {{{u"\x13 a \x13 b \x14"
            u"B\x15 \x14"
            u"A\x15\r",
            false}}},
         "<p>A</p>"},
        {"a row by the after-cell rule",
         {{{u"a\x07"
            u"b\x07\x07"
            u"after\r",
            false}}},
         "<table><tr><td><p>a</p></td><td><p>b</p></td></tr></table><p>after</p>"},
        {"the first paragraph of a first cell goes to the body",
         {{{u"one\rtwo\x07\x07", false}}},
         "<p>one</p><table><tr><td><p>two</p></td></tr></table>"},
        {"stories end paragraphs",
         {{{u"main\r", false}, {u"note\r", true}}, {5, 5}},
         "<p>main</p><p class=\"empty\"></p><p>note</p>"},
        // One piece holding the main text and the notes, as LibreOffice writes: read on across
        // the boundary, which ends a paragraph.
        {"a piece across a story boundary",
         {{{u"main\rnote\rcomment\r", false}}, {5, 5, 0, 0, 8}},
         "<p>main</p><p class=\"empty\"></p><p>note</p><p class=\"empty\"></p><p>comment</p>"},
        // A note story longer than the text (a broken note part): the body still converts.
        {"stories longer than the pieces",
         {{{u"body\r", false}}, {5, 100000}},
         "<p>body</p><p class=\"empty\"></p>"},
        {"cslw below 4: no stories", {{{u"text\r", false}}, {}, 0xC1, 0x0200, 3}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(html(c.spec), c.html) << c.name;
}

TEST(Word, RowEndsFromParagraphProperties) {
    // LibreOffice writes an empty middle cell as "a 07 07 c 07 07": the after-cell rule reads two
    // rows, the row-end flags one row of three cells.
    WordSpec spec{
        {{u"a\x07\x07"
          u"c\x07\x07"
          u"x\x07\x07"
          u"after\r",
          false}}};
    EXPECT_EQ(html(spec),
              "<table><tr><td><p>a</p></td></tr><tr><td><p>c</p></td></tr>"
              "<tr><td><p>x</p></td></tr></table><p>after</p>");
    spec.row_marks = std::vector<std::size_t>{5, 8};
    EXPECT_EQ(html(spec),
              "<table><tr><td><p>a</p></td><td></td><td><p>c</p></td></tr>"
              "<tr><td><p>x</p></td></tr></table><p>after</p>");
    // The same in a compressed piece, and with the marks' file offsets one byte apart.
    spec.pieces[0].compressed = true;
    EXPECT_EQ(html(spec),
              "<table><tr><td><p>a</p></td><td></td><td><p>c</p></td></tr>"
              "<tr><td><p>x</p></td></tr></table><p>after</p>");
    // Flags that fit none of the marks do not describe this text: the after-cell rule again.
    spec.row_marks = std::vector<std::size_t>{9};
    EXPECT_EQ(html(spec),
              "<table><tr><td><p>a</p></td></tr><tr><td><p>c</p></td></tr>"
              "<tr><td><p>x</p></td></tr></table><p>after</p>");
}

TEST(Word, RowEndsAcrossDecodingBlocks) {
    // The text is decoded and converted 65536 characters at a time: a row-end mark that opens the
    // second block, in either encoding, still ends its row.
    const std::u16string before(65530, u'x');
    for (bool compressed : {false, true}) {
        WordSpec spec{{{before + u"\r"
                                 u"a\x07\x07"
                                 u"c\x07\x07"
                                 u"x\x07\x07"
                                 u"after\r",
                        compressed}}};
        spec.row_marks = std::vector<std::size_t>{65531 + 5, 65531 + 8};
        EXPECT_EQ(html(spec), "<p>" + std::string(65530, 'x') +
                                  "</p><table><tr><td><p>a</p></td><td></td><td><p>c</p></td></tr>"
                                  "<tr><td><p>x</p></td></tr></table><p>after</p>")
            << compressed;
    }
}

TEST(Word, OlderLayout) {
    WordSpec spec{{{u"ignored", true}}};
    spec.n_fib = 0x0065;
    auto f = build_word(spec);
    // fcMin and fcMac around the first four bytes of the piece.
    testing::put32(f.word, 24, 1024);
    testing::put32(f.word, 28, 1028);
    auto file = cfb::testing::build_cfb({{"WordDocument", f.word}}).bytes;
    EXPECT_EQ(convert_word(file).value_or("?"), "<p>igno</p>");
    testing::put32(f.word, 28, 10);  // fcMac before fcMin: nothing
    file = cfb::testing::build_cfb({{"WordDocument", f.word}}).bytes;
    EXPECT_EQ(convert_word(file).value_or("?"), "");
    testing::put32(f.word, 28, std::uint32_t(f.word.size() + 1));
    file = cfb::testing::build_cfb({{"WordDocument", f.word}}).bytes;
    EXPECT_EQ(convert_word(file).error(), "doc: corrupt file (text outside the stream)");
}

TEST(Word, PieceTableOutsideTheTableStream) {
    auto f = build_word({{{u"text", true}}});
    testing::put32(f.word, testing::k_test_fc_lcb + 33 * 8, 1);
    auto file = cfb::testing::build_cfb({{"WordDocument", f.word}, {"1Table", f.table}}).bytes;
    EXPECT_EQ(convert_word(file).error(),
              "doc: corrupt file (piece table outside the table stream)");
}

TEST(Word, EmbeddedObjectFirstInTheDirectory) {
    // A document whose embedded Word object (its own WordDocument and 1Table in an object
    // storage) is written before the document's streams: the document's text shows.
    const auto object = build_word({{{u"object text\r", true}}});
    const auto doc = build_word({{{u"document text\r", false}}});
    const auto file = cfb::testing::build_cfb({{"WordDocument", object.word, "_1234567"},
                                               {"1Table", object.table, "_1234567"},
                                               {"WordDocument", doc.word},
                                               {"1Table", doc.table}})
                          .bytes;
    EXPECT_EQ(convert_word(file).value_or("?"), "<p>document text</p>");
}

TEST(Word, PieceEndingAtTheEndOfTheStream) {
    // The stream is 1024 bytes of FIB and 4 of text: a compressed piece of 4 bytes at 1024 ends
    // exactly there, one of 5 runs past it.
    for (auto [cps, ok] : {std::pair{4u, true}, {5u, false}}) {
        WordSpec s{{{u"text", true}}};
        s.stories = {cps};
        s.clx = "\x02" + le32(16) + le32(0) + le32(cps) + std::string(2, '\0') +
                le32(0x40000000u | 2 * 1024) + std::string(2, '\0');
        auto r = convert(s);
        EXPECT_EQ(bool(r), ok) << cps;
        if (ok) {
            EXPECT_EQ(*r, "<p>text</p>");
        }
    }
}

TEST(Word, OutputLimit) {
    // Pieces that all point at the same bytes: small file, large text.
    std::string plc;
    const std::uint32_t n = 2000;
    for (std::uint32_t i = 0; i <= n; ++i) plc += le32(i * 4);
    for (std::uint32_t i = 0; i < n; ++i)
        plc += std::string(2, '\0') + le32(0x40000000u | 2 * 1024) + std::string(2, '\0');
    WordSpec s{{{u"&&&&", true}}};
    s.stories = {4 * n};
    s.clx = "\x02" + le32(std::uint32_t(plc.size())) + plc;
    EXPECT_EQ(convert(s, 4000).error(), "doc: output exceeds the 4000 byte limit");
    // The text fits; its escaped HTML ("<p>", 8000 "&amp;", "</p>") is one byte too long.
    EXPECT_EQ(convert(s, 40006).error(), "doc: output exceeds the 40006 byte limit");
    auto r = convert(s, 40007);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 40007u);
}

}  // namespace
}  // namespace kiv::legacy
