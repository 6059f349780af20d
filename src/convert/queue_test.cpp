#include "convert/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/thread.h"

namespace kiv::convert {
namespace {

// Sets KIV_PANIC_ON for one test and restores it afterwards.
class PanicOnEnv {
  public:
    explicit PanicOnEnv(const char* value) {
        if (const char* old = std::getenv("KIV_PANIC_ON")) old_ = old;
        setenv("KIV_PANIC_ON", value, 1);
    }
    ~PanicOnEnv() {
        if (old_.empty())
            unsetenv("KIV_PANIC_ON");
        else
            setenv("KIV_PANIC_ON", old_.c_str(), 1);
    }

  private:
    std::string old_;
};

TEST(ConverterQueue, RunsJobsOneAtATimeInOrderOnItsNamedThread) {
    auto queue = start_converter("kiv-convert-test");
    std::mutex m;
    std::vector<int> order;
    std::vector<std::string> threads;
    std::promise<void> last;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(queue->send(ConverterJob{[&, i] {
                                                 std::lock_guard<std::mutex> g(m);
                                                 order.push_back(i);
                                                 threads.emplace_back(util::current_thread_name());
                                                 if (i == 49) last.set_value();
                                             },
                                             1}));
    }
    last.get_future().wait();
    std::lock_guard<std::mutex> g(m);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    for (const auto& t : threads) EXPECT_EQ(t, "kiv-convert-test");
}

// The queue is the one sending end: once it is dropped the thread runs what is queued and ends.
TEST(ConverterQueue, DroppingTheQueueEndsItsThreadAfterQueuedJobs) {
    auto channel = std::make_shared<JobChannel>();
    std::promise<void> ended;
    ASSERT_TRUE(util::spawn_thread("kiv-convert-test", [channel, &ended] {
        converter_worker(channel);
        ended.set_value();
    }));
    auto queue = std::make_unique<ConverterQueue>(channel);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->send(ConverterJob{[&ran] { ++ran; }, 1}));
    queue.reset();
    ended.get_future().wait();
    EXPECT_EQ(ran.load(), 3);
}

// A reader stuck in the system cannot hold its request for ever: the wait ends with a clear text
// after the queue's limit; the stuck job's late result goes nowhere, and the queue works on.
TEST(ConverterQueue, AWaitGivesUpAfterTheLimit) {
    auto queue = start_converter("kiv-convert-test");
    queue->set_wait_limit(std::chrono::milliseconds(50));
    std::promise<void> release;
    auto released = release.get_future().share();
    auto stuck = run_on_queue<int>(*queue, 1, [released]() -> Result<int> {
        released.wait();
        return 1;
    });
    EXPECT_EQ(stuck.error(), "convert: no answer from the converter after 50 ms");
    release.set_value();
    queue->set_wait_limit(std::chrono::seconds(60));
    EXPECT_EQ(run_on_queue<int>(*queue, 1, [] { return Result<int>(7); }).value(), 7);
    EXPECT_EQ(no_answer_text(k_wait_limit), "convert: no answer from the converter after 300 s");
}

TEST(ConverterQueue, PanickingJobAnswersItsTextAndTheThreadGoesOn) {
    auto queue = start_converter("kiv-convert-test");
    auto bad = run_on_queue<int>(*queue, 1, []() -> Result<int> { util::panic("bad file"); });
    EXPECT_EQ(bad.error(), "converter panicked on this file");
    auto thrown = run_on_queue<int>(*queue, 1, []() -> Result<int> { throw std::bad_alloc(); });
    EXPECT_EQ(thrown.error(), "converter panicked on this file");
    auto failed = run_on_queue<int>(*queue, 1, []() -> Result<int> { return fail("x: bad"); });
    EXPECT_EQ(failed.error(), "x: bad");
    EXPECT_EQ(run_on_queue<int>(*queue, 1, [] { return Result<int>(7); }).value(), 7);
}

TEST(ConverterQueue, PanicOnConverterFiresOnlyForTheExactValue) {
    auto queue = start_converter("kiv-convert-test");
    auto run = [&] {
        return run_on_queue<std::string>(*queue, 1, [] { return Result<std::string>("ok"); });
    };
    {
        PanicOnEnv env("converter");
        EXPECT_EQ(run().error(), "converter panicked on this file");
        EXPECT_EQ(run().error(), "converter panicked on this file");  // read at every run
    }
    for (const char* other : {"Converter", "converter ", "", "server"}) {
        PanicOnEnv env(other);
        EXPECT_EQ(run().value(), "ok") << other;
    }
    EXPECT_EQ(run().value(), "ok");
}

TEST(ConverterQueue, PoisonedLockAndGoneThreadRefuseJobs) {
    auto queue = start_converter("kiv-convert-test");
    (void)util::catch_panic([&] {
        auto g = queue->lock().lock();
        util::panic("while sending");
    });
    bool ran = false;
    auto r = run_on_queue<int>(*queue, 1, [&ran] {
        ran = true;
        return Result<int>(1);
    });
    EXPECT_EQ(r.error(), "converter queue poisoned");

    auto channel = std::make_shared<JobChannel>();
    channel->close_receiver();  // as when the thread could not be started
    ConverterQueue orphan(channel);
    r = run_on_queue<int>(orphan, 1, [&ran] {
        ran = true;
        return Result<int>(1);
    });
    EXPECT_EQ(r.error(), "converter thread is gone");
    EXPECT_FALSE(ran);
}

