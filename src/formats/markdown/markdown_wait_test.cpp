#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "formats/markdown/markdown.h"
#include "formats/markdown/reference_parse.h"
#include "util/link.h"

namespace kiv::markdown {
namespace {

double cpu_ms(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Converter threads render side by side: a README asked for while a slow document is inside its
// parse is answered at once, with its cells, strikethrough and maths, and not after the slow one.
TEST(MarkdownWait, SmallRenderDoesNotWaitForASlowOne) {
    // One paragraph of emphasis and links, a single piece: cmark-gfm's inline pass over it takes
    // about two seconds (its time grows with the square of the paragraph), the reading and
    // cutting before it a few milliseconds. Both documents use every extension character, with
    // the slow one without strikethrough as well.
    for (const char* tail : {"\n", " ~~s~~ $t$\n"}) {
        SCOPED_TRACE(tail);
        std::string slow;
        while (slow.size() < 170'000) slow += "_a_ *b [c](d) ";
        slow += tail;
        const std::string small =
            "# Readme\n\n| a | b |\n|---|---|\n| ~~x~~ | $y^2$ |\n\nSome *em* and [a link](u).\n";
        const std::string want = reference_parse(small);
        const util::LinkMaker links = util::raw_link("0123456789abcdef0123456789abcdef");

        std::atomic<bool> slow_done{false};
        std::string slow_html;
        std::thread big([&] {
            slow_html = render_markdown_text(slow, "/docs/slow.md", links);
            slow_done = true;
        });
        clockid_t clock;
        ASSERT_EQ(pthread_getcpuclockid(big.native_handle(), &clock), 0);
        // Past reading and cutting once the slow render has had 100 ms of its thread's time.
        while (!slow_done && cpu_ms(clock) < 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool too_quick = slow_done;
        const double before = cpu_ms(clock);
        std::string html;
        for (int i = 0; i < 3; ++i) html = render_markdown_text(small, "/docs/readme.md", links);
        // The slow thread works beside the small renders, a few milliseconds' worth; one that
        // waited for the slow parse saw it work on for the second or more its parse had left.
        const double slow_worked = slow_done ? 1e9 : cpu_ms(clock) - before;
        big.join();
        ASSERT_FALSE(too_quick) << "the slow document rendered in under 100 ms";
        EXPECT_LT(slow_worked, 300) << "the small renders waited for the slow parse";
        EXPECT_EQ(html, want);
        // Neither lost its characters to the other: the slow one's end struck through and set
        // as maths.
        if (tail[1]) {
            EXPECT_NE(slow_html.find("<del>s</del>"), std::string::npos);
            EXPECT_NE(slow_html.find("math-inline"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace kiv::markdown
