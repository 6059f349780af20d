// Peak memory and time of the Markdown renderer on delimiter-heavy and deeply nested input (also
// diluted with letters), next to real-shaped documents of the same size (mixed markup, one
// table, links, emphasis, HTML), which must come out as one parse writes them, and one paragraph
// of dense lines alone and inside containers (cut inside it). Every pattern is
// repeated to the size asked and rendered in a child process of its own, so one peak never
// hides another; the figure is the growth of the child's resident peak during the render (the
// input itself is already resident), per input byte. Then a 238 KB report holding one 20-column
// table of 1,831 rows, rendered by kiv and by one whole cmark-gfm parse (best of 5 runs each).
//   bench_markdown_memory [MB [pattern...]]   (default 4 MB and every pattern; the bound aimed
//   at is 20 bytes per input byte; KIV_BENCH_WHOLE=1 measures one whole cmark-gfm parse instead)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "formats/markdown/markdown.h"
#include "formats/markdown/reference_parse.h"
#include "util/link.h"

namespace {

// A figure of /proc/self/status in bytes ("VmHWM", "VmRSS").
long status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size()) * 1024;
    return -1;
}

std::string ordinary(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 512);
    for (int i = 0; out.size() < bytes; ++i) {
        out += "## Section " + std::to_string(i) + "\n\n";
        out +=
            "Lorem *ipsum* dolor **sit** amet, `consectetur` [elit](https://example.com/) sed "
            "$e^{i\\pi}$ tempor [ref][ref] ut labore.\n\n- item ~~strike~~\n- [x] task\n\n"
            "| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```\n\n[ref]: https://example.org\n\n";
    }
    out.resize(bytes);
    return out;
}

// A report: a heading, a paragraph and one table of `rows` rows of 20 short cells.
std::string report(int rows) {
    std::string out = "# Quarterly report\n\nFigures by site and month.\n\n|";
    for (int c = 0; c < 20; ++c) out += " Column " + std::to_string(c) + " |";
    out += "\n|";
    for (int c = 0; c < 20; ++c) out += c % 3 ? "---|" : ":--:|";
    out += "\n";
    for (int r = 0; r < rows; ++r) {
        out += "|";
        for (int c = 0; c < 20; ++c) out += " " + std::to_string((r * 37 + c * 11) % 1000) + " |";
        out += "\n";
    }
    return out + "\nEnd of the report.\n";
}

// Real-shaped documents: prose with a link in every sentence, emphasis-heavy prose, and a
// README of HTML blocks and inline tags.
std::string links_doc(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i)
        out += "See [the guide](https://example.com/guide/" + std::to_string(i) +
               ".html) and [issue " + std::to_string(i) + "](https://example.com/i/" +
               std::to_string(i) + "), or [docs][d" + std::to_string(i % 50) + "].\n\n" +
               (i % 50 == 49 ? "[d" + std::to_string(i % 50) + "]: /docs\n\n" : "");
    return out;
}

std::string emphasis_doc(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes)
        out +=
            "The *first* run was **fast**, the _second_ one __slow__; ***both*** used "
            "`cache_dir` and ~~old~~ *new* settings, as **the _notes_ say**.\n\n";
    return out;
}

std::string html_doc(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i)
        out += "<p align=\"center\">\n  <img src=\"logo" + std::to_string(i) +
               ".png\" width=\"200\">\n</p>\n\n<a href=\"#x\"><b>Install</b></a> &middot; "
               "<a href=\"#y\">Use</a> &amp; <kbd>Ctrl</kbd>+<kbd>C</kbd> &lt;3\n\n";
    return out;
}

// Tables whose short rows cmark-gfm fills in: a 2,000-column header over one-cell rows, and
// 20 columns over rows of two cells.
std::string padded_doc(std::size_t bytes, int columns, const std::string& row) {
    std::string out = "|";
    for (int c = 0; c < columns; ++c) out += "a|";
    out += "\n|";
    for (int c = 0; c < columns; ++c) out += "-|";
    out += "\n";
    while (out.size() < bytes) out += row;
    return out;
}

std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    out.resize(bytes);
    return out;
}

// Floods that fill one paragraph inside containers, so that their pieces are cut inside it: a
// list item's, the same in a list in a quoted list, setext headings of 20,000 lines, and a table
// in a list item whose rows, every third one not indented, end the item and go on as a paragraph.
std::string in_containers(const std::string& name, std::size_t bytes) {
    if (name == "item") return "- one\n" + repeated("  [a [a [a\n", bytes) + "  rest\n- two\n";
    if (name == "quoted item")
        return "> 1. one\n>    - " + repeated("[a [a [a\n>      ", bytes) +
               "end\n>    - two\n> 2. three\n";
    if (name == "setext") {
        std::string heading;
        for (int i = 0; i < 20000; ++i) heading += "x\n";
        return repeated(heading + "===\n", bytes);
    }
    std::string out = "- item\n  |";
    for (int c = 0; c < 20; ++c) out += "h|";
    out += "\n  |";
    for (int c = 0; c < 20; ++c) out += "-|";
    out += "\n";
    for (int r = 0; out.size() < bytes; ++r) {
        out += r % 3 == 0 ? "|" : "  |";
        for (int c = 0; c < 20; ++c) out += std::string(1, char('a' + (r + c) % 26)) + "|";
        out += "\n";
    }
    return out + "\nAfter.\n";
}

