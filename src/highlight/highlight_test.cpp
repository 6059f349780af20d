#include "highlight/highlight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/encode.h"

namespace kiv::highlight {
namespace {

// Highlights `lines` as the language of `path` and joins the HTML lines with "\n".
std::string hl(std::string_view path, std::vector<std::string> lines,
               HighlightState* end = nullptr) {
    const HighlightLanguage* lang = language_for_path(path);
    EXPECT_NE(lang, nullptr) << path;
    if (!lang) return {};
    HighlightedLines r = highlight_lines(*lang, {}, lines);
    EXPECT_EQ(r.state, scan_highlight_state(*lang, {}, lines));
    if (end) *end = r.state;
    std::string joined;
    for (size_t i = 0; i < r.html.size(); ++i) joined += (i ? "\n" : "") + r.html[i];
    return joined;
}

std::string S(char cls, std::string text) {
    std::string out;
    push_span(out, cls, text);
    return out;
}

struct Case {
    const char* path;
    std::vector<std::string> lines;
    std::string html;
};

TEST(Highlight, TokenClassesPerLanguage) {
    const std::string q = "\"";  // S() escapes it
    const Case cases[] = {
        // C: comment opener alone, then body with closer; keywords, calls, capitalised names.
        {"a.c", {"/* hi */ int x;"}, S('c', "/*") + S('c', " hi */") + " " + S('k', "int") + " x;"},
        {"a.c", {"#include <stdio.h>"}, S('k', "#include") + " &lt;stdio.h&gt;"},
        {"a.cpp",
         {"foo (1); Bar A"},
         S('f', "foo") + " (" + S('n', "1") + "); " + S('t', "Bar") + " A"},
        {"a.h", {"/* a /* b */ c */"}, S('c', "/*") + S('c', " a /* b */") + " c *" + "/"},
        {"a.c", {"\"x\" \"\""}, S('s', q) + S('s', "x" + q) + " " + S('s', q) + S('s', q)},
        {"a.c",
         {"x1 0x1F 1.5e3 1.5e-3"},
         "x1 " + S('n', "0x1F") + " " + S('n', "1.5e3") + " " + S('n', "1.5e") + "-" + S('n', "3")},
        {"a.c",
         {"'a' < & > \" '"},
         S('s', "'") + S('s', "a'") + " &lt; &amp; &gt; " + S('s', q) + S('s', " '")},
        // Go: backtick strings span lines; double-quoted strings end with their line.
        {"a.go",
         {"s := `abc", "def` + \"x", "y"},
         "s := " + S('s', "`") + S('s', "abc") + "\n" + S('s', "def`") + " + " + S('s', q) +
             S('s', "x") + "\ny"},
        {"a.go", {"func main() {"}, S('k', "func") + " " + S('f', "main") + "() {"},
        // JavaScript: template strings over lines, keywords.
        {"a.ts",
         {"const t = `a", "b`;"},
         S('k', "const") + " t = " + S('s', "`") + S('s', "a") + "\n" + S('s', "b`") + ";"},
        // JVM family and Swift (nested comments, triple quotes).
        {"A.java",
         {"public class Foo {}"},
         S('k', "public") + " " + S('k', "class") + " " + S('t', "Foo") + " {}"},
        {"a.swift",
         {"/* a /* b */ c */ let"},
         S('c', "/*") + S('c', " a /* b */ c */") + " " + S('k', "let")},
        {"a.swift", {"\"\"\"", "x\"\"\""}, S('s', q + q + q) + "\n" + S('s', "x" + q + q + q)},
        // Rust: lifetimes, character literals, macros, nested comments, multi-line strings.
        {"a.rs", {"&'static str"}, "&amp;" + S('t', "'static") + " " + S('k', "str")},
        {"a.rs",
         {"'a' '\\n' '\xC3\xA9'"},
         S('s', "'") + S('s', "a'") + " " + S('s', "'") + S('s', "\\n'") + " " + S('s', "'") +
             S('s', "\xC3\xA9'")},
        {"a.rs",
         {"println!(\"x\");"},
         S('f', "println") + "!(" + S('s', q) + S('s', "x" + q) + ");"},
        {"a.rs",
         {"let s = \"a", "b\";"},
         S('k', "let") + " s = " + S('s', q) + S('s', "a") + "\n" + S('s', "b" + q) + ";"},
        {"a.RS", {"Some(x)"}, S('k', "Some") + "(x)"},
        // Zig: no block comments.
        {"a.zig",
         {"const x = 1; // c"},
         S('k', "const") + " x = " + S('n', "1") + "; " + S('c', "// c")},
        // CSS: no keywords.
        {"a.css",
         {"a { color: red; } /* c */"},
         "a { color: red; } " + S('c', "/*") + S('c', " c */")},
        // JSON: value list.
        {"a.json",
         {"{\"a\": true, \"b\": 2}"},
         "{" + S('s', q) + S('s', "a" + q) + ": " + S('k', "true") + ", " + S('s', q) +
             S('s', "b" + q) + ": " + S('n', "2") + "}"},
        // Python: triple strings over lines, keywords, comments.
        {"a.py",
         {"def f(): # c", "\"\"\"doc", "end\"\"\" None"},
         S('k', "def") + " " + S('f', "f") + "(): " + S('c', "# c") + "\n" + S('s', q + q + q) +
             S('s', "doc") + "\n" + S('s', "end" + q + q + q) + " " + S('k', "None")},
        // Shell: "#" right after a word starts a comment; Makefile and Dockerfile are Shell.
        {"a.sh", {"echo a#b `x` $HOME"}, S('k', "echo") + " a" + S('c', "#b `x` $HOME")},
        {"x/Makefile", {"all: $(CC)"}, "all: " + S('f', "$") + "(" + S('t', "CC") + ")"},
        {"Dockerfile", {"FROM debian"}, S('k', "FROM") + " debian"},
        {"app.dockerfile", {"RUN x"}, S('k', "RUN") + " x"},
        // YAML and INI.
        {"a.yml", {"k: yes # c"}, "k: " + S('k', "yes") + " " + S('c', "# c")},
        {"a.ini", {"; c", "k=on"}, S('c', "; c") + "\nk=" + S('k', "on")},
        {".gitconfig", {"[user]"}, "[user]"},
        // SQL and Lua.
        {"a.sql", {"SELECT 1 -- c"}, S('k', "SELECT") + " " + S('n', "1") + " " + S('c', "-- c")},
        {"a.lua",
         {"--[[ a", "b ]] x", "-- c"},
         S('c', "--[[") + S('c', " a") + "\n" + S('c', "b ]]") + " x\n" + S('c', "-- c")},
        // Haskell: a nested comment closes only after as many closers as openers.
        {"a.hs",
         {"{- a {- b -} c", "d -} x"},
         S('c', "{-") + S('c', " a {- b -} c") + "\n" + S('c', "d -}") + " x"},
        // Markup: tag names are keywords, attributes plain, a stray quote ends with its line.
        {"a.html",
         {"<div class=\"x\"></div> <!-- c -->"},
         "&lt;" + S('k', "div") + " class=" + S('s', q) + S('s', "x" + q) + "&gt;&lt;/" +
             S('k', "div") + "&gt; " + S('c', "<!--") + S('c', " c -->")},
        {"a.xml",
         {"it's Foo(", "<a>"},
         "it" + S('s', "'") + S('s', "s Foo(") + "\n&lt;" + S('k', "a") + "&gt;"},
    };
    for (const Case& c : cases) {
        std::string lines;
        for (auto& l : c.lines) lines += l + "|";
        EXPECT_EQ(hl(c.path, c.lines), c.html) << c.path << ": " << lines;
    }
}

TEST(Highlight, StatesCarriedBetweenLines) {
    HighlightState st;
    hl("a.go", {"x := `open"}, &st);
    EXPECT_EQ(st, (HighlightState{2, '`', 0}));
    hl("a.go", {"x := \"open"}, &st);
    EXPECT_EQ(st, HighlightState{});
    hl("a.c", {"a /*"}, &st);
    EXPECT_EQ(st, (HighlightState{1, 0, 1}));
    hl("a.hs", {"{- {- {-"}, &st);
    EXPECT_EQ(st, (HighlightState{1, 0, 3}));
    hl("a.py", {"x = '''"}, &st);
    EXPECT_EQ(st, (HighlightState{2, '\'', 1}));
    // An empty line passes the state on, but a plain string ends with it.
    const HighlightLanguage& c = *language_for_path("a.c");
    std::vector<std::string> empty{""};
    EXPECT_EQ(scan_highlight_state(c, {1, 0, 1}, empty), (HighlightState{1, 0, 1}));
    EXPECT_EQ(scan_highlight_state(c, {2, '"', 0}, empty), HighlightState{});
    // A state that names a pair the language lacks does not crash.
    const HighlightLanguage& py = *language_for_path("a.py");
    EXPECT_EQ(scan_highlight_state(py, {1, 5, 0}, std::vector<std::string>{"x"}), HighlightState{});
}

TEST(Highlight, LanguageChoice) {
    struct {
        const char* path;
        const char* language;  // nullptr: none
    } cases[] = {
        {"src/main.rs", "Rust"},
        {"MAIN.RS", "Rust"},
        {"/x/Makefile", "Shell"},
        {"Dockerfile", "Shell"},
        {"a.dockerfile", "Shell"},
        {".bashrc", "Shell"},
        {".gitconfig", "INI"},
        {"x.gitconfig", "INI"},
        {"README", nullptr},
        {"a.txt", nullptr},
        {"/", nullptr},
        {"a.html", "Markup"},
        {"dir/", nullptr},
        {"GNUmakefile", "Shell"},
        {"a.\xFF", nullptr},
        {"x.c/", "C family"},
        {"a.json5", "JSON"},
        {"t.svelte", "Markup"},
    };
    for (auto& c : cases) {
        const HighlightLanguage* lang = language_for_path(c.path);
        if (!c.language)
            EXPECT_EQ(lang, nullptr) << c.path;
        else
            EXPECT_TRUE(lang && lang->name == c.language) << c.path;
    }
    EXPECT_EQ(all_languages().size(), 17u);
}

TEST(Highlight, CharLiteral) {
    EXPECT_FALSE(is_char_literal("'"));
    EXPECT_TRUE(is_char_literal("'\\"));
    EXPECT_TRUE(is_char_literal("'a'"));
    EXPECT_TRUE(is_char_literal("'\xF0\x9F\x98\x80'"));  // four bytes
    EXPECT_FALSE(is_char_literal("'ab'"));
    EXPECT_FALSE(is_char_literal("'static"));
    EXPECT_FALSE(is_char_literal("'\xFF'"));
}

TEST(Highlight, Escaping) {
    std::string out;
    util::append_html_escaped(out, "a&b<c>d\"e'f");
    EXPECT_EQ(out, "a&amp;b&lt;c&gt;d&quot;e'f");
    out.clear();
    push_span(out, 'k', "");
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kiv::highlight
