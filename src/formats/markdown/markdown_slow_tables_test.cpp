// Shapes of tables the library takes minutes over are answered at once with why, before any parse;
// tables and delimiter-like lines of real documents render as one whole parse, as before.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "formats/markdown/guards.h"
#include "formats/markdown/markdown.h"
#include "formats/markdown/reference_parse.h"
#include "util/link.h"
#include "util/test_temp_dir.h"

namespace kiv::markdown {
namespace {

const util::LinkMaker k_links = util::raw_link("0123456789abcdef0123456789abcdef");

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// A table of `columns` short cells and `rows` rows, as tools write them.
std::string table(std::size_t columns, std::size_t rows) {
    std::string out = "|";
    for (std::size_t c = 0; c < columns; ++c) out += " h" + std::to_string(c) + " |";
    out += "\n|";
    for (std::size_t c = 0; c < columns; ++c) out += c % 3 == 0 ? " :-- |" : " --- |";
    out += "\n";
    for (std::size_t r = 0; r < rows; ++r) {
        out += "|";
        for (std::size_t c = 0; c < columns; ++c) out += " " + std::to_string(r * c % 97) + " |";
        out += "\n";
    }
    return out;
}

// Processor seconds this process has used.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

TEST(MarkdownSlowTables, ShapesTheLibraryTakesMinutesOverAreAnsweredAtOnce) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"a header and delimiter row of 50,000 cells over one-cell rows",
         repeat("a|", 50000) + "\n" + repeat("-|", 50000) + "\n" + repeat("x\n", 100),
         "markdown: too slow to render: line 1 is a table row of 50000 cells (the Markdown "
         "library's time grows with the square of a row's cells)"},
        {"the same inside a quote",
         "> " + repeat("a|", 50000) + "\n> " + repeat("-|", 50000) + "\n",
         "markdown: too slow to render: line 1 is a table row of 50000 cells (the Markdown "
         "library's time grows with the square of a row's cells)"},
        {"a delimiter row of 60,000 cells under a one-line paragraph",
         "Some text\n" + repeat("-|", 60000) + "\n",
         "markdown: too slow to render: line 2 is a table row of 60000 cells (the Markdown "
         "library's time grows with the square of a row's cells)"},
        {"rows of 20,000 cells in a table of two columns",
         "a|b\n-|-\n" + repeat(repeat("x|", 20000) + "\n", 8),
         "markdown: too slow to render: line 3 is a table row of 20000 cells (the Markdown "
         "library's time grows with the square of a row's cells)"},
        {"40 KB of delimiter rows of two and three cells under one paragraph",
         "a\n" + repeat("-|-\n-|-|-\n", 4000),
         "markdown: too slow to render: 8000 lines from line 2 read as table delimiter rows under "
         "one paragraph (the Markdown library reads the whole paragraph again for each)"},
        {"the same with one-cell rows without a bar", "a\n" + repeat("-|-\n:-\n", 6000),
         "markdown: too slow to render: 12000 lines from line 2 read as table delimiter rows "
         "under one paragraph (the Markdown library reads the whole paragraph again for each)"},
        {"a slow header after a closed fence",
         "```sh\n" + repeat("a|", 100) + "\n````\n" + repeat("a|", 50000) + "\n" +
             repeat("-|", 50000) + "\n",
         "markdown: too slow to render: line 4 is a table row of 50000 cells (the Markdown "
         "library's time grows with the square of a row's cells)"},
    };
    util::TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp.write("slow.md", c.text);
        const double before = process_cpu_seconds();
        auto html = render_markdown(path, k_links);
        const double worked = process_cpu_seconds() - before;
        ASSERT_FALSE(html) << html->substr(0, 200);
        EXPECT_EQ(html.error(), c.error);
        // The work done, which a busy machine does not stretch: the library itself takes from a
        // minute to an hour of it.
        EXPECT_LT(worked, 10.0);
    }
}

// Wide and long tables that tools write, delimiter-like lines in prose, code and between
// tables: each renders, and as one whole parse does.
TEST(MarkdownSlowTables, RealShapesRenderAsOneParse) {
    const std::string texts[] = {
        table(300, 40),
        table(2000, 3),
        table(8, 3000),
        repeat(table(40, 20) + "\n", 50),
        "> " + table(100, 1) + "\n- " + table(50, 1),
        // A paragraph with a few lines that look like delimiter rows of other widths.
        "Intro | text\nmore\n--|--|--\n:-\nend\n\n" + table(3, 2),
        // A fenced example of a table and a long paragraph of bars.
        "```\n" + table(20, 30) + "```\n\n" + repeat("a | b | c\n", 2000),
        // Rows of any width in fenced code: no table there, so nothing slow.
        "text\n```\n" + repeat("a|", 50000) + "\n" + repeat("-|", 50000) + "\n```\nafter\n",
        "> ~~~~ log\n> " + repeat("x|", 60000) + "\n> " + repeat("-|-\n> :-\n> ", 6000) + "\n",
        repeat("a | b\n--|--|--\n", 300),
        // Escaped bars make no cells.
        "a|b\n-|-\n" + repeat("ab \\| ", 50000) + "\n" + repeat("`\\|` ", 20000) + "\n",
    };
    // A table of 300 columns and 10,000 rows (8 MB, some eight seconds for the library) is kept.
    EXPECT_EQ(detail::too_slow_for_tables(table(300, 10000)), std::nullopt);
    util::TempDir tmp;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(detail::too_slow_for_tables(text), std::nullopt);
        auto html = render_markdown(tmp.write("real.md", text), k_links);
        ASSERT_TRUE(html) << html.error();
        EXPECT_TRUE(*html == reference_parse(text));
    }
}

}  // namespace
}  // namespace kiv::markdown
