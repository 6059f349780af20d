// Documents cut among the rows of a table, the items of a list or the lines of a label, and
// documents whose pieces share definitions: each renders exactly as one whole cmark-gfm parse.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "formats/markdown/markdown.h"
#include "formats/markdown/reference_parse.h"
#include "formats/markdown/spans.h"
#include "formats/markdown/test_text.h"

namespace kiv::markdown {
namespace {

using test::count;
using test::render;
using test::repeat;

// `rows` rows of `cols` one-character cells, each line made by `row(i, cells)`.
template <class F>
std::string compact_rows(int rows, int cols, F row) {
    std::string out;
    for (int r = 0; r < rows; ++r) {
        std::string cells = "|";
        for (int c = 0; c < cols; ++c) cells += std::string(1, char('a' + (r + c) % 26)) + "|";
        out += row(r, cells);
    }
    return out;
}

// A 20-column head of one-character cells, its rows under it.
std::string compact_head(std::string_view front = "", std::string_view next_front = "") {
    return std::string(front) + "|" + repeat("h|", 20) + "\n" + std::string(next_front) + "|" +
           repeat("-|", 20) + "\n";
}

struct Case {
    const char* name;
    std::string text;
};

void expect_one_parse(const Case& c, std::size_t min_pieces = 2) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(render_pieces(c.text).size(), min_pieces);
    const std::string whole = reference_parse(c.text);
    const std::string html = render(c.text);
    EXPECT_EQ(count(html, "<tr>"), count(whole, "<tr>"));
    EXPECT_EQ(count(html, "<li>"), count(whole, "<li>"));
    EXPECT_TRUE(html == whole) << html.size() << " bytes against " << whole.size();
}

TEST(MarkdownCuts, TableRowsStayRowsAcrossCuts) {
    // Tables of one-character cells are floods parsed a few hundred rows at a time; every line
    // one parse reads as a row stays a row, whatever its shape.
    const auto plain = [](int, const std::string& cells) { return cells + "\n"; };
    const Case cases[] = {
        {"a row starting with a space", "Intro.\n\n" + compact_head() +
                                            compact_rows(40000, 20,
                                                         [](int r, const std::string& c) {
                                                             return (r % 100 == 99 ? " " : "") + c +
                                                                    "\n";
                                                         }) +
                                            "\nAfter.\n"},
        {"a header cell holding an escaped bar", "|" + repeat("h|", 19) + "a\\|b|\n|" +
                                                     repeat("-|", 20) + "\n" +
                                                     compact_rows(40000, 20, plain)},
        {"rows of one cell", compact_head() + compact_rows(40000, 20,
                                                           [](int r, const std::string& c) {
                                                               return r % 50 == 7
                                                                          ? std::string("*x*\n")
                                                                          : c + "\n";
                                                           })},
        {"a quote mixing its markers",
         compact_head("> ", ">") + compact_rows(40000, 20,
                                                [](int r, const std::string& c) {
                                                    return (r % 2 ? ">" : "> ") + c + "\n";
                                                })},
        {"indented rows in a list item",
         "- item\n" + compact_head("  ", "  ") +
             compact_rows(40000, 20,
                          [](int r, const std::string& c) {
                              return std::string(r % 3 == 0 ? "   " : "  ") + c + "\n";
                          }) +
             "- next\n"},
        {"a lazy header in a list item",
         "- text\n" + compact_head("", "  ") +
             compact_rows(40000, 20, [](int, const std::string& c) { return "  " + c + "\n"; }) +
             "\nAfter.\n"},
    };
    for (const Case& c : cases) expect_one_parse(c, 3);
}

TEST(MarkdownCuts, TablesCutByTheirCellsKeepEveryRow) {
    // Every cell counts as tree, so a 126 KB table of 3,000 rows of 20 one-character cells is
    // cut among its rows; rows that fill nothing in, or start with a space, stay rows.
    const std::string text =
        compact_head() + compact_rows(3000, 20, [](int r, const std::string& c) {
            return (r == 99 ? " " : "") + c + "\n";
        });
    ASSERT_GT(text.size(), 120000u);
    expect_one_parse({"126 KB table", text}, 2);
}

TEST(MarkdownCuts, ListsAcrossCutsStayOneList) {
    const auto row = [](int, const std::string& c) { return "   " + c + "\n"; };
    std::string three;
    for (int i = 1; i <= 3; ++i)
        three += std::to_string(i) + ". Table " + std::to_string(i) + ":\n\n" +
                 compact_head("   ", "   ") + compact_rows(3000, 20, row) + "\n";
    const Case cases[] = {
        {"tight items, a blank line and one more item",
         repeat("- x\n", 90000) + "\n- last\n\nAfter.\n"},
        {"loose ordered items across cuts", repeat("1. x\n\n", 60000)},
        {"three items each holding a table", three},
        {"a quoted list across cuts", repeat("> - x\n", 70000) + ">\n> - y\n"},
        {"80 KB of text before a compact table in an item",
         "- Item:\n\n" + repeat("  Some words of the item's own text, on and on.\n", 1700) + "\n" +
             compact_head("  ", "  ") + compact_rows(12000, 20, row) + "- next\n"},
        {"a nested list across cuts", "- outer\n\n" + repeat("  1. x\n", 90000) + "- after\n"},
    };
    for (const Case& c : cases) expect_one_parse(c, 2);
}

TEST(MarkdownCuts, CutsForcedInsideParagraphsDoNotShow) {
    // Floods of dense lines with no place where only containers are open: the paragraph they
    // fill is cut between two of its lines, and reads on in the next piece inside the same
    // quotes and items, one paragraph, as one parse reads it.
    const auto every_third = [](int r, const std::string& c) {
        return std::string(r % 3 == 0 ? "" : "  ") + c + "\n";
    };
    std::string headings;
    for (int i = 0; i < 8; ++i) headings += repeat("x\n", 20000) + (i % 2 ? "---\n" : "===\n");
    const Case cases[] = {
        {"lines of one letter", repeat("x\n", 132000)},
        {"lines of emphasis and brackets", repeat("*a* [b] x\n", 28000)},
        {"unclosed brackets in a list item",
         "- one\n" + repeat("  [a [a [a\n", 40000) + "  rest of one\n- two\n\nAfter.\n"},
        {"the same in a list in a quoted list", "> 1. one\n>    - " +
                                                    repeat("[a [a [a\n>      ", 40000) +
                                                    "end\n>    - two\n> 2. three\n"},
        {"a quote's paragraph going on lazily",
         repeat("> x\nx\n", 60000) + "\n" + repeat("> y\ny\n", 1000)},
        {"long setext headings", headings},
        {"a table in an item, then rows every third one not indented",
         "- item\n" + compact_head("  ", "  ") + compact_rows(1600, 20, every_third) +
             "\nAfter.\n"},
        {"a setext heading in a tight item", "- a\n- " + repeat("*a*\n  ", 60000) + "---\n- b\n"},
        {"a paragraph opening with a definition", "[a]: /x\n" + repeat("x [a]\n", 60000)},
        {"hard breaks now and then",
         repeat(repeat("x\n", 50) + "y  \n" + repeat("x\n", 13) + "z\\\n", 3000)},
    };
    for (const Case& c : cases) expect_one_parse(c, 3);
}

// Lines of `unit` (each ending in a line feed) filling about `bytes`.
std::string lines_of(std::string_view unit, std::size_t bytes) {
    return repeat(unit, bytes / unit.size() + 1);
}

// One paragraph of short lines of prose, each with three to six "[n]" citations; about `span`
// of the lines open an inline span (emphasis, strong, strikethrough, a link, raw HTML, a code or
// maths span) that the next line closes.
std::string dense_prose(std::size_t bytes, unsigned seed, double span = 0.3) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "elit", "sed"};
    const std::pair<const char*, const char*> spans[] = {{"*", "*"},
                                                         {"**", "**"},
                                                         {"_", "_"},
                                                         {"~~", "~~"},
                                                         {"[", "](/u)"},
                                                         {"[", "][x]"},
                                                         {"<span\n", "class=\"x\">"},
                                                         {"`", "`"},
                                                         {"``", "``"},
                                                         {"$", "$"},
                                                         {"<!-- c\n", "-->"},
                                                         {"<a href=\"/x", "\">"},
                                                         {"![", "](/i.png \"t\")"}};
    std::string out;
    std::string close;
    while (out.size() < bytes) {
        const int citations = 3 + pick(4);
        std::string line;
        if (!close.empty()) {
            line += "w" + close + " ";
            close.clear();
        }
        for (int c = 0; c < citations; ++c) {
            line += words[pick(8)];
            line += " [" + std::to_string(1 + pick(40)) + "] ";
        }
        line += words[pick(8)];
        if (pick(1000) < static_cast<int>(span * 1000)) {
            const auto& [open, end] = spans[pick(static_cast<int>(std::size(spans)))];
            line += std::string(" ") + open + "v";
            if (std::string_view(open).ends_with('\n')) line.pop_back();
            close = end;
        }
        out += line;
        if (!out.ends_with('\n')) out += '\n';
    }
    return "Intro.\n\n" + out + "w" + close + "\n\n[x]: /x\n";
}

