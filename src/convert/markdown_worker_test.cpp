#include "convert/markdown_worker.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "convert/queue.h"
#include "formats/markdown/markdown.h"
#include "util/link.h"
#include "util/panic.h"
#include "util/sync.h"
#include "util/test_temp_dir.h"

namespace kiv::convert {
namespace {

// This test program is also the worker it starts, as the viewer is: started with the worker's
// argument it serves that one request before any test runs.
[[maybe_unused]] const bool k_worker_mode = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    std::size_t first = cmdline.find('\0');
    if (first != std::string::npos &&
        cmdline.substr(first + 1) == std::string(k_markdown_worker_arg) + '\0')
        util::exit_now(markdown_worker_main());
    return false;
}();

// The viewer ignores SIGPIPE at entry; so does this program that stands in for it, or a request
// written to a worker that has already exited would end the tests.
[[maybe_unused]] const bool k_sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

constexpr const char* k_self = "/proc/self/exe";

// The processes this one has started and not yet reaped.
std::vector<std::string> children() {
    std::vector<std::string> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
        std::string pid;
        while (in >> pid) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// A paragraph of emphasis and links that takes cmark-gfm minutes at this size.
std::string slow_paragraph(std::size_t bytes) {
    const std::string unit = "text *em [link](u) more* and _under [ref][x] text_ ";
    std::string out;
    while (out.size() < bytes) out += unit;
    return out + "\n";
}

class MarkdownWorker : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& body) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
        return p;
    }
    util::TempDir tmp_;
    std::string dir_ = tmp_.path();
};

std::string text_of(const Result<std::string>& r) {
    return r ? "html: " + *r : "error: " + r.error();
}

TEST_F(MarkdownWorker, AnswersAsTheRendererDoes) {
    std::string doc =
        "# Title\n\n![pic](img/a b.png) <img src=\"p.png\"> $x^2$ ~~s~~ [ref][r]\n\n"
        "| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n[r]: https://example.com\n\n";
    while (doc.size() < 200'000) doc += "A paragraph with *emphasis*, `code` and a note.[^n]\n\n";
    doc += "[^n]: The note.\n";
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"a real-shaped document in pieces", write("doc.md", doc)},
        {"an empty file", write("empty.md", "")},
        {"invalid UTF-8", write("bad.md", "# \xff\xfe\n")},
        // The path reaches the worker as bytes: a newline, a leading dash, Latin-1.
        {"an awkward name", write("-x\n\xe9t\xe9.md", "# Caf\xc3\xa9\n\n![i](i.png)\n")},
        {"a missing file", dir_ + "/missing.md"},
        {"a folder", dir_},
    };
    const std::string token = "0123abcd";
    for (const Case& c : cases) {
        std::string want = text_of(markdown::render_markdown(c.path, util::raw_link(token)));
        EXPECT_EQ(text_of(render_in_worker(k_self, c.path, token, 1000, {})), want) << c.name;
        // Without a worker to start, the document is rendered here.
        EXPECT_EQ(text_of(render_in_worker("/nonexistent/kiv-markdown", c.path, token, 0, {})),
                  want)
            << c.name;
    }
    EXPECT_TRUE(children().empty());
}

// A render that no one waits for ends with its worker, whether its asker has gone or its limit
// has passed; left alone, each would run for minutes.
TEST_F(MarkdownWorker, ARenderNoOneWaitsForEnds) {
    const std::string slow = write("slow.md", slow_paragraph(3 << 20));
    std::atomic<bool> seen_running{false};
    RenderWatch asker_gone{[&] {
        if (!children().empty()) seen_running = true;
        return !seen_running;
    }};
    EXPECT_EQ(text_of(render_in_worker(k_self, slow, "t", 3 << 20, asker_gone)),
              "error: " + std::string(k_dropped_text));
    EXPECT_TRUE(seen_running);
    EXPECT_TRUE(children().empty());

    RenderWatch limit_passed{
        {}, std::chrono::milliseconds(300), markdown_slow_text(std::chrono::milliseconds(300))};
    EXPECT_EQ(text_of(render_in_worker(k_self, slow, "t", 3 << 20, limit_passed)),
              "error: markdown: too slow to render: no answer from the Markdown library after 300 "
              "ms of processor time");
    EXPECT_TRUE(children().empty());
}