// Seconds of the best of five renders of `text`, by kiv or by one whole cmark-gfm parse.
double best_time(const std::string& text, bool whole, std::size_t& html_bytes) {
    auto links = kiv::util::raw_link("0123456789abcdef0123456789abcdef");
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::string html = whole ? kiv::markdown::reference_parse(text)
                                 : kiv::markdown::render_markdown_text(text, "/tmp/b.md", links);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        html_bytes = html.size();
    }
    return best;
}

void measure(const char* name, const std::string& unit, std::size_t bytes) {
    // KIV_BENCH_WHOLE=1: one whole cmark-gfm parse in place of the renderer.
    const bool whole = std::getenv("KIV_BENCH_WHOLE") != nullptr;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return;
    }
    if (pid == 0) {
        std::string text =
            unit == "ordinary"   ? ordinary(bytes)
            : unit == "links"    ? links_doc(bytes)
            : unit == "emphasis" ? emphasis_doc(bytes)
            : unit == "html"     ? html_doc(bytes)
            : unit == "report"   ? report(static_cast<int>(bytes / 130))
            : unit == "padding"  ? padded_doc(bytes, 2000, "b\n")
            : unit == "sparse"   ? padded_doc(bytes, 20, "| 12 | x |\n")
            : unit == "item" || unit == "quoted item" || unit == "setext" || unit == "item table"
                ? in_containers(unit, bytes)
                : repeated(unit, bytes);
        bytes = text.size();
        auto links = kiv::util::raw_link("0123456789abcdef0123456789abcdef");
        // Start the peak afresh at what is resident now (Linux: "5" resets the peak).
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_bytes("VmRSS");
        auto t0 = std::chrono::steady_clock::now();
        std::string html = whole
                               ? kiv::markdown::reference_parse(text)
                               : kiv::markdown::render_markdown_text(text, "/tmp/bench.md", links);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long peak = status_bytes("VmHWM");
        std::printf("%-10s %8zu KiB  peak +%7.1f MiB  %6.1f bytes/input byte  %6.2f s  html %zu\n",
                    name, bytes / 1024, double(peak - before) / (1 << 20),
                    double(peak - before) / double(bytes), secs, html.size());
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("%-10s failed (status %d)\n", name, status);
}

}  // namespace

int main(int argc, char** argv) {
    const double mb = argc > 1 ? std::atof(argv[1]) : 4.0;
    const auto bytes = static_cast<std::size_t>(mb * 1024 * 1024);
    std::vector<std::pair<std::string, std::string>> patterns = {
        {"ordinary", "ordinary"},
        {"report", "report"},
        {"links", "links"},
        {"emphasis", "emphasis"},
        {"html", "html"},
        {"padding", "padding"},
        {"sparse", "sparse"},
        {"[", "["},
        {"*a", "*a"},
        {"<a", "<a"},
        {"&", "&"},
        {"$a", "$a"},
        {"[a](", "[a]("},
        {"> ", "> "},
        {"+ ", "+ "},
        {"1. ", "1. "},
        // Delimiters diluted with letters, under one token per two bytes.
        {"[abcd", "[abcd"},
        {"*abc ", "*abc "},
        {"_abc ", "_abc "},
        {"<abcd", "<abcd"},
        {"&abcd", "&abcd"},
        {"$abcdefgh", "$abcdefgh"},
        {"`abcdefgh", "`abcdefgh"},
        {"![abcd", "![abcd"},
        {"[abc](defgh", "[abc](defgh"},
        {"[abc]defg", "[abc]defg"},
        {"mix", "[ab *cd <ef &gh $ij `kl _mn ![op qrstuvwxyz"},
        {"[abcd\\n", "[abcd\n"},
        // One paragraph of dense lines, alone, in containers and lazily in a quote.
        {"x\\n", "x\n"},
        {"*a* [b] x", "*a* [b] x\n"},
        {"> x\\nx", "> x\nx\n"},
        {"item", "item"},
        {"quoted item", "quoted item"},
        {"setext", "setext"},
        {"item table", "item table"}};
    if (argc > 2) {
        patterns.clear();
        for (int i = 2; i < argc; ++i) patterns.emplace_back(argv[i], argv[i]);
    }
    for (const auto& [name, unit] : patterns) measure(name.c_str(), unit, bytes);

    const std::string table = report(1831);
    std::size_t kiv_html = 0;
    std::size_t whole_html = 0;
    const double kiv_secs = best_time(table, false, kiv_html);
    const double whole_secs = best_time(table, true, whole_html);
    std::printf("table      %8zu KiB  kiv %6.1f ms (html %zu)  whole parse %6.1f ms (html %zu)\n",
                table.size() / 1024, kiv_secs * 1e3, kiv_html, whole_secs * 1e3, whole_html);
    return 0;
}
