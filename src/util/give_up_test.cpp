#include "util/give_up.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kiv::util {
namespace {

using namespace std::chrono_literals;

// Calls given_up() until it says yes or `bound` passes; whether it did.
bool gives_up_within(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (given_up()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(GiveUp, OnlyUnderAScopeWhoseAskerHasGone) {
    EXPECT_FALSE(given_up());
    std::atomic<bool> waiting = true;
    std::atomic<int> asked = 0;
    GiveUpScope scope([&] {
        ++asked;
        return waiting.load();
    });
    // Asked now and then, not at every call.
    EXPECT_FALSE(gives_up_within(200ms));
    EXPECT_GE(asked.load(), 1);
    EXPECT_LE(asked.load(), 200 / int(k_give_up_interval.count()) + 1);
    waiting = false;
    EXPECT_TRUE(gives_up_within(10s));
    EXPECT_TRUE(scope.gave_up());
    // It stays given up without asking again.
    const int before = asked.load();
    waiting = true;
    std::this_thread::sleep_for(k_give_up_interval * 2);
    EXPECT_TRUE(given_up());
    EXPECT_EQ(asked.load(), before);
}

TEST(GiveUp, ScopesBelongToTheirThreadAndNest) {
    GiveUpScope outer([] { return false; });
    ASSERT_TRUE(gives_up_within(10s));
    // Another thread has no scope.
    bool other = true;
    std::thread([&] { other = given_up(); }).join();
    EXPECT_FALSE(other);
    {
        // An inner scope without a question rules while it lasts.
        GiveUpScope inner({});
        EXPECT_FALSE(gives_up_within(3 * k_give_up_interval));
        EXPECT_FALSE(inner.gave_up());
    }
    EXPECT_TRUE(given_up());
}

}  // namespace
}  // namespace kiv::util
