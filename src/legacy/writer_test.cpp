/*
 * Tests the HTML writer by feeding it streams of characters, markup and structural ends and
 * comparing the finished fragment with the exact HTML expected. A table of cases runs each step
 * function through a fresh writer via run(), which finishes with area "doc" and fails the test on
 * any error. Further tests check wrap_run's nesting and escaping, that the byte limit is enforced
 * while output grows (even inside one long text), and that multi-mebibyte content moved through a
 * cell, a row and a table comes out byte for byte the same.
 */
#include "legacy/writer.h"

#include <gtest/gtest.h>

#include <functional>

namespace kiv::legacy {
namespace {

constexpr RunStyle plain{};
// The fields go bold, italic, underline in that order, so this one is bold only.
constexpr RunStyle bold{true, false, false};
constexpr RunStyle bold_italic{true, true, false};
constexpr RunStyle all{true, true, true};

// Pushes one code point at a time, so the cases exercise push_char rather than push_text.
void text(LegacyHtmlWriter& w, std::u32string_view s, RunStyle style = plain) {
    for (char32_t c : s) w.push_char(c, style);
}

// Each call uses a new writer with the default limit; on an error the message is reported and ""
// comes back, so the case's comparison fails as well.
std::string run(const std::function<void(LegacyHtmlWriter&)>& steps) {
    LegacyHtmlWriter w;
    steps(w);
    auto r = std::move(w).finish("doc");
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
}

TEST(LegacyHtmlWriter, Streams) {
    struct Case {
        const char* name;
        std::function<void(LegacyHtmlWriter&)> steps;
        std::string html;
    } cases[] = {
        {"nothing", [](auto&) {}, ""},
        {"empty list item keeps its bullet", [](auto& w) { w.end_paragraph(ParaKind::list_item); },
         "<p class=\"li\">\u2022 </p>"},
        {"empty heading is an empty paragraph",
         [](auto& w) { w.end_paragraph(ParaKind::heading, 2); }, "<p class=\"empty\"></p>"},
        {"heading level printed as given",
         [](auto& w) {
             text(w, U"T");
             w.end_paragraph(ParaKind::heading, 9);
         },
         "<h9>T</h9>"},
        {"a line break alone is content",
         [](auto& w) {
             // Markup alone makes the paragraph non-empty, so it gets a plain <p> and not
             // class="empty".
             w.push_markup("<br>");
             w.end_paragraph();
         },
         "<p><br></p>"},
        {"style changes make runs",
         [](auto& w) {
             // Each style change flushes the pending run; tags open as strong, em, u from the
             // outside in, and the plain "c" gets none.
             text(w, U"a", bold);
             text(w, U"b", bold_italic);
             text(w, U"c");
             text(w, U"d", all);
             w.end_paragraph();
         },
         "<p><strong>a</strong><strong><em>b</em></strong>c<strong><em><u>d</u></em></strong></p>"},
        {"escaping",
         [](auto& w) {
             // Only "&", "<" and ">" are escaped; both quotes and the non-ASCII characters pass
             // through, coming out as UTF-8.
             text(w, U"a&b<c>d\"e'\u00e9\U0001F600");
             w.push_text("&<>", bold);
             w.end_paragraph();
         },
         "<p>a&amp;b&lt;c&gt;d\"e'\u00e9\U0001F600<strong>&amp;&lt;&gt;</strong></p>"},
        {"two empty cells and a row end",
         [](auto& w) {
             // With no paragraph text, ending a cell leaves a bare <td></td>, not an
             // empty-paragraph marker.
             w.end_cell();
             w.end_cell();
             w.end_row();
             w.end_table();
         },
         "<table><tr><td></td><td></td></tr></table>"},
        {"row end after row end adds nothing; table end with nothing adds nothing",
         [](auto& w) {
             w.end_table();
             // The text is outside in_cell, yet end_cell still closes its paragraph into the cell.
             text(w, U"x");
             w.end_cell();
             w.end_row();
             // The second row end finds an empty row and adds no <tr>.
             w.end_row();
         },
         "<table><tr><td><p>x</p></td></tr></table>"},
        {"a body paragraph between rows splits the table",
         [](auto& w) {
             text(w, U"a");
             w.end_row();
             // This body paragraph closes the open table first, so the next row starts a second
             // table.
             text(w, U"p");
             w.end_paragraph();
             text(w, U"b");
             w.end_row();
         },
         "<table><tr><td><p>a</p></td></tr></table><p>p</p><table><tr><td><p>b</p></td></tr></"
         "table>"},
        {"paragraphs of a cell stay in it",
         [](auto& w) {
             w.set_in_cell(true);
             text(w, U"1");
             w.end_paragraph();
             // With in_cell set, both paragraphs go into the cell; the empty list item keeps its
             // bullet.
             w.end_paragraph(ParaKind::list_item);
             w.end_cell();
             w.set_in_cell(false);
         },
         "<table><tr><td><p>1</p><p class=\"li\">\u2022 </p></td></tr></table>"},
        {"finish closes an open cell into its table, last",
         [](auto& w) {
             text(w, U"before");
             w.end_paragraph();
             w.set_in_cell(true);
             // finish closes the pending bold run and the paragraph into the cell, then the table
             // after the earlier body paragraph.
             text(w, U"in", bold);
         },
         "<p>before</p><table><tr><td><p><strong>in</strong></p></td></tr></table>"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.steps), c.html) << c.name;
}

TEST(LegacyHtmlWriter, WrapRun) {
    std::string out = "x";
    wrap_run(out, "a<b", all);
    wrap_run(out, "", plain);
    EXPECT_EQ(out, "x<strong><em><u>a&lt;b</u></em></strong>");
}

TEST(LegacyHtmlWriter, OutputLimitIsCheckedAsItGrows) {
    // "<p>" + 10 + "</p>" is 17 bytes.
    for (auto [limit, ok] : {std::pair{17, true}, {16, false}}) {
        LegacyHtmlWriter w(limit);
        w.push_text("0123456789", plain);
        w.end_paragraph();
        auto r = std::move(w).finish("odt");
        EXPECT_EQ(bool(r), ok) << limit;
        if (!r) {
            EXPECT_EQ(r.error(), "odt: output exceeds the 16 byte limit");
        }
    }
    // Escaping counts: one "&" is five bytes, long before the paragraph ends.
    LegacyHtmlWriter w(1000);
    // Each "&" escapes to five bytes, so 1000 of them reach 5000 bytes and pass the limit before
    // any paragraph end.
    for (int i = 0; i < 1000; ++i) w.push_char(U'&', plain);
    EXPECT_TRUE(w.over_limit());
    EXPECT_FALSE(std::move(w).finish("rtf"));
}

// Large paragraphs leave the writer's small buffers for chunks of their own and move outward as
// such (into a cell, a row, a table, the body): the text that comes out is the same.
TEST(LegacyHtmlWriter, LargeContentMovesWhole) {
    std::string big;
    // The 12345 extra bytes keep the text just over 3 MiB and not a multiple of the 1 MiB chunk,
    // so it spans several chunks plus a partial tail.
    for (int i = 0; big.size() < (3u << 20) + 12345; ++i) big += "word " + std::to_string(i) + " ";
    LegacyHtmlWriter w;
    w.push_text("a", plain);
    w.end_paragraph();
    w.push_text(big, bold);
    w.push_text("&", plain);
    w.end_paragraph(ParaKind::heading, 2);
    w.set_in_cell(true);
    w.push_text(big, plain);
    w.end_cell();
    w.push_text("x", plain);
    w.end_row();
    // in_cell stays set through end_row, so "x" goes into a second cell; the last paragraph later
    // closes the table before reaching the body.
    w.set_in_cell(false);
    w.push_text(big.substr(0, 1000), plain);
    auto r = std::move(w).finish("doc");
    ASSERT_TRUE(r) << r.error();
    const std::string want =
        "<p>a</p><h2><strong>" + big + "</strong>&amp;</h2><table><tr><td><p>" + big +
        "</p></td><td><p>x</p></td></tr></table><p>" + big.substr(0, 1000) + "</p>";
    // Comparing sizes first, then a bool, keeps a failure from printing megabytes of text.
    ASSERT_EQ(r->size(), want.size());
    EXPECT_TRUE(*r == want);
}

// One long text stops at the limit after a bounded slice, not after all of it was escaped.
TEST(LegacyHtmlWriter, LongTextStopsAtTheLimit) {
    LegacyHtmlWriter w(1000);
    // 8 MiB of "<" would be 32 MiB once escaped; only over_limit and the error text are checked
    // here.
    const std::string text(8u << 20, '<');
    w.push_text(text, plain);
    EXPECT_TRUE(w.over_limit());
    EXPECT_EQ(std::move(w).finish("odt").error(), "odt: output exceeds the 1000 byte limit");
}

}  // namespace
}  // namespace kiv::legacy
