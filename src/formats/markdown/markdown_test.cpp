#include "formats/markdown/markdown.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "util/encode.h"
#include "util/fingerprint.h"
#include "util/link.h"
#include "util/path.h"
#include "util/test_temp_dir.h"

namespace kiv::markdown {
namespace {

const util::LinkMaker k_links = util::raw_link("0123456789abcdef0123456789abcdef");

std::string md(std::string_view text, std::string_view path = "/docs/readme.md") {
    return render_markdown_text(text, path, k_links);
}

std::string raw(std::string_view path) {
    return util::raw_url("0123456789abcdef0123456789abcdef", path);
}

bool has(const std::string& html, std::string_view part) {
    return html.find(part) != std::string::npos;
}

TEST(Markdown, FormsThePageReliesOn) {
    std::string html =
        md("# Title\n\n"
           "| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n"
           "- [x] done\n- [ ] todo\n\n"
           "Inline $x^2 < y$ and display $$\\sum_i a_i$$.\n\n"
           "```mermaid\ngraph TD; A-->B\n```\n\n"
           "Note[^n].\n\n[^n]: The note.\n");
    EXPECT_TRUE(has(html, "<h1>Title</h1>")) << html;
    EXPECT_TRUE(has(html, "<thead>")) << html;
    EXPECT_TRUE(has(html, "<tbody>")) << html;
    EXPECT_TRUE(has(html, "<del>2</del>")) << html;
    EXPECT_TRUE(has(html, R"(<li><input type="checkbox" checked="" disabled="" /> done</li>)"))
        << html;
    EXPECT_TRUE(has(html, R"(<li><input type="checkbox" disabled="" /> todo</li>)")) << html;
    EXPECT_TRUE(has(html, R"(<span class="math math-inline">x^2 &lt; y</span>)")) << html;
    EXPECT_TRUE(has(html, R"(<span class="math math-display">\sum_i a_i</span>)")) << html;
    EXPECT_TRUE(has(html, R"(<pre><code class="language-mermaid">graph TD; A--&gt;B)")) << html;
    EXPECT_TRUE(has(html, R"(<sup class="footnote-ref"><a href="#fn-n")")) << html;
    EXPECT_TRUE(has(html, R"(<li id="fn-n">)")) << html;
}

TEST(Markdown, MathsDelimiters) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"$a$", R"(<p><span class="math math-inline">a</span></p>)"},
        {"$5 and $10", "<p>$5 and $10</p>"},
        {"$ a $", "<p>$ a $</p>"},
        {"\\$a$", "<p>$a$</p>"},
        {"$a_1 * b_2$ *c*", R"(<p><span class="math math-inline">a_1 * b_2</span> <em>c</em></p>)"},
        {"$\\$$", R"(<p><span class="math math-inline">\$</span></p>)"},
        {"$$\nx\n$$", "<p><span class=\"math math-display\">\nx\n</span></p>"},
        {"`$a$`", "<p><code>$a$</code></p>"},
        {"$$$$", "<p>$$$$</p>"},
    };
    for (auto& c : cases) EXPECT_EQ(md(c.in), std::string(c.out) + "\n") << c.in;
    // Inside an image description a formula is alt text.
    EXPECT_TRUE(has(md("![$x$](a.png)"), R"( alt="$x$")"));
}

TEST(Markdown, CodeSpansKeepTheirDollars) {
    // Code spans are read first, their backtick runs paired by length: a "$" inside one neither
    // opens nor closes maths, and no formula holds one. Maths beside them renders.
    const std::string x = R"(<span class="math math-inline">x</span>)";
    const std::string y = R"(<span class="math math-inline">y</span>)";
    const std::string d = R"(<span class="math math-display">d</span>)";
    const auto math = [](std::string_view tex, bool display = false) {
        return std::string(display ? R"(<span class="math math-display">)"
                                   : R"(<span class="math math-inline">)") +
               std::string(tex) + "</span>";
    };
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Price $5 and `$x$` code.", "Price $5 and <code>$x$</code> code."},
        {"double `$$` and `$$`-format", "double <code>$$</code> and <code>$$</code>-format"},
        {"quoted $$ body, `$$` and `$$`-format",
         "quoted $$ body, <code>$$</code> and "
         "<code>$$</code>-format"},
        {"`$x$` and $x$", "<code>$x$</code> and " + x},
        {"$x$ and `$y$`", x + " and <code>$y$</code>"},
        {"$a `$` b$ then $y$", "$a <code>$</code> b$ then " + y},
        {"$5 ``a`$`` $x$", "$5 <code>a`$</code> " + x},
        {"$$a `$$` b$$", "$$a <code>$$</code> b$$"},
        {"`$$` and $$d$$", "<code>$$</code> and " + d},
        {"$x$`$`$y$", x + "<code>$</code>" + y},
        // A formula that would hold a code span is none: its opener and its closer stay text,
        // and the next pair of signs makes the next formula.
        {"Inline $a `b` c$ then $d$", "Inline $a <code>b</code> c$ then " + math("d")},
        {"$$ a `b` $$ text $$ c $$", "$$ a <code>b</code> $$ text " + math(" c ", true)},
        {"$$ x `y` $$ and $$z$$", "$$ x <code>y</code> $$ and " + math("z", true)},
        {"$$ a `b` c `d` $$ e $$ f $$",
         "$$ a <code>b</code> c <code>d</code> $$ e " + math(" f ", true)},
        {"$$ a `b` c$$d$$", "$$ a <code>b</code> c$$d$$"},
        {"$a `b` c$d e$", "$a <code>b</code> c$d e$"},
        {"$a `b` c$ $$d$$ $e$", "$a <code>b</code> c$ " + math("d", true) + " " + math("e")},
        {"$$ a `b` and $c$", "$$ a <code>b</code> and " + math("c")},
        // The closer inside a formula that opened after the code span: that formula holds it.
        {"$$ a `b` $x $$ y$ z", "$$ a <code>b</code> " + math("x $") + " y$ z"},
        // A run that no run of its length closes is text, and maths goes on over it.
        {"$a ` b$ ``", R"(<span class="math math-inline">a ` b</span> ``)"},
        {"$$a `` b$$ `", R"(<span class="math math-display">a `` b</span> `)"},
        // Across lines of one paragraph, and in a table cell.
        {"$x$ `a\n$` $y$", x + " <code>a $</code> " + y},
    };
    for (const Case& c : cases) EXPECT_EQ(md(c.in), "<p>" + c.out + "</p>\n") << c.in;
    EXPECT_TRUE(has(md("| a |\n|---|\n| `$b$` $x$ |\n"), "<td><code>$b$</code> " + x + "</td>"));
}

