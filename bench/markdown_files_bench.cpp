// Real Markdown files held against one whole cmark-gfm parse. Each file, at its own size and
// repeated to 400 KB, 3 MB and 20 MiB, and all of them joined, must render byte for byte as one
// parse writes it. Then all of them joined and repeated to 16 MiB are rendered in a child
// process of their own, by kiv and by one whole parse: the growth of the resident peak and the
// time of each, and their ratios.
//   bench_markdown_files FILE...
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/markdown/markdown.h"
#include "formats/markdown/reference_parse.h"
#include "util/link.h"

namespace {

long status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size()) * 1024;
    return -1;
}

std::string read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string repeated(const std::string& text, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + text.size());
    while (out.size() < bytes) out += text + "\n\n";
    return out;
}

std::string render(const std::string& text) {
    return kiv::markdown::render_markdown_text(text, "/tmp/files.md", kiv::util::LinkMaker{});
}

// Resident growth in bytes and seconds of one render in a child process, through a pipe.
std::pair<double, double> measure(const std::string& text, bool whole) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, -1};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // What the checks before freed stays resident until handed back, and would be reused.
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_bytes("VmRSS");
        const auto t0 = std::chrono::steady_clock::now();
        const std::string html = whole ? kiv::markdown::reference_parse(text) : render(text);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double result[2] = {double(status_bytes("VmHWM") - before), secs};
        (void)!write(fds[1], result, sizeof result);
        _exit(html.empty() ? 1 : 0);
    }
    close(fds[1]);
    double result[2] = {-1, -1};
    (void)!::read(fds[0], result, sizeof result);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {result[0], result[1]};
}

}  // namespace

int main(int argc, char** argv) {
    std::string joined;
    int differing = 0;
    int checked = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string text = read(argv[i]);
        joined += text + "\n\n";
        for (std::size_t size :
             {std::size_t(0), std::size_t(400000), std::size_t(3000000), std::size_t(20) << 20}) {
            const std::string doc = size == 0 ? text : repeated(text, size);
            ++checked;
            if (render(doc) != kiv::markdown::reference_parse(doc)) {
                ++differing;
                std::printf("differs: %s at %zu bytes (%zu pieces)\n", argv[i], doc.size(),
                            kiv::markdown::render_pieces(doc).size());
            }
        }
    }
    ++checked;
    if (render(joined) != kiv::markdown::reference_parse(joined)) {
        ++differing;
        std::printf("differs: all files joined (%zu bytes)\n", joined.size());
    }
    std::printf("%d of %d renders as one whole parse writes them\n", checked - differing, checked);

    const std::string big = repeated(joined, std::size_t(16) << 20);
    const auto [kiv_bytes, kiv_secs] = measure(big, false);
    const auto [whole_bytes, whole_secs] = measure(big, true);
    std::printf(
        "16 MiB of the files: kiv +%.1f MiB %.2f s, one whole parse +%.1f MiB %.2f s: "
        "memory %.2fx, time %.2fx\n",
        kiv_bytes / (1 << 20), kiv_secs, whole_bytes / (1 << 20), whole_secs,
        kiv_bytes / whole_bytes, kiv_secs / whole_secs);
    return differing == 0 ? 0 : 1;
}