TEST(MarkdownCuts, CutsInsideParagraphsKeepBreaksNotesAndSpans) {
    // A paragraph cut between two lines reads on as one: the line before the cut ends in its
    // hard break, a note's text stays in the note (indented lines too), and a cut falls only
    // where no inline span is open.
    for (const std::size_t bytes : {std::size_t{400000}, std::size_t{4000000}}) {
        const std::string size = std::to_string(bytes / 1000) + " KB";
        std::string note = "See the note[^1].\n\n[^1]: start\n";
        for (int i = 0; note.size() < bytes; ++i)
            note += (i % 7 == 3 ? "    " : "") + std::string("*a* [b] x\n");
        const Case cases[] = {
            {"two spaces ending every line", lines_of("*a* [b] x  \n", bytes)},
            {"a backslash ending every line of a quote", lines_of("> *a* [b] x\\\n", bytes)},
            {"a note holding the flood", note + "\nAfter.\n"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(size);
            expect_one_parse(c, 2);
        }
        if (bytes > 1000000) {
            // One line of prose past a piece: cut between two letters where nothing is open.
            const std::string line = repeat("lorem ipsum *dolor* sit [amet] ", bytes / 31);
            expect_one_parse({"one long line", line + "\n"}, 2);
            expect_one_parse({"one long line in a quote", "> " + line + "\n> more\n"}, 2);
        }
        for (unsigned seed = 1; seed <= (bytes > 1000000 ? 3u : 6u); ++seed) {
            SCOPED_TRACE(size + ", seed " + std::to_string(seed));
            // Cut only at 4 MB: below, the paragraph is no flood and parsed whole.
            expect_one_parse({"dense prose with spans over line ends", dense_prose(bytes, seed)},
                             bytes > 1000000 ? 2 : 1);
        }
    }
}

TEST(MarkdownCuts, CodeSpansHoldingDollarsAcrossCuts) {
    // Floods of lines where a "$" meets a code span holding "$" that the next line may close:
    // cut inside the paragraph only where cmark-gfm pairs nothing across the cut, and every code
    // span stays code, beside maths that renders.
    struct Flood {
        const char* name;
        std::string_view unit;
        std::size_t code;  // code spans in a unit
    };
    const std::size_t units = 30000;
    for (const Flood& f : {
             Flood{"code after an opener", "w [1] [2] $a `b\n$c` d [3] $x$\n", 1},
             Flood{"a code span over the line end after one holding a closer",
                   "w [1] [2] $a `$` b$ c `x\ny` d [3] $x$\n", 2},
             Flood{"display opener", "w [1] $$ `$$\nb` [2] $$x$$\n", 1},
             // The closer of a formula refused for its code span is text: no cut falls before
             // it, where the next piece would open a formula with it.
             Flood{"a refused display closer starting a line", "w [1] $$ `b`\n$$ [2] $$x$$\n", 1},
             Flood{"a refused inline closer in a line", "w [1] $a `b` [2]\nc$d [3] $x$\n", 1},
         }) {
        const Case c{f.name, repeat(f.unit, units)};
        expect_one_parse(c, 3);
        const std::string html = render(c.text);
        EXPECT_EQ(count(html, "<code>"), units * f.code) << f.name;
        EXPECT_EQ(count(html, "<span class=\"math"), units) << f.name;
    }
}

// One paragraph: after "# T" and a blank line, `lines` lines of thirty "$a " with the line
// "end `x` end" after the middle one and after the last.
std::string dollars_and_code(std::size_t lines) {
    const std::string line = repeat("$a ", 30) + "\n";
    return "# T\n\n" + repeat(line, lines / 2) + "end `x` end\n" + repeat(line, lines - lines / 2) +
           "end `x` end\n";
}

TEST(MarkdownCuts, OpenersWaitingForOneCodeSpanAreReadOnce) {
    // Every "$" of such a paragraph finds no closer before the code span: read line by line as
    // the cutter reads it, the span scan's searches look at each byte a few times, not once
    // for every opener before it.
    const std::string text = dollars_and_code(1000);
    const std::string_view paragraph = std::string_view(text).substr(text.find("$"));
    detail::SpanScan scan;
    for (std::size_t end = paragraph.find('\n'); end != std::string_view::npos;
         end = paragraph.find('\n', end + 1))
        EXPECT_FALSE(scan.nothing_open(&text, paragraph.substr(0, end + 1)));
    EXPECT_LT(scan.looked(), 4 * paragraph.size());
    // At full size it is cut inside (nothing in it is ever closed), as one parse reads it.
    expect_one_parse({"lone dollars and two code spans", dollars_and_code(16000)}, 2);
}

TEST(MarkdownCuts, ByteOrderMarkBeforeDefinitionsOfLaterPieces) {
    // A leading mark is dropped by one parse; the definitions another piece gives the first
    // one must not put it in the middle of the text.
    std::string later;
    for (int i = 0; later.size() < 400000; ++i)
        later += "## Part " + std::to_string(i) + "\n\nText of the part.\n\n";
    const Case cases[] = {
        {"link definition",
         "\xEF\xBB\xBF# Title\n\nSee [the link].\n\n" + later + "[the link]: /target\n"},
        {"note definition",
         "\xEF\xBB\xBF# Title\n\nA claim[^1].\n\n" + later + "[^1]: The note.\n"},
        {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF# Title\n\nSee [x].\n\n" + later + "[x]: /x\n"},
    };
    for (const Case& c : cases) expect_one_parse(c, 2);
}

// Not yet: repeated notes beside definition-like lines in code, and labels that the reference scan
// reads otherwise than the parser (form feeds, marker-like lines in quotes, folding past 999
// bytes).
TEST(MarkdownCuts, NotesAndLabelsAsTheParserReadsThem) {
    std::string far;
    for (int i = 0; far.size() < 300000; ++i)
        far += "\n## Part " + std::to_string(i) + "\n\nText of the part.\n";
    far += "\n";
    const std::string folded = repeat("\xCE\x90", 200);  // "ΐ" folds to three characters
    const Case cases[] = {
        {"a repeated note and a definition-like line in code",
         "A[^a], B[^b].\n\n[^a]: First.\n" + far +
             "[^a]: Again, citing[^c].\n\n```\n[^b]: not a definition\n```\n\nMore[^a][^c].\n\n"
             "[^b]: Bee.\n\n[^c]: See.\n"},
        {"a label with a form feed", "See [x\fy] and [x y].\n" + far + "[x\fy]: /xy\n"},
        {"a label over two lines in a quote, the second like a list marker",
         "> see [the\n> 2. foo] here\n" + far + "[the 2. foo]: /two\n"},
        {"a label defined with a marker-like second line",
         "> [the\n> 2. foo]: /two\n" + far + "See [the 2. foo].\n"},
        {"a label folding past the parser's limit",
         "[" + folded + "]: /v\n" + far + "See [" + folded + "] and [" + folded + "][].\n"},
    };
    for (const Case& c : cases) expect_one_parse(c, 2);
}

}  // namespace
}  // namespace kiv::markdown
