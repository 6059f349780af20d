#include "util/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace kiv::util {
namespace {

using namespace std::chrono_literals;

// Waits until `calls` threads are parked inside the channel or `done` is ready, whichever comes
// first; true when they are parked. A call that should wait but returns makes `done` ready, so a
// broken channel fails the test instead of hanging it.
template <class C, class F>
bool parked(const C& channel, const std::future<F>& done, std::size_t calls = 1) {
    for (;;) {
        if (channel.waiters() == calls) return true;
        if (done.wait_for(0s) == std::future_status::ready) return false;
        std::this_thread::yield();
    }
}

TEST(Channel, ValuesComeInOrderThenTheEnd) {
    Channel<int> ch;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch.send(int(i)));
    EXPECT_EQ(ch.receive(), 1);
    ch.close_sender();
    // What was queued before the end is still delivered.
    EXPECT_EQ(ch.receive(), 2);
    auto third = ch.receive_for(1h);
    ASSERT_TRUE(std::holds_alternative<int>(third));
    EXPECT_EQ(std::get<int>(third), 3);
    EXPECT_EQ(ch.receive(), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<Channel<int>::Closed>(ch.receive_for(1h)));
    EXPECT_TRUE(ch.take_all_until(std::chrono::steady_clock::now() + 1h).empty());
}

TEST(Channel, FullChannelHoldsTheSenderBackUntilThereIsSpace) {
    Channel<std::string> ch(2);
    ASSERT_TRUE(ch.send("1"));
    ASSERT_TRUE(ch.send("2"));
    auto third = std::async(std::launch::async, [&] { return ch.send("3"); });
    ASSERT_TRUE(parked(ch, third));
    EXPECT_EQ(ch.receive(), "1");
    EXPECT_TRUE(third.get());
    // take_all makes room for every waiting sender at once.
    auto fourth = std::async(std::launch::async, [&] { return ch.send("4"); });
    ASSERT_TRUE(parked(ch, fourth));
    EXPECT_EQ(ch.take_all(), (std::deque<std::string>{"2", "3"}));
    EXPECT_TRUE(fourth.get());
    EXPECT_EQ(ch.receive(), "4");
}

TEST(Channel, ClosedReceiverFreesQueuedValuesAndRefusesSends) {
    Channel<std::shared_ptr<int>> ch(1);
    auto queued = std::make_shared<int>(1);
    ASSERT_TRUE(ch.send(std::shared_ptr<int>(queued)));
    auto blocked =
        std::async(std::launch::async, [&] { return ch.send(std::make_shared<int>(2)); });
    ASSERT_TRUE(parked(ch, blocked));
    ch.close_receiver();
    EXPECT_FALSE(blocked.get());       // a waiting sender is let go
    EXPECT_EQ(queued.use_count(), 1);  // the queued value is freed
    // A refused value stays with the caller.
    auto kept = std::make_shared<int>(3);
    EXPECT_FALSE(ch.send(std::move(kept)));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, 3);
}

TEST(Channel, ReceiverWaitsForAValueOrTheEnd) {
    Channel<int> ch(4);
    auto first = std::async(std::launch::async, [&] { return ch.receive(); });
    ASSERT_TRUE(parked(ch, first));
    ASSERT_TRUE(ch.send(7));
    EXPECT_EQ(first.get(), 7);

    auto batch = std::async(std::launch::async, [&] {
        return ch.take_all_until(std::chrono::steady_clock::now() + 1h);
    });
    ASSERT_TRUE(parked(ch, batch));
    ASSERT_TRUE(ch.send(8));
    EXPECT_EQ(batch.get(), std::deque<int>{8});

    auto last = std::async(std::launch::async, [&] { return ch.receive(); });
    ASSERT_TRUE(parked(ch, last));
    ch.close_sender();
    EXPECT_EQ(last.get(), std::nullopt);
}

TEST(Channel, DeadlinesThatHavePassedDoNotWait) {
    Channel<int> ch;
    const auto past = std::chrono::steady_clock::now() - 1s;
    EXPECT_TRUE(std::holds_alternative<Channel<int>::TimedOut>(ch.receive_until(past)));
    EXPECT_TRUE(ch.take_all_until(past).empty());
    ASSERT_TRUE(ch.send(1));
    ASSERT_TRUE(ch.send(2));
    EXPECT_EQ(std::get<int>(ch.receive_until(past)), 1);  // a queued value is taken at once
    EXPECT_EQ(ch.take_all_until(past), std::deque<int>{2});
    EXPECT_EQ(ch.waiters(), 0u);
}

}  // namespace
}  // namespace kiv::util