TEST(ConverterQueue, JobFreedUnrunAnswersThreadGone) {
    // The receiver goes away while a job waits in the channel: its waiter must still wake.
    auto channel = std::make_shared<JobChannel>();
    ConverterQueue queue(channel);
    auto waiter = std::async(std::launch::async, [&] {
        return run_on_queue<int>(queue, 1, [] { return Result<int>(1); });
    });
    // Take the job as a converter thread would, then drop it unrun.
    auto job = channel->receive();
    ASSERT_TRUE(job);
    channel->close_receiver();
    job.reset();
    EXPECT_EQ(waiter.get().error(), "converter thread is gone");
}

// A job held on a gate holds its own file only: a later job of another file runs meanwhile on
// the pool's other thread, and the held file's next job waits for it, then runs in order.
TEST(JobPool, RunsJobsOfOtherFilesSideBySideAndOneFilesJobsInOrder) {
    auto pool = JobPool::start("kiv-convert-test", 2);
    std::mutex m;
    std::vector<std::string> order;
    std::vector<std::string> threads;
    auto record = [&](const char* what) {
        std::lock_guard<std::mutex> g(m);
        order.emplace_back(what);
        threads.emplace_back(util::current_thread_name());
    };
    std::promise<void> release, other_done, next_done;
    auto released = release.get_future().share();
    ASSERT_TRUE(pool->send(ConverterJob{[&, released] {
                                            released.wait();
                                            record("held");
                                        },
                                        1, "/a.log"}));
    ASSERT_TRUE(pool->send(ConverterJob{[&] {
                                            record("held's next");
                                            next_done.set_value();
                                        },
                                        1, "/a.log"}));
    ASSERT_TRUE(pool->send(ConverterJob{[&] {
                                            record("other");
                                            other_done.set_value();
                                        },
                                        1, "/b.log"}));
    other_done.get_future().wait();
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(order, std::vector<std::string>{"other"});
    }
    release.set_value();
    next_done.get_future().wait();
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(order, (std::vector<std::string>{"other", "held", "held's next"}));
    for (const auto& t : threads) EXPECT_EQ(t, "kiv-convert-test");
}

// The threads of this process named `name`.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        n += comm == name;
    }
    return n;
}

// Waits up to a minute (a loaded machine) for `done`.
template <class F>
bool within_a_minute(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Jobs that have run long no longer hold the pool: a job sent meanwhile gets a spare thread, up
// to the pool's most; beyond that it waits for one to end. The spares end once idle.
TEST(JobPool, SlowJobsLeaveRoomForSparesUpToTheMost) {
    const std::string name = "kiv-spare-test";
    auto pool = JobPool::start(name, 2, {std::chrono::milliseconds(50), 4});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0}, quick{0};
    auto held = [&] {
        return [&, released] {
            ++holding;
            released.wait();
        };
    };
    // Two slow jobs fill the pool's size; a quick one sent beside them runs on a spare.
    ASSERT_TRUE(pool->send(ConverterJob{held(), 1, "/slow1"}));
    ASSERT_TRUE(pool->send(ConverterJob{held(), 1, "/slow2"}));
    ASSERT_TRUE(within_a_minute([&] { return holding == 2; }));
    ASSERT_TRUE(pool->send(ConverterJob{[&] { ++quick; }, 1, "/quick"}));
    EXPECT_TRUE(within_a_minute([&] { return quick == 1; })) << "the quick job waited";
    // Two more slow ones take spares up to the most of four threads, which then all hold slow
    // jobs: the next quick one waits for one to end.
    ASSERT_TRUE(pool->send(ConverterJob{held(), 1, "/slow3"}));
    ASSERT_TRUE(pool->send(ConverterJob{held(), 1, "/slow4"}));
    ASSERT_TRUE(within_a_minute([&] { return holding == 4; }));
    ASSERT_TRUE(pool->send(ConverterJob{[&] { ++quick; }, 1, "/quick"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(quick, 1);
    EXPECT_EQ(threads_named(name), 4);
    release.set_value();
    EXPECT_TRUE(within_a_minute([&] { return quick == 2; }));
    EXPECT_TRUE(within_a_minute([&] { return threads_named(name) == 2; }))
        << threads_named(name) << " threads";
}

TEST(ResultSlot, StoreWakesTheWaiterAndTakingEmptiesIt) {
    auto slot = std::make_shared<ResultSlot<std::string>>();
    slot->store(std::string("first"));
    slot->store(std::string("second"));  // a second store replaces the first
    EXPECT_EQ(slot->wait().value(), "second");

    auto later = std::async(std::launch::async, [slot] { return slot->wait(); });
    ASSERT_TRUE(util::spawn_thread("kiv-slot-test", [slot] { slot->store(fail("e: x")); }));
    EXPECT_EQ(later.get().error(), "e: x");
}

}  // namespace
}  // namespace kiv::convert
