#include "util/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/encode.h"
#include "util/path.h"
#include "util/test_temp_dir.h"

namespace kiv::util {
namespace {

using namespace std::chrono_literals;

SpawnSpec shell(const std::string& script) {
    SpawnSpec s;
    s.argv = {"/bin/sh", "-c", script};
    s.capture_out = true;
    s.capture_err = true;
    return s;
}

struct Ran {
    std::string status, out, err;
};

// Runs `spec` to its end.
Ran run(const SpawnSpec& spec) {
    auto child = spawn(spec);
    if (!child) return {"error: " + child.error(), "", ""};
    auto status = child->wait();
    if (!status) return {"wait: " + status.error(), "", ""};
    return {wait_status_text(*status), child->out(), child->err()};
}

TEST(Spawn, StatusesStreamsAndEnvironment) {
    ::setenv("KIV_SPAWN_TEST", "inherited", 1);
    SpawnSpec quiet = shell("echo dropped; echo dropped >&2");
    quiet.capture_out = quiet.capture_err = false;
    SpawnSpec small = shell("head -c 100000 /dev/zero; echo done >&2");
    small.keep = 1000;  // the rest is read and dropped: the child never blocks on the pipe
    SpawnSpec env = shell("env | grep '^KIV_SPAWN_TEST'");
    env.env = {{"KIV_SPAWN_TEST", "set here"}, {"KIV_SPAWN_OTHER", "x"}};
    // More than a pipe holds both ways: fed and drained side by side, kept whole.
    std::string big(300000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
    SpawnSpec echo_back = shell("cat; echo end >&2");
    echo_back.input = big;
    echo_back.keep_all_out = true;
    SpawnSpec fed = shell("cat; echo end");
    fed.input = "line\n";
    SpawnSpec path_true{.argv = {"true"}, .search_path = true};
    SpawnSpec path_false{.argv = {"false"}, .search_path = true};
    struct Case {
        const char* name;
        SpawnSpec spec;
        Ran want;
    } cases[] = {
        {"true from PATH", path_true, {"exit status: 0", "", ""}},
        {"false from PATH", path_false, {"exit status: 1", "", ""}},
        {"both streams and a status",
         shell("printf out; printf 'err\\n' >&2; exit 3"),
         {"exit status: 3", "out", "err\n"}},
        {"killed", shell("kill -9 $$"), {"signal: 9", "", ""}},
        // The viewer ignores SIGPIPE; its children start with the default action.
        {"SIGPIPE at its default", shell("kill -PIPE $$"), {"signal: 13", "", ""}},
        {"standard input is empty", shell("cat; echo end"), {"exit status: 0", "end\n", ""}},
        {"standard input fed, then closed", fed, {"exit status: 0", "line\nend\n", ""}},
        {"input and output over a pipe's size", echo_back, {"exit status: 0", big, "end\n"}},
        {"streams not captured", quiet, {"exit status: 0", "", ""}},
        {"output over the kept bytes",
         small,
         {"exit status: 0", std::string(1000, '\0'), "done\n"}},
        {"environment entries replaced", env, {"exit status: 0", "KIV_SPAWN_TEST=set here\n", ""}},
    };
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    for (const Case& c : cases) {
        Ran r = run(c.spec);
        EXPECT_EQ(r.status, c.want.status) << c.name;
        EXPECT_EQ(r.out, c.want.out) << c.name;
        EXPECT_EQ(r.err, c.want.err) << c.name;
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    ::unsetenv("KIV_SPAWN_TEST");
}

TEST(Spawn, Errors) {
    std::string nul(k_nul_path_text);
    SpawnSpec env_nul = shell("true");
    env_nul.env = {{"A", std::string("x\0y", 3)}};
    struct Case {
        const char* name;
        SpawnSpec spec;
        std::string error;
    } cases[] = {
        {"no program", {}, os_error_text(EINVAL)},
        {"missing program", {.argv = {"/nonexistent/prog"}}, os_error_text(ENOENT)},
        {"PATH is not searched unless asked", {.argv = {"true"}}, os_error_text(ENOENT)},
        {"NUL in an argument", {.argv = {"/bin/echo", std::string("a\0b", 3)}}, nul},
        {"NUL in the environment", env_nul, nul},
    };
    for (const Case& c : cases) {
        auto child = spawn(c.spec);
        EXPECT_EQ(child ? "(started)" : child.error(), c.error) << c.name;
        if (child) (void)child->wait();
    }
}

// A child blocked reading a FIFO runs until the test writes to it: deadlines are met without
// timing guesses.
class Blocked : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0); }
    // Lets every reader of the FIFO go on.
    void release() {
        int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;  // nobody reads it
        [[maybe_unused]] auto n = ::write(fd, "go\n", 3);
        ::close(fd);
    }
    TempDir tmp_;
    std::string fifo_ = tmp_.path("fifo");
};

TEST_F(Blocked, AWatchEndsAtItsDeadlineAndTheChildGoesOnToItsExit) {
    SpawnSpec s = shell("read x < \"$0\"; echo \"got $x\"");
    s.argv.push_back(fifo_);
    auto child = spawn(s);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->watch(Child::Clock::now() + 20ms), Child::Watch::deadline);
    // Held open for reading and writing, the FIFO keeps the line until the child reads it.
    int fd = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    EXPECT_EQ(child->watch(Child::Clock::time_point::max()), Child::Watch::exited);
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(wait_status_text(*status), "exit status: 0");
    EXPECT_EQ(child->out(), "got go\n");
    ::close(fd);
}