TEST(Markdown, LoneDollarsStayLinear) {
    std::string text;
    for (int i = 0; i < 50000; ++i) text += "$a ";
    std::string html = md(text);
    EXPECT_TRUE(html.starts_with("<p>$a $a")) << html.substr(0, 40);
}

TEST(Markdown, ResolveDocLink) {
    const std::string base = "/docs";
    struct Case {
        const char* target;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"img/a%20b.png", "/docs/img/a b.png"},
        {"./img/p.png?x=1#y", "/docs/img/p.png"},
        {"  img/x.png ", "/docs/img/x.png"},
        {"a/../b.png", "/docs/b.png"},
        {"%41%2f.png", "/docs/A/.png"},
        {"../p.png", std::nullopt},
        {"/abs/p.png", std::nullopt},
        {"https://example.com/p.png", std::nullopt},
        {"//host/p.png", std::nullopt},
        {"#top", std::nullopt},
        {"data:image/png;base64,AAAA", std::nullopt},
        {"c:/p.png", std::nullopt},
        {"", std::nullopt},
        {"%2Fetc%2Fpasswd", std::nullopt},
        // Escaped bytes are the name's bytes, UTF-8 or not.
        {"p%E9c.png",
         "/docs/p\xE9"
         "c.png"},
        {"p%C3%A9c.png",
         "/docs/p\xC3\xA9"
         "c.png"},
    };
    for (auto& c : cases) EXPECT_EQ(resolve_doc_link(base, c.target), c.want) << c.target;
    EXPECT_EQ(resolve_doc_link("/", "x.png"), "/x.png");
    EXPECT_EQ(resolve_doc_link("/", "../x.png"), "/x.png");
}

