// Peak memory and time of the Markdown renderer on delimiter-heavy input, next to an ordinary
// document of the same size. Every pattern is repeated to the size asked and rendered in a child
// process of its own, so one peak never hides another; the figure is the growth of the child's
// resident peak during the render (the input itself is already resident), per input byte.
//   bench_markdown_memory [MB]   (default 4; the bound aimed at is 20 bytes per input byte)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "formats/markdown/markdown.h"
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

std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    out.resize(bytes);
    return out;
}

void measure(const char* name, const std::string& unit, std::size_t bytes) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return;
    }
    if (pid == 0) {
        std::string text = unit.empty() ? ordinary(bytes) : repeated(unit, bytes);
        auto links = kiv::util::raw_link("0123456789abcdef0123456789abcdef");
        // Start the peak afresh at what is resident now (Linux: "5" resets the peak).
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_bytes("VmRSS");
        auto t0 = std::chrono::steady_clock::now();
        std::string html = kiv::markdown::render_markdown_text(text, "/tmp/bench.md", links);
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
    const std::vector<std::pair<const char*, std::string>> patterns = {
        {"ordinary", ""}, {"[", "["},   {"*a", "*a"},    {"<a", "<a"},
        {"&", "&"},       {"$a", "$a"}, {"[a](", "[a]("}};
    for (const auto& [name, unit] : patterns) measure(name, unit, bytes);
    return 0;
}