// Held input ends only when the Child goes, which is how a child learns that we have gone.
TEST(Spawn, HeldInputEndsWithTheChild) {
    SpawnSpec s = shell("cat; echo end >&2");
    s.input = "request";
    s.hold_input = true;
    auto started = spawn(s);
    ASSERT_TRUE(started) << started.error();
    std::optional<Child> child(std::move(*started));
    auto fed = [&] { return child->out() == "request"; };
    ASSERT_EQ(child->watch(Child::Clock::time_point::max(), fed, 10ms), Child::Watch::stopped);
    EXPECT_EQ(child->watch(Child::Clock::now() + 50ms), Child::Watch::deadline);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
    ASSERT_GE(pidfd, 0);
    child->reap_later();
    child.reset();
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "the child did not see the end of its input";
    ::close(pidfd);
}

// A child's processor time is the work it did: a busy one's grows, a sleeping one's barely does
// however long it sleeps, and a reaped one has none to tell.
TEST(Spawn, CpuTimeIsTheWorkTheChildDid) {
    auto busy = spawn(shell("while :; do :; done"));
    auto idle = spawn(shell("exec sleep 60"));
    ASSERT_TRUE(busy && idle);
    auto worked = [&] { return busy->cpu_time().value_or(0ns) >= 200ms; };
    EXPECT_EQ(busy->watch(Child::Clock::now() + 60s, worked, 10ms), Child::Watch::stopped);
    ASSERT_TRUE(idle->cpu_time());
    EXPECT_LT(*idle->cpu_time(), 100ms);
    for (Child* c : {&*busy, &*idle}) {
        c->kill_group();
        ASSERT_TRUE(c->wait());
        EXPECT_FALSE(c->cpu_time());
    }
}

// The numbers of /proc/<pid>/stat after the command name: state, parent, group, session.
std::vector<long> proc_stat(const std::string& text) {
    std::istringstream in(text.substr(text.rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0, session = 0;
    in >> state >> parent >> group >> session;
    return {parent, group, session};
}

TEST_F(Blocked, KillGroupEndsTheHelpersTheChildStarted) {
    SpawnSpec s = shell("sh -c 'read x < \"$0\"' \"$0\" & echo $!; cat /proc/$$/stat; wait");
    s.argv.push_back(fifo_);
    s.own_group = true;
    auto child = spawn(s);
    ASSERT_TRUE(child) << child.error();
    auto both_lines = [&] {
        return std::count(child->out().begin(), child->out().end(), '\n') >= 2;
    };
    ASSERT_EQ(child->watch(Child::Clock::time_point::max(), both_lines, 10ms),
              Child::Watch::stopped);
    const pid_t helper = std::stoi(child->out());
    const std::vector<long> stat = proc_stat(child->out().substr(child->out().find('\n') + 1));
    EXPECT_EQ(stat[1], child->pid());  // leads its own group
    EXPECT_NE(stat[2], child->pid());  // in our session
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
    child->kill_group();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(wait_status_text(*status), "signal: 9");
    if (pidfd >= 0) {
        // SIGKILL is sent; the helper ends once the kernel has acted on it, which its pidfd tells.
        pollfd p{pidfd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "the helper outlived its group";
        ::close(pidfd);
    }
    release();  // should the helper have survived
}

}  // namespace
}  // namespace kiv::util