// Processor seconds used by the children this process has reaped.
double reaped_children_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void signal_children(int sig) {
    for (const std::string& pid : children()) ::kill(std::stoi(pid), sig);
}

// A render is given up for the work its worker has done, never for the time a busy machine took
// to give it that work: starved of processor time it gets its answer, however long that takes;
// given its limit of processor time it is given up; and given none at all for its stall limit
// (stopped, or stuck in the system) it is given up as stuck.
TEST_F(MarkdownWorker, ARenderIsGivenUpForItsWorkNotItsTime) {
    using namespace std::chrono_literals;
    // A fraction of a second of processor time, run a tenth of the time: seconds.
    const std::string doc = write("doc.md", slow_paragraph(100 << 10));
    const std::string want = text_of(markdown::render_markdown(doc, util::raw_link("t")));
    std::atomic<bool> rendered{false};
    std::thread starver([&] {
        while (!rendered) {
            signal_children(SIGSTOP);
            std::this_thread::sleep_for(90ms);
            signal_children(SIGCONT);
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    RenderWatch starved{{}, 1s, "slow", 30s, "stuck"};
    EXPECT_EQ(text_of(render_in_worker(k_self, doc, "t", 100 << 10, starved)), want);
    const auto took = std::chrono::steady_clock::now() - start;
    rendered = true;
    starver.join();
    EXPECT_GT(took, 1s) << "the starved render took no longer than its processor limit";

    const std::string slow = write("slow.md", slow_paragraph(3 << 20));
    const double before = reaped_children_cpu();
    RenderWatch burns{{}, 500ms, "slow", 30s, "stuck"};
    EXPECT_EQ(text_of(render_in_worker(k_self, slow, "t", 3 << 20, burns)), "error: slow");
    EXPECT_GE(reaped_children_cpu() - before, 0.5);

    RenderWatch stopped{[] {
                            signal_children(SIGSTOP);
                            return true;
                        },
                        60s, "slow", 500ms, "stuck"};
    EXPECT_EQ(text_of(render_in_worker(k_self, slow, "t", 3 << 20, stopped)), "error: stuck");
    EXPECT_TRUE(children().empty());
}

// A worker that ends without an answer is a failure of the converter, which the job's boundary
// answers as one.
TEST_F(MarkdownWorker, AWorkerWithoutAnAnswerIsAPanic) {
    const std::string p = write("a.md", "# a\n");
    auto r = util::catch_panic([&] { return render_in_worker("/bin/false", p, "t", 4, {}); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "markdown worker: exit status: 1");
}

TEST(MarkdownWorkerRequest, RoundTripsAndRefusesWhatIsNotOne) {
    const std::string path = "/d/-a\n\xe9.md";
    const std::string whole = encode_worker_request(path, "tok", "1.2.3.4.5");
    auto r = decode_worker_request(whole);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, path);
    EXPECT_EQ(r->token, "tok");
    EXPECT_EQ(r->version, "1.2.3.4.5");
    struct Case {
        const char* name;
        std::string bytes;
        bool bad;
    } cases[] = {
        {"nothing yet", "", false},
        {"a part", whole.substr(0, whole.size() - 1), false},
        {"a length over the limit", std::string("\xff\xff\xff\x7f", 4), true},
        {"bytes after the request", whole + "x", true},
    };
    for (const Case& c : cases) {
        bool bad = !c.bad;
        EXPECT_FALSE(decode_worker_request(c.bytes, &bad)) << c.name;
        EXPECT_EQ(bad, c.bad) << c.name;
    }
}

}  // namespace
}  // namespace kiv::convert
