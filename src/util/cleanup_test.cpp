#include "util/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "util/spawn.h"
#include "util/sync.h"
#include "util/test_temp_dir.h"

namespace kiv::util {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gone, or a zombie that nobody reaps in this container.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Waits for `done` (looking every 20 ms) at most 60 s.
template <class F>
bool eventually(F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The program ends (exit_now) while a helper group runs and a private folder is in use: both go
// with it. Run in a child process, since the end is once per process.
TEST(Leftovers, EndingTheProgramEndsHelperGroupsAndRemovesFolders) {
    TempDir tmp;
    const std::string folder = tmp.path() + "/kiv-convert-test";
    const std::string pids = tmp.path() + "/pids";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fs::create_directories(folder + "/inner");
        keep_folder(folder);
        auto helper = spawn({.argv = {"/bin/sh", "-c",
                                      "sleep 600 & echo $$ $! > " + pids + ".new; mv " + pids +
                                          ".new " + pids + "; wait"},
                             .own_group = true});
        if (!helper) _exit(2);
        // The helper's shell writes its ids at once; a helper that never does fails the test
        // after a minute instead of hanging it.
        if (!eventually([&] { return ::access(pids.c_str(), F_OK) == 0; })) _exit(3);
        exit_now(0);  // the helper is neither waited for nor killed by us
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(folder));
    std::istringstream in(slurp(pids));
    pid_t shell = 0, sleeper = 0;
    in >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(eventually([&] { return ended(shell) && ended(sleeper); }))
        << "the helper group outlived the program";
}

// A folder or group registered once the program is ending is dealt with at once.
TEST(Leftovers, AfterTheEndNewLeftoversGoAtOnce) {
    TempDir tmp;
    const std::string folder = tmp.path() + "/late";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        end_leftovers();
        fs::create_directories(folder);
        keep_folder(folder);
        _exit(fs::exists(folder) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kiv::util
