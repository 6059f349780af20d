// Converter queues: whole-document conversions never run on a request thread. A request packs the
// work into a job, sends it on one of four queues and blocks on the job's ResultSlot until the
// queue's one converter thread has run it, or until the queue's wait limit passes. Jobs of one
// queue run one at a time in order; the queues (small, doc, data, refine) run in parallel, so a
// large input never waits in front of small ones, and nothing waits behind the external
// converter, which takes seconds per file and has the refine queue to itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/channel.h"
#include "util/panic.h"
#include "util/result.h"
#include "util/sync.h"

namespace kiv::convert {

inline constexpr std::string_view k_queue_poisoned_text = "converter queue poisoned";
inline constexpr std::string_view k_thread_gone_text = "converter thread is gone";
inline constexpr std::string_view k_converter_panicked_text = "converter panicked on this file";
// Inputs up to this size (inclusive) go to the small queue.
inline constexpr std::uint64_t k_small_input_limit = 4 * 1024 * 1024;
// After a job of at least this weight the allocator is asked to hand memory back.
inline constexpr std::uint64_t k_relief_weight = 16 * 1024 * 1024;
// The weight of an input whose size cannot be measured.
inline constexpr std::uint64_t k_unknown_weight = UINT64_MAX;
// How long a request waits for its job before it gives up. Nothing on these queues should take
// this long; it bounds what a reader stuck in the system (a device, a hung file system) can hold.
inline constexpr std::chrono::seconds k_wait_limit{300};
// "convert: no answer from the converter after {} s".
std::string no_answer_text(std::chrono::milliseconds limit);

// One message on a queue: the work (owning its inputs and its slot reference) and the input size.
struct ConverterJob {
    std::move_only_function<void()> job;
    std::uint64_t weight = 0;
};

// Unbounded FIFO channel of jobs with one receiver, the converter thread. A send fails once the
// receiver is gone (close_receiver), leaving the job with the caller, who drops it outside any
// lock; jobs still queued then are freed unrun (a job made by run_on_queue answers its slot with
// k_thread_gone_text when it is freed unrun). close_sender: no more jobs will come.
using JobChannel = util::Channel<ConverterJob>;

// A queue as the server holds it: a poison-marking lock around the sending end. It is the one
// sending end: dropping it lets the converter thread finish the queued jobs and end.
class ConverterQueue {
  public:
    explicit ConverterQueue(std::shared_ptr<JobChannel> channel) : channel_(std::move(channel)) {}
    ~ConverterQueue() {
        if (channel_) channel_->close_sender();
    }
    ConverterQueue(const ConverterQueue&) = delete;
    ConverterQueue& operator=(const ConverterQueue&) = delete;
    // Errors: k_queue_poisoned_text, k_thread_gone_text. The job is dropped on error.
    Result<void> send(ConverterJob job);
    util::Mutex& lock() { return lock_; }  // exposed so tests can poison it
    // How long run_on_queue waits for a job of this queue (tests shorten it).
    std::chrono::milliseconds wait_limit() const { return wait_limit_.load(); }
    void set_wait_limit(std::chrono::milliseconds limit) { wait_limit_.store(limit); }

  private:
    std::atomic<std::chrono::milliseconds> wait_limit_{k_wait_limit};
    util::Mutex lock_;
    std::shared_ptr<JobChannel> channel_;
};

// Makes a queue whose converter thread is named `name` (2 MiB stack, detached). When the thread
// cannot start it writes "kiv: start {name}: {error}\n" on standard error and returns a queue
// whose sends fail with k_thread_gone_text.
std::shared_ptr<ConverterQueue> start_converter(std::string name);

// The thread body: runs each job once, in order; after a job of weight >= k_relief_weight starts
// an unnamed thread running relieve_memory without waiting for it. Returns when the channel is
// closed and drained.
void converter_worker(std::shared_ptr<JobChannel> channel);

// Asks the allocator to return free memory to the system (malloc_trim).
void relieve_memory();

// The four queues of the server, made in this order with the threads "kiv-convert-small",
// "kiv-convert-doc", "kiv-convert-data" and "kiv-convert-refine" (the external converter's lane:
// one conversion at a time, and nothing else on it).
struct ConverterQueues {
    std::shared_ptr<ConverterQueue> small, doc, data, refine;
    static ConverterQueues start();
    // small when weight <= k_small_input_limit, else `large` (doc or data).
    ConverterQueue& pick(std::uint64_t weight, ConverterQueue& large) {
        return weight <= k_small_input_limit ? *small : large;
    }
};

// Where one job meets the one request waiting for it. Shared by the submitter and the job.
template <class T>
class ResultSlot {
  public:
    // Stores the result (replacing one that may stand there) and wakes the waiter.
    void store(Result<T> value) {
        std::optional<Result<T>> old;
        {
            std::lock_guard<std::mutex> g(m_);
            old = std::exchange(value_, std::move(value));
        }
        ready_.notify_one();
    }
    // Blocks until a result is stored and takes it out, or gives up after `limit` with
    // no_answer_text (the job keeps its reference and stores into the slot later, unread).
    Result<T> wait(std::chrono::milliseconds limit = k_wait_limit) {
        std::unique_lock<std::mutex> g(m_);
        if (!ready_.wait_for(g, limit, [&] { return value_.has_value(); }))
            return fail(no_answer_text(limit));
        Result<T> out = std::move(*value_);
        value_.reset();
        return out;
    }

  private:
    std::mutex m_;
    std::condition_variable ready_;
    std::optional<Result<T>> value_;
};

// True when KIV_PANIC_ON is exactly "converter" (read at every call).
bool panic_hook_armed();

// The failure boundary of every job: the KIV_PANIC_ON test hook ("KIV_PANIC_ON=converter: test
// panic"), then `work`; a failure unwinding out of either becomes k_converter_panicked_text.
template <class T, class F>
Result<T> run_job_body(F& work) {
    auto r = util::catch_panic([&]() -> Result<T> {
        if (panic_hook_armed()) util::panic("KIV_PANIC_ON=converter: test panic");
        return work();
    });
    if (!r) return fail(std::string(k_converter_panicked_text));
    return std::move(*r);
}

// The submitter's side: makes a slot, sends a job that runs `work` inside the boundary and stores
// its result, and waits for it at most the queue's wait_limit(). `work` must own its inputs. A job
// that is freed without running (its thread gone) stores k_thread_gone_text, so no waiter is left
// behind. Errors: the queue's texts, k_converter_panicked_text, no_answer_text, or the work's own
// text.
template <class T, class F>
Result<T> run_on_queue(ConverterQueue& queue, std::uint64_t weight, F work) {
    struct Answer {
        std::shared_ptr<ResultSlot<T>> slot;
        Answer(std::shared_ptr<ResultSlot<T>> s) : slot(std::move(s)) {}
        Answer(Answer&&) noexcept = default;
        Answer& operator=(Answer&&) = delete;
        ~Answer() {
            if (slot) slot->store(fail(std::string(k_thread_gone_text)));
        }
        void operator()(Result<T> r) { std::exchange(slot, nullptr)->store(std::move(r)); }
    };
    auto slot = std::make_shared<ResultSlot<T>>();
    ConverterJob job{[answer = Answer(slot), work = std::move(work)]() mutable {
                         answer(run_job_body<T>(work));
                     },
                     weight};
    if (auto sent = queue.send(std::move(job)); !sent) return fail(sent.error());
    return slot->wait(queue.wait_limit());
}

}  // namespace kiv::convert
