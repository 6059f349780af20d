// Ordinary documents of any size render exactly as one whole cmark-gfm parse writes them, in
// pieces or not, held against the library called directly; only nesting deeper than the cap
// reads as text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "formats/markdown/markdown.h"
#include "formats/markdown/reference_parse.h"
#include "formats/markdown/test_text.h"

namespace kiv::markdown {
namespace {

using test::count;
using test::render;
using test::repeat;

// Calls f(line) for every line of `text`, each with its line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = std::min(text.find('\n', pos), text.size() - 1) + 1;
        f(text.substr(pos, end - pos));
        pos = end;
    }
}

// A table of `rows` rows: a header of `cols` columns and cells of the numbers' first `width`
// digits.
std::string table(int rows, int cols, int width, std::string_view pad = " ") {
    std::string out = "|";
    for (int c = 0; c < cols; ++c) out += std::string(pad) + "Head " + std::to_string(c) + " |";
    out += "\n|";
    for (int c = 0; c < cols; ++c) out += c % 4 == 1 ? ":-:|" : "---|";
    out += "\n";
    for (int r = 0; r < rows; ++r) {
        out += "|";
        for (int c = 0; c < cols; ++c) {
            std::string cell = std::to_string(r * 7919 + c * 104729);
            out += std::string(pad) + cell.substr(0, static_cast<std::size_t>(width)) +
                   std::string(pad) + "|";
        }
        out += "\n";
    }
    return out;
}

// A table of `rows` rows that fill only the first `filled` of its `cols` columns.
std::string short_rows(int rows, int cols, int filled) {
    std::string out = "|" + repeat(" h |", static_cast<std::size_t>(cols)) + "\n|" +
                      repeat("---|", static_cast<std::size_t>(cols)) + "\n";
    for (int r = 0; r < rows; ++r)
        out +=
            "| " + std::to_string(r) + repeat(" | x", static_cast<std::size_t>(filled - 1)) + "\n";
    return out;
}

std::string report() {
    return "# Annual report\n\nFigures by site, *provisional*.\n\n" + table(1831, 20, 4) +
           "\nTotals are **rounded**.\n";
}

std::string task_list() {
    std::string out = "## Tasks\n\n";
    for (int i = 0; i < 5000; ++i)
        out += std::string(i % 3 ? "- [ ] " : "- [x] ") + "check `item_" + std::to_string(i) +
               "()` and `flag_" + std::to_string(i) + "` first\n";
    return out;
}

std::string ordered_list() {
    std::string out;
    for (int i = 1; i <= 20000; ++i)
        out += std::to_string(i) + ". Step " + std::to_string(i) + "\n";
    return out;
}

// Chapters of paragraphs citing notes, every note defined at the end.
std::string book() {
    std::string out;
    const int notes = 27000;
    for (int i = 0; i < notes; ++i) {
        if (i % 500 == 0) out += "\n## Chapter " + std::to_string(i / 500 + 1) + "\n\n";
        out += "The witness said so in the letter of that spring[^" + std::to_string(i) +
               "], and the *record* agrees with her account of the journey.\n\n";
    }
    for (int i = 0; i < notes; ++i)
        out += "[^" + std::to_string(i) + "]: Letters, vol. " + std::to_string(i % 40) + ", p. " +
               std::to_string(i % 700) + ".\n";
    return out;
}

// Prose with links in every sentence: inline, reference and autolinks.
std::string linked_notes() {
    std::string out;
    for (int i = 0; out.size() < 1200000; ++i) {
        const std::string n = std::to_string(i);
        out += "See [the guide](https://example.com/guide/" + n + ".html \"Guide\") and [issue " +
               n + "](../issues/" + n + "), the [docs][d" + std::to_string(i % 40) +
               "], <https://example.org/" + n + "> or ![logo](img/" + n + ".png).\n\n";
        if (i % 40 == 39) out += "[d" + std::to_string(i % 40) + "]: /docs/" + n + "\n\n";
    }
    return out;
}

// Emphasis-heavy prose with code spans, strikethrough and a few loose signs.
std::string emphasised_prose() {
    std::string out;
    for (int i = 0; out.size() < 1200000; ++i)
        out += "The *first* run was **fast**, the _second_ one __slow__; ***both*** used `cache_" +
               std::to_string(i) +
               "` and ~~old~~ *new* settings, as **the _notes_ say** (2 * 3 "
               "and a < b, R&D, [sic]).\n\n";
    return out;
}

