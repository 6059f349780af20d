/*
 * Tests for the process runtime helpers: panic and exception capture through catch_panic with its
 * hook, threads started by spawn_thread, thread names, the poison mark on Mutex, SetOnce and
 * exit_now. The hook is process-wide, so the fixture installs a recording hook and puts back the
 * previous one after each test.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/panic.h"
#include "util/sync.h"
#include "util/thread.h"

namespace kiv::util {
namespace {

// The hook is a plain function pointer, so it records into globals.
std::mutex g_seen_lock;
// Messages and locations seen by the hook, in call order; the fixture clears it before each test.
std::vector<std::pair<std::string, std::string>> g_seen;
void recording_hook(std::string_view message, std::string_view location) {
    std::lock_guard<std::mutex> g(g_seen_lock);
    g_seen.emplace_back(std::string(message), std::string(location));
}
// Records first, then panics inside the hook, to show that the nested panic is swallowed and not
// recorded a second time.
void reentrant_hook(std::string_view message, std::string_view location) {
    recording_hook(message, location);
    panic("inside the hook");  // must neither recurse nor escape
}

// Saves the hook found at set-up and restores it at tear-down, so other tests keep whatever hook
// was installed before.
class PanicHookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen.clear();
        previous_ = set_panic_hook(&recording_hook);
    }
    void TearDown() override { set_panic_hook(previous_); }
    PanicHook previous_ = nullptr;
};

TEST_F(PanicHookTest, BoundaryCatchesAllThreeKindsAndRunsTheHook) {
    // Captures the line of the panic call below; panic() reports "file:line" for the place where
    // it was called.
    int line = __LINE__ + 1;
    auto a = catch_panic([]() -> int { panic("boom"); });
    auto b = catch_panic([]() -> int { throw std::runtime_error("bad thing"); });
    auto c = catch_panic([] { throw 42; });
    auto d = catch_panic([] { return std::string("fine"); });
    EXPECT_EQ(a.error(), "boom");
    EXPECT_EQ(b.error(), "bad thing");
    // A thrown value that is not an exception object gives an empty message; only panic() supplies
    // a location, and plain throws report "unknown".
    EXPECT_EQ(c.error(), "");
    EXPECT_EQ(d.value(), "fine");
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].first, "boom");
    EXPECT_EQ(g_seen[0].second, "src/util/runtime_test.cpp:" + std::to_string(line));
    EXPECT_EQ(g_seen[1], (std::pair<std::string, std::string>("bad thing", "unknown")));
    EXPECT_EQ(g_seen[2], (std::pair<std::string, std::string>("", "unknown")));
}

TEST_F(PanicHookTest, PanicInsideTheHookIsIgnored) {
    set_panic_hook(&reentrant_hook);
    auto r = catch_panic([] { panic("outer"); });
    EXPECT_EQ(r.error(), "outer");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].first, "outer");
    // set_panic_hook returns the hook it replaced.
    EXPECT_EQ(set_panic_hook(&recording_hook), &reentrant_hook);
}

TEST_F(PanicHookTest, ThreadBodiesAreBoundariesAndKeepTheirFullName) {
    std::promise<std::pair<std::string, std::string>> names;
    ASSERT_TRUE(spawn_thread("kiv-convert-small", [&] {
        char os[32] = {};
        pthread_getname_np(pthread_self(), os, sizeof os);
        names.set_value({std::string(current_thread_name()), os});
    }));
    auto [full, os] = names.get_future().get();
    EXPECT_EQ(full, "kiv-convert-small");
    // The OS thread name is cut to 15 bytes (16 with the terminating NUL), while
    // current_thread_name keeps the whole name.
    EXPECT_EQ(os, "kiv-convert-sma");

    std::promise<void> done;
    struct SignalOnExit {
        std::promise<void>* p;
        ~SignalOnExit() { p->set_value(); }
    };
    // The body's captures die after the hook ran, so the promise tells us the hook is done.
    ASSERT_TRUE(spawn_thread(
        "kiv-test", [guard = std::make_shared<SignalOnExit>(&done)] { panic("in a thread"); }));
    // The guard is destroyed with the lambda's captures, after the hook ran, so once this wait
    // returns g_seen holds the thread's record.
    done.get_future().wait();
    std::lock_guard<std::mutex> g(g_seen_lock);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].first, "in a thread");
}

TEST(ThreadName, MainAndUnnamedThreads) {
    EXPECT_EQ(current_thread_name(), "main");
    std::string other;
    // A thread started directly, not through spawn_thread, has no name and reports "?".
    std::thread([&] { other = std::string(current_thread_name()); }).join();
    EXPECT_EQ(other, "?");
}

// A guard poisons its Mutex only when an exception begins while the guard is held; later locks
// still work and report the mark.
TEST(Mutex, GuardUnwindingPoisonsOnlyThen) {
    Mutex m;
    { auto g = m.lock(); }
    EXPECT_FALSE(m.is_poisoned());
    auto r = catch_panic([&] {
        auto g = m.lock();
        throw std::runtime_error("while locked");
    });
    EXPECT_FALSE(r);
    EXPECT_TRUE(m.is_poisoned());
    {
        auto g = m.lock();  // still usable; the mark is only information
        EXPECT_TRUE(g.poisoned());
    }
    m.clear_poison();
    // A guard made and dropped inside a catch handler (an exception in flight since before the
    // guard) does not poison.
    try {
        throw 1;
    } catch (...) {
        auto g = m.lock();
    }
    EXPECT_FALSE(m.is_poisoned());
}

TEST(SetOnce, FirstValueWins) {
    SetOnce<std::string> slot;
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_TRUE(slot.set("first"));
    EXPECT_FALSE(slot.set("second"));
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_EQ(*slot.get(), "first");
}

// Runs in a child process: exit_now must flush stderr, exit with the given code and skip the
// static destructor, so stderr is exactly "flushed".
TEST(ExitNow, FlushesAndSkipsStaticDestructors) {
    EXPECT_EXIT(
        {
            static struct Loud {
                ~Loud() { std::fputs("destructor ran", stderr); }
            } loud;
            (void)loud;
            std::fputs("flushed", stderr);
            exit_now(3);
        },
        ::testing::ExitedWithCode(3), "^flushed$");
}

}  // namespace
}  // namespace kiv::util
