// The parse-token bound on pieces: delimiter-heavy text is parsed in bounded pieces without
// losing text, while code, comments and ordinary documents keep their one-piece rendering.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "formats/markdown/markdown.h"
#include "formats/markdown/test_text.h"
#include "util/link.h"
#include "util/test_temp_dir.h"

namespace kiv::markdown {
namespace {

using test::count;

const util::LinkMaker k_links = util::raw_link("0123456789abcdef0123456789abcdef");

std::string repeat(std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
}

// The byte length of every piece.
std::vector<std::size_t> piece_sizes(std::string_view text, std::size_t limit) {
    auto starts = cut_pieces(text, limit);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < starts.size(); ++i)
        sizes.push_back((i + 1 < starts.size() ? starts[i + 1] : text.size()) - starts[i]);
    return sizes;
}

TEST(MarkdownBound, DelimiterRunsAreParsedInBoundedPieces) {
    const std::size_t limit = piece_token_limit(0);
    EXPECT_EQ(limit, 32768u);
    EXPECT_EQ(piece_token_limit(std::size_t(2) << 20), 131072u);
    EXPECT_EQ(piece_token_limit(std::size_t(1) << 30), k_max_piece_tokens);
    // One line each (cut inside the line), and the same as lines.
    for (std::string_view unit : {"[", "*a", "<a", "&", "$a", "[a](", "> ", "- ", "1. ", "[\n"}) {
        std::string text = repeat(unit, 300000);
        auto sizes = piece_sizes(text, limit);
        EXPECT_GE(sizes.size(), 4u) << unit;
        // A token takes one byte at least, two at most for these units.
        for (std::size_t s : sizes) EXPECT_LE(s, 2 * limit + 8) << unit;
    }
    // Cut pieces lose no text.
    const std::string brackets = repeat("[", 200000);
    EXPECT_EQ(count(render_markdown_text(brackets, "/d/x.md", k_links), "["), 200000u);
    const std::string amps = repeat("&", 200000);
    EXPECT_EQ(count(render_markdown_text(amps, "/d/x.md", k_links), "&amp;"), 200000u);
    // A footnote line does not keep a pathological text in one parse.
    std::string noted = "Text[^1].\n\n[^1]: note\n\n" + repeat("[", 300000);
    std::string html = render_markdown_text(noted, "/d/x.md", k_links);
    EXPECT_EQ(count(html, "["), 300000u);
    EXPECT_GE(count(html, "<p>["), 2u);
}

// Renders the file in a child process whose address space is held to `bytes_per_byte` times the
// file (a render past it runs out of memory there, not in the machine): 0 when it gave HTML, 1
// when it answered that the file is too large to render, 2 on any other answer; a crash shows as
// its signal.
int render_in_child(const std::string& path, std::size_t file_bytes, std::size_t bytes_per_byte) {
    const pid_t pid = fork();
    if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const rlim_t cap = static_cast<rlim_t>(file_bytes * bytes_per_byte + (512u << 20));
        const rlimit limit{cap, cap};
        setrlimit(RLIMIT_AS, &limit);
#endif
        const auto html = render_markdown(path, k_links);
        if (html && html->size() > file_bytes) _exit(0);
        if (!html && html.error().starts_with("markdown: too large to render")) _exit(1);
        _exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MarkdownBound, LargeBlocksRenderOrAreRefusedWithoutRunningOutOfMemory) {
    // Ordinary lines, below every flood bound: as one 50 MB paragraph and as one 200 MB line
    // they render (cut between lines, or between letters, where no span is open); a long line
    // holding "|" (whose parts could make table heads the whole does not) is too large, said so
    // at once. One parse of any takes 55-60 bytes a byte; here the child has 30.
    const util::TempDir dir("kiv-md-large");
    struct Case {
        const char* name;
        std::string_view unit;
        char separator;
        std::size_t bytes;
        int answer;
    };
    const std::string_view prose = "lorem ipsum *dolor* sit [amet]";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // No address-space cap holds under a sanitizer, and 300 MB through it would take minutes:
    // a tenth still cuts every case into many pieces.
    constexpr std::size_t k_scale = 10;
#else
    constexpr std::size_t k_scale = 1;
#endif
    for (const Case& c :
         {Case{"a 50 MB paragraph", prose, '\n', 50000000, 0},
          Case{"a 200 MB line", prose, ' ', 200000000, 0},
          Case{"a 50 MB line with bars", "lorem | ipsum *dolor*", ' ', 50000000, 1}}) {
        SCOPED_TRACE(c.name);
        const std::size_t bytes = c.bytes / k_scale;
        std::string text;
        text.reserve(bytes + c.unit.size() + 2);
        while (text.size() < bytes) {
            text += c.unit;
            text += c.separator;
        }
        text += '\n';
        const std::string path = dir.write("large.md", text);
        const std::size_t size = text.size();
        std::string().swap(text);
        EXPECT_EQ(render_in_child(path, size, 30), c.answer);
    }
}

TEST(MarkdownBound, CodeAndCommentsCountNothing) {
    const std::size_t limit = piece_token_limit(0);
    const std::string code = repeat("a[i] = *p & <b> | $x$ `y`;\n", 600000);
    for (std::string block :
         {"```cpp\n" + code + "```\n", "~~~\n" + code, "<!--\n" + code + "-->\n",
          "<pre>\n" + code + "</pre>\n", "<script type=x>\n" + code + "</script>\n"}) {
        EXPECT_EQ(cut_pieces(block, limit).size(), 1u) << block.substr(0, 20);
    }
    const std::string fenced = "Intro.\n\n```\n" + code + "```\n\nEnd.\n";
    std::string html = render_markdown_text(fenced, "/d/x.md", k_links);
    EXPECT_EQ(count(html, "<pre>"), 1u);
    EXPECT_EQ(count(html, "&amp;"), count(code, "&"));
}

TEST(MarkdownBound, OpenersThatCmarkDoesNotKeepAreCounted) {
    // Each of these looks like a fence or a raw block to a line scan, but cmark-gfm parses the
    // brackets after it as inline text: a blank line ends the HTML block around the opener, an
    // indented fence is closed by a fence at the line start (or ends with its list item), a
    // backtick fence with a backtick in its info is no fence, and "<prex" and "<textarea>" open
    // no block that a blank line does not end.
    const std::string brackets = repeat("[", 600000);
    for (std::string head :
         {"<div>\n```\n\n", "<div>\n<!--\n\n", "  ```\n```\n", "- a\n\n  ```\n", "``` a`b\n",
          "<prex\n\n", "<textarea>\n\n", "- a\n\n  <!--\n", "> ```\n"}) {
        const std::string text = head + brackets + "\n";
        auto sizes = piece_sizes(text, piece_token_limit(text.size()));
        EXPECT_GE(sizes.size(), 4u) << head;
        for (std::size_t s : sizes) EXPECT_LE(s, piece_token_limit(text.size()) + 16) << head;
    }
}

TEST(MarkdownBound, CutsPreferPlacesThatKeepTheRendering) {
    // Dense but ordinary markup: the bounded cut lands only where cut_pieces always may, so the
    // pieces rendered one by one give the same HTML as the whole.
    std::string doc;
    for (int i = 0; doc.size() < 400000; ++i) {
        doc += "## Part " + std::to_string(i) + "\n\n";
        doc += "Some *em* and **strong** [link](u) `code` & <b>x</b> $m$ ~~s~~ [r][ref]!\n\n";
        doc += "| a | b |\n|---|---|\n| 1 | 2 |\n\n- x\n- [x] y\n\n[ref]: /r\n\n";
    }
    EXPECT_GT(cut_pieces(doc, piece_token_limit(doc.size())).size(), cut_pieces(doc).size());
    std::string joined;
    auto starts = cut_pieces(doc, piece_token_limit(doc.size()));
    std::string html = render_markdown_text(doc, "/d/x.md", k_links);
    // Every piece of the bounded cut starts at a paragraph or heading after a blank line, so
    // rendering the pieces one by one gives the same fragment.
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (i > 0) EXPECT_EQ(doc.substr(starts[i] - 2, 3).substr(0, 2), "\n\n") << starts[i];
        std::size_t end = i + 1 < starts.size() ? starts[i + 1] : doc.size();
        std::string piece = doc.substr(starts[i], end - starts[i]);
        if (piece.find("[ref]:") == std::string::npos) piece += "\n[ref]: /r\n";
        joined += render_markdown_text(piece, "/d/x.md", k_links);
    }
    EXPECT_EQ(html, joined);

    // A long list with no place to cut would be cut between its items, never inside one; being
    // no flood, it is rendered as one list.
    std::string list;
    for (int i = 0; list.size() < 300000; ++i)
        list += "- item *" + std::to_string(i) + "* [a](b) & `c`\n  more text\n";
    starts = cut_pieces(list, piece_token_limit(list.size()));
    EXPECT_GE(starts.size(), 3u);
    for (std::size_t start : starts) EXPECT_EQ(list.substr(start, 7), "- item ") << start;
    EXPECT_EQ(render_pieces(list).size(), 1u);
    html = render_markdown_text(list, "/d/x.md", k_links);
    EXPECT_EQ(count(html, "<li>"), count(list, "- item "));
    EXPECT_EQ(count(html, "<ul>"), 1u);
}

}  // namespace
}  // namespace kiv::markdown
