/*
 * Tests the client's argument sorting, viewer lookup, detached environment and viewer start, each
 * on real files in a temporary folder. The start test uses a shell script as the viewer, which
 * writes its report into a FIFO: opening the FIFO for reading waits for the script to open it, and
 * reading to the end returns once the script's redirection closes it.
 */
#include "cli/client.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/encode.h"
#include "util/test_temp_dir.h"

namespace kiv::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The default mode 0755 makes a written script executable; a failing ASSERT here ends only this
// helper, not the calling test.
void write_file(const std::string& path, std::string_view text, mode_t mode = 0755) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Cases that expect pass or help check only those two flags. For {"a", "--help", "b"} the listed
// paths {"a"} are therefore never compared.
TEST(ClassifyArgs, Table) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> paths;
        bool new_window, stream, pass;
        bool help = false;
    } cases[] = {
        {{"a", "b", "c"}, {"a", "b", "c"}, false, false, false},
        {{"--new", "a", "-", "b"}, {"a", "b"}, true, true, false},
        {{"a", "--help", "b"}, {"a"}, false, false, false, true},
        {{"-h"}, {}, false, false, false, true},
        {{"a", "--port", "1"}, {"a"}, false, false, true},
        {{"-x"}, {}, false, false, true},
        {{"--"}, {}, false, false, true},
        {{"", "\xff-x", "--\xff"},
         {"", "\xff-x", "--\xff"},
         false,
         false,
         false},  // not UTF-8: paths
        {{"--NEW"}, {}, false, false, true},
        {{}, {}, false, false, false},
    };
    for (const auto& c : cases) {
        ClientArgs a = classify_args(c.args);
        EXPECT_EQ(a.pass_to_viewer, c.pass);
        EXPECT_EQ(a.help, c.help);
        // With pass_to_viewer or help set, the other fields carry no promised values.
        if (c.pass || c.help) continue;
        EXPECT_EQ(a.paths, c.paths);
        EXPECT_EQ(a.new_window, c.new_window);
        EXPECT_EQ(a.stream, c.stream);
    }
}

// An empty client file is enough, since locate_viewer looks only at names and links and never runs
// anything.
TEST(LocateViewer, NextToTheClient) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    std::string self = dir + "/kiv-cli";
    write_file(self, "");
    EXPECT_EQ(locate_viewer(self).error(), "no KIV app binary next to " + self);

    // A kiv that leads back to the client itself is no viewer.
    ASSERT_EQ(::symlink("kiv-cli", (dir + "/kiv").c_str()), 0);
    EXPECT_EQ(locate_viewer(self).error(), "no KIV app binary next to " + self);
    fs::remove(dir + "/kiv");

    std::string real = dir + "/real-kiv";
    write_file(real, "");
    ASSERT_EQ(::symlink("real-kiv", (dir + "/kiv").c_str()), 0);
    // The result is the link's target, not dir/kiv, so the link is resolved before it is returned.
    EXPECT_EQ(locate_viewer(self).value(), real);

    // A bare name without a slash has no folder to search.
    EXPECT_EQ(locate_viewer("kiv-cli").error(), "kiv-cli has no folder");
}

// The old entry is dropped and the new one appended at the end, so order elsewhere is kept;
// KIV_DETACHED_X stays because only the exact name counts.
TEST(DetachedEnv, ReplacesAnyEarlierValue) {
    std::vector<std::string> env{"A=1", "KIV_DETACHED=0", "KIV_DETACHED_X=2"};
    set_detached_env(env);
    EXPECT_EQ(env, (std::vector<std::string>{"A=1", "KIV_DETACHED_X=2", "KIV_DETACHED=1"}));
}

// A fake viewer records its arguments, KIV_DETACHED, ignored signals, session and standard
// streams into a FIFO, which the test reads to the end (no polling, no sleeping).
TEST(StartViewer, DetachedWithDefaultSignalsAndNullStreams) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    std::string fifo = dir + "/out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string viewer = dir + "/kiv";
    write_file(
        viewer,
        "#!/bin/sh\n"
        "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | tr '\\n' ' ')\n"
        "{ printf '%s|' \"$@\"; echo; echo \"$KIV_DETACHED\"; grep SigIgn /proc/$$/status;\n"
        "  echo \"$s\"; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo own-session; } > " +
            fifo + "\n");
    // The client's own ignored SIGPIPE must not reach the viewer.
    struct sigaction ign {
    }, old{};
    // The client's ignored SIGPIPE is active during the start, so a viewer that came out with
    // SIGPIPE ignored would show it in SigIgn.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    auto r = start_viewer(viewer, {"--new", "/a b"});
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error();

    std::ifstream in(fifo);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string out = ss.str();
    auto ign_at = out.find("SigIgn:\t");
    ASSERT_NE(ign_at, std::string::npos) << out;
    // The 8 characters of "SigIgn:\t" are skipped, and the 16 hex digits of the mask follow.
    std::string ign_hex = out.substr(ign_at + 8, 16);
    // Signals 1-31 at their default; glibc keeps its own internal real-time signals out of reach.
    EXPECT_EQ(std::stoull(ign_hex, nullptr, 16) & 0x7fffffffull, 0u) << ign_hex;
    // The mask is blanked so the rest of the report can be compared exactly.
    out.replace(ign_at + 8, 16, "");
    // "/a b" arrives as one argument, which shows no shell split it.
    EXPECT_EQ(out, "--new|/a b|\n1\nSigIgn:\t\n/dev/null /dev/null /dev/null \nown-session\n");

    // A viewer that cannot be executed is reported by start_viewer itself, with the OS error of
    // the failed start.
    EXPECT_EQ(start_viewer(dir + "/missing", {}).error(),
              "start " + dir + "/missing: " + util::os_error_text(ENOENT));
}

}  // namespace
}  // namespace kiv::cli
