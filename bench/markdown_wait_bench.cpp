// How long a small Markdown document waits while a large one renders on another converter
// thread: one thread renders a real-shaped document of the size asked again and again (or a
// given file, once), the other renders a 12 KB README-like document every 300 ms (every 100 ms
// beside a file) and times it; then the same small render alone. No parse takes turns with
// another, so the small render should take about as long beside the large one as alone.
//   bench_markdown_wait [MB | FILE [SECONDS]]   (default 20 MB; beside a file, stop timing
//   after SECONDS and leave without waiting for its render)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/markdown/markdown.h"
#include "util/link.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string document(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 512);
    for (int i = 0; out.size() < bytes; ++i) {
        out += "## Section " + std::to_string(i) + "\n\n";
        out +=
            "Lorem *ipsum* dolor **sit** amet, `consectetur` [elit](https://example.com/) sed "
            "$e^{i\\pi}$ tempor [ref][ref] ut labore[^n" +
            std::to_string(i % 40) +
            "].\n\n- item ~~strike~~\n- [x] task\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
            "```\ncode\n```\n\n[ref]: https://example.org\n\n";
    }
    for (int n = 0; n < 40; ++n) out += "[^n" + std::to_string(n) + "]: A note.\n\n";
    return out;
}

double render_ms(const std::string& text) {
    const auto t0 = clock_type::now();
    kiv::markdown::render_markdown_text(text, "/tmp/wait.md", kiv::util::LinkMaker{});
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::ifstream file(argc > 1 ? argv[1] : "", std::ios::binary);
    const bool once = file.is_open();
    std::string large;
    if (once) {
        std::ostringstream bytes;
        bytes << file.rdbuf();
        large = std::move(bytes).str();
    } else {
        large = document(
            static_cast<std::size_t>((argc > 1 ? std::atof(argv[1]) : 20.0) * 1024 * 1024));
    }
    const double mb = static_cast<double>(large.size()) / (1024 * 1024);
    const std::string small = document(12 * 1024);
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    double large_ms = 0;
    std::thread big([&] {
        do large_ms = render_ms(large);
        while (!once && !stop);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(once ? 100 : 500));
    const double limit_s = argc > 2 ? std::atof(argv[2]) : 1e9;
    const auto start = clock_type::now();
    auto in_time = [&] {
        return std::chrono::duration<double>(clock_type::now() - start).count() < limit_s;
    };
    std::vector<double> ms;
    for (int i = 0; once ? (!done && in_time()) || ms.empty() : i < 20; ++i) {
        ms.push_back(render_ms(small));
        std::this_thread::sleep_for(std::chrono::milliseconds(once ? 100 : 300));
    }
    stop = true;
    if (once && !done) {
        std::printf("large render: still running after %.0f s\n", limit_s);
        big.detach();
    } else {
        big.join();
        if (once) std::printf("large render: %.0f ms\n", large_ms);
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    std::printf("12 KB beside %.0f MB: median %.1f ms, mean %.1f ms, max %.1f ms; alone %.1f ms\n",
                mb, ms[ms.size() / 2], sum / static_cast<double>(ms.size()), ms.back(),
                render_ms(small));
    std::fflush(stdout);
    std::_Exit(0);
}
