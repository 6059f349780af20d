// Markdown rendering throughput against the cmark-gfm command on the same 10 MB file, in the
// same run: BM_render_markdown renders it through our renderer (file read, guard scans, link
// rewriting, maths), BM_cmark_gfm_command runs `cmark-gfm` with the same extensions on it with
// its output sent to /dev/null. Compare the two bytes_per_second figures (target: ours at least
// half the command's). BM_lone_dollars renders one paragraph of 1.4 MB, lines of thirty "$a ",
// with a code span after its middle and its end (code:1) or the same text without one (code:0):
// every "$" there waits for a closer that never comes, so the two must take about the same time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "formats/markdown/markdown.h"
#include "util/link.h"

extern char** environ;

namespace {

// A mixed document: headings, paragraphs with emphasis, code, links and maths, lists, task
// lists, tables, fenced code, quotes, images and reference links.
std::string make_document(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 4096);
    for (int i = 0; out.size() < bytes; ++i) {
        out += "## Section " + std::to_string(i) + "\n\n";
        out +=
            "Lorem *ipsum* dolor **sit** amet, `consectetur` adipiscing "
            "[elit](https://example.com/" +
            std::to_string(i) +
            "), sed do $e^{i\\pi} + 1 = 0$ eiusmod tempor incididunt ut labore "
            "et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud [exercitation][ref] "
            "ullamco laboris nisi ut aliquip ex ea commodo consequat.\n\n";
        out += "- first item with ~~strike~~\n- second item\n  - nested item\n- [x] done task\n\n";
        out +=
            "| name | value | note |\n|:-----|------:|------|\n| a | 1 | x |\n| b | 22 | y |\n\n";
        out += "```cpp\nint main() {\n    return " + std::to_string(i) + ";\n}\n```\n\n";
        out += "> A quote with a ![picture](img/p" + std::to_string(i % 10) + ".png) inside.\n\n";
        out += "$$\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n$$\n\n";
        out += "[ref]: https://example.org/ref \"Reference\"\n\n";
    }
    return out;
}

const std::string& document_path() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / "kiv-markdown-bench.md").string();
        std::ofstream(p, std::ios::binary) << make_document(10 * 1000 * 1000);
        return p;
    }();
    return path;
}

void BM_render_markdown(benchmark::State& state) {
    const std::string& path = document_path();
    auto size = std::filesystem::file_size(path);
    auto links = kiv::util::raw_link("0123456789abcdef0123456789abcdef");
    for (auto _ : state) {
        auto html = kiv::markdown::render_markdown(path, links);
        if (!html) state.SkipWithError(html.error().c_str());
        benchmark::DoNotOptimize(html);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_render_markdown)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_cmark_gfm_command(benchmark::State& state) {
    const std::string& path = document_path();
    auto size = std::filesystem::file_size(path);
    const char* argv[] = {"cmark-gfm", "--unsafe", "-e", "table",     "-e",         "strikethrough",
                          "-e",        "tasklist", "-e", "footnotes", path.c_str(), nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int rc =
            posix_spawnp(&pid, "cmark-gfm", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            state.SkipWithError("cmark-gfm is not installed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_cmark_gfm_command)->Unit(benchmark::kMillisecond)->UseRealTime();

// The paragraph of BM_lone_dollars: after "# T" and a blank line, 16,000 lines of thirty "$a ",
// with a line "end `x` end" (or "end x end") after line 8,000 and after the last.
std::string lone_dollars(bool code) {
    std::string line;
    for (int i = 0; i < 30; ++i) line += "$a ";
    line += "\n";
    const std::string end = code ? "end `x` end\n" : "end x end\n";
    std::string out = "# T\n\n";
    for (int i = 1; i <= 16000; ++i) {
        out += line;
        if (i % 8000 == 0) out += end;
    }
    return out;
}

void BM_lone_dollars(benchmark::State& state) {
    const std::string text = lone_dollars(state.range(0) != 0);
    for (auto _ : state) {
        auto html = kiv::markdown::render_markdown_text(text, "/tmp/dollars.md", {});
        benchmark::DoNotOptimize(html);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_lone_dollars)->ArgName("code")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