TEST(Markdown, ImagesAndLinks) {
    std::string html =
        md("![a](img/a%20b.png \"T\") [o](other.md) [s](sub/other.md) ![w](https://x.org/p.png)");
    EXPECT_TRUE(has(html, "src=\"" +
                              util::raw_url("0123456789abcdef0123456789abcdef", "/docs/img/a b.png")
                                  .replace(util::raw_url("0123456789abcdef0123456789abcdef",
                                                         "/docs/img/a b.png")
                                               .find('&'),
                                           1, "&amp;") +
                              "\" alt=\"a\" title=\"T\""))
        << html;
    EXPECT_TRUE(has(html, R"(<a href="other.md">o</a>)")) << html;
    EXPECT_TRUE(has(html, R"(<a href="sub/other.md">s</a>)")) << html;
    EXPECT_TRUE(has(html, R"(src="https://x.org/p.png")")) << html;
}

std::string amp(std::string s) {
    std::string out;
    for (char c : s) out += c == '&' ? std::string("&amp;") : std::string(1, c);
    return out;
}

TEST(Markdown, RawImgTags) {
    const std::string a = amp(raw("/docs/a.png"));
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"<IMG SRC='a.png' alt=x>", "<IMG SRC='" + a + "' alt=x>"},
        {"<img srcset=\"b.png 2x\" src=\"a.png\">", "<img srcset=\"b.png 2x\" src=\"" + a + "\">"},
        {"<img data-src=\"a.png\">", "<img data-src=\"a.png\">"},
        {"<img src>", "<img src>"},
        {"<img src=>", "<img src=>"},
        {"<img src = a.png class=c>", "<img src = " + a + " class=c>"},
        {"<img src=\"../x.png\"><img src=\"a.png\">",
         "<img src=\"../x.png\"><img src=\"" + a + "\">"},
        {"<img src=\"a.png\"", "<img src=\"" + a + "\""},
        {"x <b>no image</b>", "x <b>no image</b>"},
    };
    for (auto& c : cases) EXPECT_EQ(rewrite_img_tags(c.in, "/docs", k_links), c.out) << c.in;
    EXPECT_TRUE(has_img_tag("<p><ImG"));
    EXPECT_FALSE(has_img_tag("<im g"));
    // Inline and block raw HTML both pass through the rewrite, and stay raw.
    std::string html =
        md("<div><img src=\"a.png\"></div>\n\ntext <img src='a.png'> <span>ok</span>\n");
    EXPECT_TRUE(has(html, "<div><img src=\"" + a + "\"></div>")) << html;
    EXPECT_TRUE(has(html, "<img src='" + a + "'> <span>ok</span>")) << html;
}

TEST(Markdown, NormalizeLabel) {
    EXPECT_EQ(normalize_label("  Foo\t BAR\n"), "foo bar");
    // As cmark-gfm matches labels: full case folding, and only its own white space collapses.
    EXPECT_EQ(normalize_label("ÄÖ Ü"), "äö ü");
    EXPECT_EQ(normalize_label("a\u00a0b"), "a\u00a0b");
    EXPECT_EQ(normalize_label("Stra\u1e9ee"), "strasse");
    EXPECT_EQ(normalize_label("Stra\u00dfe"), "strasse");
    EXPECT_EQ(normalize_label(""), "");
}

TEST(Markdown, EmptyAndInvalidUtf8) {
    EXPECT_EQ(md(""), "");
    EXPECT_EQ(md("a\xff"
                 "b"),
              "<p>a\xef\xbf\xbd"
              "b</p>\n");
    // NUL inside a broken footnote label, and a "[^" reference across lines that cmark-gfm
    // gives back with a character cut in half: the fragment stays valid UTF-8.
    for (std::string text :
         {std::string("gn[^\n\0n\0\0]: note\n", 17),
          std::string("!$i]>\n\n[^nT\n!\xdd\nn:o t!$i]>\n\n[^nT\n!\xdd\nn:o te\n")})
        EXPECT_TRUE(util::is_valid_utf8(md(text))) << md(text);
}

// A long document: filler paragraphs of `bytes` in total, each starting with a letter after a
// blank line.
std::string filler(std::size_t bytes, const char* word = "Lorem") {
    std::string out;
    while (out.size() < bytes) {
        out += word;
        out += " ipsum dolor sit amet, consectetur adipiscing elit.\n\n";
    }
    return out;
}

TEST(MarkdownPieces, CutRules) {
    // Exactly the limit: whole.
    std::string exact = filler(k_piece_bytes);
    exact.resize(k_piece_bytes);
    EXPECT_EQ(cut_pieces(exact).size(), 1u);
    std::string two = filler(k_piece_bytes) + "Next paragraph.\n";
    auto starts = cut_pieces(two);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1], k_piece_bytes);
    EXPECT_EQ(two.substr(starts[1], 5), "Next ");

    // No cut inside fences, comments and raw blocks, nor before an indented or non-letter line.
    for (const char* block : {"```\n", "~~~~\n", "<!-- open\n", "<pre>\n", "<script x>\n",
                              "<STYLE>\n", "<textarea>\n"}) {
        std::string text = std::string(block) + "\n" + filler(k_piece_bytes * 2);
        EXPECT_EQ(cut_pieces(text).size(), 1u) << block;
    }
    // A fence closed by a shorter run stays open; a one-line comment opens nothing; a fence
    // indented by four spaces is no fence.
    EXPECT_EQ(cut_pieces("````\n```\n\n" + filler(k_piece_bytes * 2)).size(), 1u);
    EXPECT_GT(cut_pieces("<!-- one line -->\n\n" + filler(k_piece_bytes * 2)).size(), 1u);
    EXPECT_GT(cut_pieces("    ```\n\n" + filler(k_piece_bytes * 2)).size(), 1u);
    EXPECT_GT(cut_pieces("```\ncode\n```\n\n" + filler(k_piece_bytes * 2)).size(), 1u);
    std::string digits;
    while (digits.size() < k_piece_bytes * 2) digits += "1. item\n\n";
    EXPECT_EQ(cut_pieces(digits).size(), 1u);
}