// A reference of names: a table with code in every cell, and a list of one name an item.
std::string name_reference() {
    std::string out = "| Name | Type | Default | Meaning |\n|---|---|---|---|\n";
    for (int i = 0; i < 20000; ++i)
        out += "| `opt_" + std::to_string(i) + "` | `int` | `" + std::to_string(i % 9) +
               "` | How many times step " + std::to_string(i) + " is retried. |\n";
    out += "\nExported:\n\n";
    for (int i = 0; i < 40000; ++i) out += "- `kiv_symbol_" + std::to_string(i) + "`\n";
    return out;
}

// A README made of HTML blocks and inline tags with entities.
std::string html_readme() {
    std::string out;
    for (int i = 0; out.size() < 1200000; ++i)
        out += "<p align=\"center\">\n  <img src=\"logo" + std::to_string(i) +
               ".png\" width=\"200\">\n</p>\n\n<a href=\"#install\"><b>Install</b></a> &middot; "
               "<a href=\"#use\">Use</a> &amp; <kbd>Ctrl</kbd>+<kbd>C</kbd> &lt;3 "
               "<sub>v" +
               std::to_string(i) + "</sub>\n\n";
    return out;
}

// The project's own Markdown files, one after another until `bytes`.
std::string readme(std::size_t bytes = std::size_t(1) << 20) {
    std::string parts;
    for (const char* name :
         {"README.md", "tests/fixtures/archive/README.md", "tests/fixtures/image/README.md",
          "tests/fixtures/iwork/README.md", "tests/fixtures/numfmt/README.md",
          "tests/fixtures/markdown/README.md", "tests/fixtures/docs/README.md",
          "tests/fixtures/docx/README.md", "tests/fixtures/ods/README.md",
          "tests/fixtures/page/README.md", "tests/fixtures/server/README.md",
          "tests/fixtures/xlsx/README.md", "tests/fixtures/zip/README.md"}) {
        std::ifstream in(std::string(KIV_SOURCE_DIR) + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        parts += s.str() + "\n\n";
    }
    std::string out;
    out.reserve(bytes + parts.size());
    while (out.size() < bytes) out += parts;
    return out;
}

// What a whole parse of a document cut into pieces must still see across them: references
// and definitions in quotes and list items, and raw HTML blocks that run over blank lines.
std::string across_pieces() {
    std::string out;
    for (int i = 0; out.size() < 700000; ++i) {
        const std::string n = std::to_string(i);
        out += "# Part " + n + "\n\nSee [quoted " + std::to_string(i % 7) +
               "], [listed] and [top].\n\n";
        out += "> [quoted " + n + "]: /q/" + n + " \"Q\"\n\n- [listed]: /l/" + n + "\n\n";
        out += "<?php\n\necho 1;\n?>\n\n<!DOCTYPE x\n\nDone>\n\n<![CDATA[\n\nData\n]]>\n\n";
        out += "Text with *emphasis* and a [link](a" + n + ".md).\n\n";
    }
    return out + "[top]: /top\n";
}

// Notes named in one piece and defined in others: twice, in other case, inside definitions,
// defined twice, never defined or never named.
std::string notes_across_pieces() {
    std::string out;
    int i = 0;
    for (; out.size() < 600000; ++i) {
        const std::string n = std::to_string(i);
        out += "## Chapter " + n + "\n\nA claim[^n" + n + "] and again[^n" + n + "], one[^late" +
               std::to_string(i % 5) + "], a [^missing] and [^N" + n + "].\n\n";
        if (i % 50 == 7)
            out += "[^n" + n + "]: Note with a reference[^inner" + n + "].\n\n[^inner" + n +
                   "]: Inner.\n\n[^n" + n + "]: Defined twice.\n\n";
    }
    for (int k = 0; k < i; ++k)
        if (k % 50 != 7)
            out += "[^n" + std::to_string(k) + "]: Note " + std::to_string(k) + ".\n    More.\n\n";
    for (int k = 0; k < 5; ++k) out += "[^late" + std::to_string(k) + "]: Late.\n\n";
    return out + "[^unused]: Never named.\n";
}

TEST(MarkdownWhole, LargeOrdinaryDocumentsMatchOneParse) {
    // Over k_piece_bytes a document is parsed in pieces cut before a line starting with a
    // letter or "#" after a blank line (one with no such line stays one parse), its notes
    // numbered and gathered across them. Either way the HTML is what one whole parse writes.
    struct Case {
        const char* name;
        std::string text;
        std::size_t min_bytes;
        bool pieces;
    };
    const Case cases[] = {
        {"report with a 20-column table", report(), 230000, true},
        // Every cell costs tree, filled in or not: large tables are parsed a few rows at a time.
        {"6,000-row table", table(6000, 5, 6), 200000, true},
        {"88 KB table of short cells", table(6000, 6, 1, ""), 80000, true},
        {"table of short rows", short_rows(5000, 20, 4), 60000, true},
        {"task list", task_list(), 150000, false},
        {"ordered list", ordered_list(), 150000, false},
        {"book with notes at the end", book(), 3500000, true},
        {"notes across pieces", notes_across_pieces(), 600000, true},
        {"README", readme(), 1000000, true},
        {"README to 3 MiB", readme(std::size_t(3) << 20), std::size_t(3) << 20, true},
        {"README to 20 MiB", readme(std::size_t(20) << 20), std::size_t(20) << 20, true},
        {"notes with many links", linked_notes(), 1200000, true},
        {"emphasised prose", emphasised_prose(), 1200000, true},
        {"HTML README", html_readme(), 1200000, false},
        {"reference of names", name_reference(), 1200000, true},
        {"definitions and raw blocks across pieces", across_pieces(), 700000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.text.size(), c.min_bytes);
        const std::string whole = reference_parse(c.text);
        const std::string html = render(c.text);
        EXPECT_EQ(render_pieces(c.text).size() > 1, c.pieces);
        // Not EXPECT_EQ, which would print megabytes.
        EXPECT_TRUE(html == whole) << html.size() << " bytes against " << whole.size();
    }
}

TEST(MarkdownWhole, DilutedDelimiterFloodsAreCut) {
    // Under one parse token per two bytes, but every opener stays loose to the end of its
    // paragraph: parsed whole such text takes 45-85 bytes of tree per input byte.
    for (std::string_view unit :
         {"[abcd", "*abc ", "_abc ", "<abcd", "&abcd", "$abcdefgh", "`abcdefgh", "![abcd",
          "[abc](defgh", "[abc]defg", "[ab *cd <ef &gh $ij `kl _mn ![op qrstuvwxyz", "[abcd\n",
          "- `ab`cd`ef`gh\n", "| `a`b`c` |\n"}) {
        const std::string text = repeat(unit, (std::size_t(2) << 20) / unit.size());
        EXPECT_GT(render_pieces(text).size(), 2u) << unit;
    }
    // The pieces lose no text (a cut inside the line may fall between "[" and "abcd").
    const std::string html = render(repeat("[abcd", 300000));
    EXPECT_EQ(count(html, "["), 300000u);
    EXPECT_EQ(count(html, "abcd"), 300000u);
}

TEST(MarkdownWhole, TablesCutAsFloodsAreJoinedAgain) {
    // One-character cells make a token a byte, as a flood does: such a table is parsed in
    // pieces, and its rows still form one table with the whole parse's HTML.
    const std::string text = "Matrix:\n\n" + table(24000, 8, 1, "") + "\nAfter [a].\n\n" +
                             table(3, 2, 2) + "\n[a]: /a\n";
    ASSERT_GT(render_pieces(text).size(), 2u);
    const std::string html = render(text);
    const std::string whole = reference_parse(text);
    EXPECT_EQ(count(html, "<table>"), 2u);
    EXPECT_TRUE(html == whole) << html.size() << " bytes against " << whole.size();
}

TEST(MarkdownWhole, NestingDeeperThanTheCapReadsAsText) {
    struct Case {
        std::string text;
        std::string same_as;  // what one parse gives for the capped text
    };
    const std::string cap_quotes = repeat("> ", k_max_nesting);
    const std::string cap_items = repeat("- ", k_max_nesting);
    const Case cases[] = {
        {cap_quotes + "x\n", cap_quotes + "x\n"},
        {cap_quotes + "> > x\n", cap_quotes + "\\> > x\n"},
        {repeat(">", k_max_nesting + 5) + " x\n", repeat(">", k_max_nesting) + "\\>>>>> x\n"},
        {cap_items + "- a\n", cap_items + "\\- a\n"},
        {repeat("1. ", k_max_nesting + 3) + "a\n", repeat("1. ", k_max_nesting) + "1\\. 1. 1. a\n"},
        {repeat("> - ", 60) + "x\n", repeat("> - ", 50) + "\\> - " + repeat("> - ", 9) + "x\n"},
        // A thematic break is no list marker, nor is a marker with too much space after it.
        {repeat("- ", 300) + "\n", repeat("- ", 300) + "\n"},
        {repeat("* ", 60) + repeat("- ", 60) + "\n", repeat("* ", 60) + repeat("- ", 60) + "\n"},
        {repeat("> ", 60) + "     " + repeat("> ", 60) + "\n",
         repeat("> ", 60) + "     " + repeat("> ", 60) + "\n"},
        {"Text\n\n" + cap_quotes + "> x\n" + cap_quotes + "> y\n",
         "Text\n\n" + cap_quotes + "\\> x\n" + cap_quotes + "\\> y\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const std::string html = render(c.text);
        const std::string want = reference_parse(c.same_as);
        EXPECT_TRUE(html == want) << html.substr(html.rfind("<blockquote>\n") + 1, 200);
    }
    // Ten million levels would take gigabytes; capped, the answer stays near the input's size.
    const std::string deep = repeat("> ", 200000) + "x\n";
    const std::string html = render(deep);
    EXPECT_EQ(count(html, "<blockquote>"), k_max_nesting);
    EXPECT_LT(html.size(), 3 * deep.size());
}

TEST(MarkdownWhole, TablePaddingIsBounded) {
    // Every row is written with as many cells as the header: 2,000 columns over one-cell rows
    // would make 4 million cells out of 12 KB. The table ends at the row that passes 65,536
    // filled-in cells and two a byte of the text, as if a blank line came before it; the rest
    // reads as a paragraph.
    const std::string head = "|" + repeat("a|", 2000) + "\n|" + repeat("-|", 2000) + "\n";
    const std::string text = head + repeat("b\n", 2000);
    const std::size_t kept = (65536 + 2 * text.size()) / 1999;
    const std::string html = render(text);
    EXPECT_EQ(count(html, "<tr>"), 1 + kept);
    EXPECT_EQ(count(html, "<td></td>"), kept * 1999);
    const std::size_t end = html.find("</table>");
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(html.substr(end) == "</table>\n<p>" + repeat("b\n", 1999 - kept) + "b</p>\n")
        << html.substr(end, 40);
    // The bound is the document's: many such tables end as soon.
    const std::string many = repeat(head + repeat("b\n", 300) + "\n", 40);
    EXPECT_LT(count(render(many), "<td></td>"), 65536 + 2 * many.size());
}

// `rows` lines of `row(i)` under `head`.
template <class F>
std::string rows_of(std::string head, int rows, F row) {
    for (int i = 0; i < rows; ++i) head += row(i);
    return head;
}

TEST(MarkdownWhole, DenseDocumentsKeepTheirStructure) {
    // Dense enough to be parsed in pieces with cuts among rows and items, yet what a real tool
    // writes: the tables, lists and code come out as one whole parse makes them.
    struct Case {
        const char* name;
        std::string text;
        bool pieces;
    };
    const std::string wide = "|" + repeat(" h |", 20) + "\n|" + repeat("---|", 20) + "\n";
    const Case cases[] = {
        {"table without outer pipes, rows starting with code",
         rows_of("Options:\n\nName | Type\n--- | ---\n", 40000,
                 [](int i) { return "`o" + std::to_string(i) + "` | i\n"; }),
         true},
        {"table in a quote",
         rows_of("> | a | b |\n> |---|---|\n", 90000,
                 [](int i) { return "> |" + std::to_string(i) + "|x|\n"; }),
         true},
        {"note named before a 900 KB table",
         "A claim[^n].\n\n" +
             rows_of("|a|b|c|\n|-|-|-|\n", 70000,
                     [](int i) {
                         return "|" + std::to_string(i) + "|" + std::to_string(i % 7) + "|x|\n";
                     }) +
             "\n[^n]: The note.\n",
         true},
        {"70,000-item ordered list", repeat("1. x\n", 70000), true},
        {"bullet list", repeat("- x\n", 70000), true},
        {"header with a reference link",
         rows_of("| [a][r] | b |\n|---|---|\n", 80000,
                 [](int i) { return "|" + std::to_string(i) + "|y|\n"; }) +
             "\n[r]: /ref\n",
         true},
        {"table in a list item",
         rows_of("Intro\n\n- | a | b |\n  |---|---|\n", 80000,
                 [](int i) { return "  |" + std::to_string(i) + "|z|\n"; }) +
             "- next\n",
         true},
        {"60 tables of 20 columns and 700 short rows",
         repeat(
             rows_of(wide, 700, [](int i) { return "| " + std::to_string(i) + " | a | b |\n"; }) +
                 "\n",
             60),
         true},
        {"sparse 20 x 40,000 table",
         rows_of(wide, 40000, [](int i) { return "| " + std::to_string(i) + " | x |\n"; }), true},
        {"deep markers in fenced and indented code",
         "Text\n\n```\n" + repeat("> ", 150) + "x\n```\n\n    " + repeat("- ", 120) + "y\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = reference_parse(c.text);
        const std::string html = render(c.text);
        EXPECT_EQ(render_pieces(c.text).size() > 1, c.pieces);
        EXPECT_TRUE(html == whole) << html.size() << " bytes against " << whole.size();
    }
}

// Ordinary sections whose fenced code (without an info string) holds blank lines and "#"
// comments after them: a cut inside such code would turn the comments into headings.
std::string sections(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        out += "## Step " + n + "\n\nRun the *script* for step " + n + ":\n\n" + "```\n# fetch " +
               n + "\n\ncurl -O https://example.com/" + n + "\n\n# build it\nmake -j" + n +
               "\n```\n\nThen check the output.\n\n";
    }
    return out;
}

TEST(MarkdownWhole, PiecesAreCutOnlyWhereTheParserClosedEveryBlock) {
    // Openings that a reading of lines beside the parser takes differently: a fence opened on a
    // list marker's line (closed by the item's indented closer), a fence-like line inside an
    // HTML block, a backtick line whose info string holds a backtick (no fence), and more.
    for (std::string_view opening :
         {"- ```sh\n  make\n  ```\n", "1. ```sh\n   make\n   ```\n", "<div>\n```\n</div>\n",
          "``` a`b\n", "> ```\n> x\n", "- <!--\n  x\n  -->\n", "<details>\n~~~\n</details>\n",
          "Text\n  ```\n  code\n  ```\n", "\xC2\xA0\n"}) {
        SCOPED_TRACE(opening);
        // Also after a large table of short cells, which makes the text a flood cut by tokens.
        for (const std::string& before : {std::string(), table(12000, 20, 1, "") + "\n"}) {
            const std::string text =
                "# Title\n\n" + before + std::string(opening) + "\n" + sections(450000);
            ASSERT_GT(render_pieces(text).size(), 2u);
            const std::string whole = reference_parse(text);
            const std::string html = render(text);
            EXPECT_TRUE(html == whole) << html.size() << " bytes against " << whole.size();
        }
    }
}

TEST(MarkdownWhole, LabelsMatchAsTheParserMatchesThem) {
    // Definitions and references in different pieces: labels equal under full case folding, a
    // label broken over lines on either side, a repeated note definition citing another note.
    const std::string far = "\n" + sections(300000);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"case folding",
         "[SS]: /ss\n\n[^ss]: Note.\n" + far + "See [\xE1\xBA\x9E] and [^\xE1\xBA\x9E].\n"},
        {"folded the other way",
         "See [\xE1\xBA\x9E] and [^\xE1\xBA\x9E].\n" + far + "[SS]: /ss\n\n[^ss]: Note.\n"},
        {"label over two lines, defined later",
         "See [the long\nlabel] here.\n" + far + "[the   long label]: /long\n"},
        {"label over two lines in a quote",
         "> See [the long\n> label] here.\n" + far + "[the long label]: /long\n"},
        {"definition over two lines",
         "[the long\nlabel]: /long\n" + far + "See [the long label].\n"},
        {"definition over two lines in a quote",
         "> [the long\n> label]: /long\n" + far + "See [The Long Label].\n"},
        {"repeated note definition",
         "A[^a] and[^c].\n\n[^a]: First.\n" + far +
             "[^a]: Second, citing[^b].\n\nLater[^c].\n\n[^b]: Bee.\n\n[^c]: See.\n"},
        {"repeated note definition in one piece",
         "[^a]: First.\n\n[^a]: Second, citing[^b].\n\nText[^a].\n" + far +
             "Later[^c].\n\n[^b]: Bee.\n\n[^c]: See.\n"},
        {"unreferenced note citing another", "[^u]: Unused, citing[^x].\n" + far + "[^x]: Ex.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(render_pieces(c.text).size(), 1u);
        const std::string whole = reference_parse(c.text);
        const std::string html = render(c.text);
        EXPECT_TRUE(html == whole) << html.size() << " bytes against " << whole.size();
    }
}

TEST(MarkdownWhole, TheFirstPieceKeepsItsOpeningBlocks) {
    // Whatever a document opens with stays as one parse reads it when a piece is given stand-in
    // notes or definitions in front: indented code (by spaces or a tab, after blank lines, with
    // blank lines inside, a banner of many lines), and every other kind of block.
    const std::string banner = repeat("    ## ##  banner  ## ##\n", 30);
    const std::string far = "\n" + sections(300000);
    for (std::string_view opening :
         {"    code line\n", "\tcode line\n", "\n    code line\n", "\n\n\t\tcode line\n",
          "    code 1\n\n    code 2\n\n\n    code 3\n", banner.c_str(), "```\nfenced\n```\n",
          "<div>\nhtml\n</div>\n", "- item\n\n      code in the item\n", "> quote\n",
          "1. one\n2. two\n", "   three spaces\n", "[r]: /first\n"}) {
        SCOPED_TRACE(opening);
        struct Case {
            const char* name;
            std::string text;
        };
        const std::string head = std::string(opening) + "\n";
        const Case cases[] = {
            {"note defined later", head + "para[^a]\n" + far + "[^a]: n\n"},
            {"note defined first, named later", head + "[^a]: n\n" + far + "See[^a].\n"},
            {"note and link defined later",
             head + "para[^a] [link][r]\n" + far + "[^a]: n\n\n[r]: /r\n"},
            {"link defined later", head + "para [link][r]\n" + far + "[r]: /r\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_GT(render_pieces(c.text).size(), 1u);
            const std::string whole = reference_parse(c.text);
            const std::string html = render(c.text);
            EXPECT_TRUE(html == whole) << html.substr(0, 120) << "\nagainst\n"
                                       << whole.substr(0, 120);
        }
    }
}

TEST(MarkdownWhole, CompactTablesInListItemsAreJoined) {
    // One-character cells make such a table a flood, parsed in pieces cut among its rows; the
    // rows still form one table inside the item, as one parse writes it.
    const std::string rows = table(12000, 20, 1, "");
    auto indented = [&](std::string_view front) {
        std::string out;
        for_each_line(
            rows, [&](std::string_view line) { out += std::string(front) + std::string(line); });
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"under an item", "Intro.\n\n- item:\n" + indented("  ") + "- next\n\nAfter.\n"},
        {"after a blank line in an item", "- item:\n\n" + indented("  ") + "\nAfter.\n"},
        {"in a quoted item", "> Quoted.\n> - item:\n" + indented(">   ") + "\nAfter.\n"},
        {"in a nested item", "- outer\n  1. inner:\n" + indented("     ") + "\nAfter.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(render_pieces(c.text).size(), 2u);
        const std::string whole = reference_parse(c.text);
        const std::string html = render(c.text);
        EXPECT_EQ(count(html, "<table>"), 1u);
        EXPECT_TRUE(html == whole) << html.size() << " bytes against " << whole.size();
    }
}

TEST(MarkdownWhole, FilledInCellsAreParsedInPieces) {
    // Each empty cell cmark-gfm fills into a short row takes some 250 bytes of tree: tables
    // with many of them are parsed a few rows at a time, and still come out as one table.
    const std::string wide = "|" + repeat("a|", 2000) + "\n|" + repeat("-|", 2000) + "\n";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"2,000 columns over one-cell rows", "Wide:\n\n" + wide + repeat("b\n", 30) + "\nEnd.\n"},
        {"20 columns over two-cell rows",
         rows_of("|" + repeat(" h |", 20) + "\n|" + repeat("---|", 20) + "\n", 20000,
                 [](int i) { return "| " + std::to_string(i) + " | x |\n"; })},
        {"in a list item",
         "- wide:\n" + rows_of("  " + wide.substr(0, wide.find('\n') + 1) + "  " +
                                   wide.substr(wide.find('\n') + 1),
                               30, [](int i) { return "  " + std::to_string(i) + "\n"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(render_pieces(c.text).size(), 4u);
        const std::string whole = reference_parse(c.text);
        const std::string html = render(c.text);
        EXPECT_EQ(count(html, "<table>"), 1u);
        EXPECT_TRUE(html == whole) << html.size() << " bytes against " << whole.size();
    }
}

}  // namespace
}  // namespace kiv::markdown