TEST(MarkdownPieces, ReferencesAcrossPieces) {
    // A flood in the middle has the document parsed in pieces.
    std::string text = "[early]: /early.html \"Early & \\\"title\\\"\"\n[dup]: /first\n\n" +
                       filler(k_piece_bytes) + "Uses [early] and [late] and [dup] and [DUP].\n\n" +
                       std::string(600000, '&') + "\n\n" + filler(k_piece_bytes, "Ipsum") +
                       "Own [dup].\n\n[dup]: /own\n[late]: </a b>\n\n";
    ASSERT_GE(render_pieces(text).size(), 4u);
    std::string html = md(text);
    EXPECT_TRUE(
        has(html, R"(<a href="/early.html" title="Early &amp; &quot;title&quot;">early</a>)"))
        << html.substr(0, 300);
    EXPECT_TRUE(has(html, R"(<a href="/a%20b">late</a>)"));
    EXPECT_TRUE(has(html, R"(and <a href="/first">dup</a> and <a href="/first">DUP</a>)"));
    // The first definition in the document wins, also in a piece that defines the label again.
    EXPECT_TRUE(has(html, R"(Own <a href="/first">dup</a>)"));
    EXPECT_EQ(html.find("[late]"), std::string::npos);
}

TEST(MarkdownPieces, FootnotesAcrossPieces) {
    std::string text = "Text[^a].\n\n" + filler(k_piece_bytes * 2) + "   [^a]: far away\n";
    EXPECT_GT(render_pieces(text).size(), 1u);
    std::string html = md(text);
    EXPECT_TRUE(has(html, R"(<li id="fn-a">)"));
}

TEST(Markdown, ReadsFiles) {
    auto missing = render_markdown("/nonexistent/x.md", k_links);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), util::io_error_text("markdown: read", ENOENT));
    util::TempDir tmp;
    std::filesystem::path dir = tmp.path("kiv-md-test.md");
    std::ofstream(dir) << "![p](p.png)\n";
    auto html = render_markdown(dir.string(), k_links);
    ASSERT_TRUE(html);
    EXPECT_TRUE(has(*html, amp(raw(dir.parent_path().string() + "/p.png")))) << *html;
    EXPECT_FALSE(render_markdown(std::string("/tmp/a\0b", 8), k_links));
}

// Asked for one version, the renderer renders that one or says the file changed.
TEST(Markdown, ReadsOnlyTheVersionAskedFor) {
    util::TempDir tmp;
    const std::string path = tmp.path("v.md");
    std::ofstream(path) << "# One\n";
    const auto stamp = [&] {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return util::version_stamp(st);
    };
    const std::string one = stamp();
    EXPECT_EQ(render_markdown(path, k_links, one).value(), render_markdown(path, k_links).value());
    std::ofstream(path) << "# Two, saved in place\n";
    EXPECT_EQ(render_markdown(path, k_links, one).error(), util::k_changed_text);
    EXPECT_EQ(render_markdown(path, k_links, "1.2.3.4.5").error(), util::k_changed_text);
    EXPECT_TRUE(has(render_markdown(path, k_links, stamp()).value(), "saved in place"));
}

// Converter threads render at the same time; cmark-gfm's shared table of special characters
// must not let one render lose another's strikethrough, cells or maths.
TEST(Markdown, ConcurrentRendersGiveTheSameText) {
    std::string doc, plain;
    for (int i = 0; i < 300; ++i) {
        doc += "Para $x_" + std::to_string(i) + "$ and ~~gone~~ | a | *em*.\n\n";
        plain += "Plain paragraph " + std::to_string(i) + " with nothing special.\n\n";
    }
    const std::string want = md(doc);
    std::atomic<int> differing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                if (t % 2)
                    md(plain);
                else if (md(doc) != want)
                    ++differing;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(differing.load(), 0);
}

}  // namespace
}  // namespace kiv::markdown
