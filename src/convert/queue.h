// Converter queues: whole-document conversions never run on a request thread, and no request
// thread waits for one. A request packs the work into a job with the callback that answers it,
// sends it on one of four queues and goes on serving; the queue's one converter thread runs the
// job and hands its result over (the queue's wait limit answers a job that never ends). Jobs of one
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
#include <vector>

#include "util/channel.h"
#include "util/give_up.h"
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

// One message on a queue: the work (owning its inputs and its slot reference), the input size,
// and, for a JobPool, the file it belongs to (empty: none).
struct ConverterJob {
    std::move_only_function<void()> job;
    std::uint64_t weight = 0;
    std::string key;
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

// Converter threads shared by jobs that each belong to one file (the text routes' index builds
// and searches, which take from milliseconds to minutes): up to `threads` jobs run side by side,
// never two of one key. A job whose file is busy waits, in order, while later jobs of other files
// go ahead, so a small log's first window never waits behind the scan of a large one, and jobs of
// one file never take more than one thread. Thread-safe.
//
// With spares, a job that has run for `slow_after` no longer counts against the pool: while the
// jobs that have not run that long fill fewer than `threads` threads, a job that would wait gets
// a spare thread, up to `most` threads in all. A thread beyond `threads` ends once it finds no
// job to run, so that the pool goes back to its size.
struct Spares {
    std::chrono::milliseconds slow_after{0};  // 0: no spares
    unsigned most = 0;
};
class JobPool {
  public:
    // Starts the threads, detached, each named `name` (2 MiB stack), spares too. One that cannot
    // start writes "kiv: start {name}: {error}\n" on standard error; with none started every send
    // fails with k_thread_gone_text.
    static std::shared_ptr<JobPool> start(std::string name, unsigned threads, Spares spares = {});
    // The threads run what is queued, then end.
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;
    // Errors: k_queue_poisoned_text, k_thread_gone_text (the job is dropped).
    Result<void> send(ConverterJob job);
    util::Mutex& lock() { return lock_; }  // held while sending; exposed so tests can poison it
    std::chrono::milliseconds wait_limit() const { return wait_limit_.load(); }
    void set_wait_limit(std::chrono::milliseconds limit) { wait_limit_.store(limit); }

    struct Shared;

  private:
    explicit JobPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::atomic<std::chrono::milliseconds> wait_limit_{k_wait_limit};
    util::Mutex lock_;
    std::shared_ptr<Shared> shared_;
};

// The small inputs' pool: how many of them are read at once, and when one counts as long. A
// small document's reading takes milliseconds; one that inflates to tens of megabytes (a small
// package whose text is huge, an archive level of hundreds) takes seconds. It holds one thread
// and never the pool: the others answer meanwhile, and past k_small_slow_after it no longer
// counts, so that a document asked for beside several long ones gets a spare thread.
inline constexpr unsigned k_small_threads = 2;
inline constexpr std::chrono::milliseconds k_small_slow_after{500};
inline constexpr unsigned k_small_most_threads = 4;

// How many jobs of different files the text pool runs at once.
inline constexpr unsigned k_text_threads = 4;
// How many small Markdown files are rendered at once in the process.
inline constexpr unsigned k_markdown_threads = 3;
// Markdown files up to this size render in the process, on the Markdown pool. cmark-gfm cannot be
// stopped inside a parse, and a long paragraph of emphasis and links costs it time that grows
// faster than its length: minutes at 2 MB, a second at 64 KiB, but under a tenth of a second at
// this size, so that a README never waits long behind the pool's other renders. Larger files
// render in worker processes (convert/markdown_worker.h), which are killed once no one waits for
// them: those up to k_markdown_mid_limit (seconds at worst) on one pool of workers, larger ones
// (which can take minutes) on another, so that a document of a few dozen KiB never waits for
// the slowest.
inline constexpr std::uint64_t k_markdown_in_process_limit = 16 * 1024;
inline constexpr std::uint64_t k_markdown_mid_limit = 256 * 1024;
// How many Markdown worker processes each of the two pools runs at once; more wait their turn.
inline constexpr unsigned k_markdown_workers = 2;
// A render in a worker that has run this long is slow (real documents up to 4 MiB take well under
// it): it no longer counts against its pool, and a document asked for meanwhile gets a spare
// worker rather than waiting for it, up to k_markdown_most_workers (the larger documents'
// pool: k_markdown_most_large_workers, as each can take hundreds of megabytes).
inline constexpr std::chrono::milliseconds k_markdown_slow_after{1000};
inline constexpr unsigned k_markdown_most_workers = 6;
inline constexpr unsigned k_markdown_most_large_workers = 4;
// A render in a worker is given up once the worker has used this much processor time
// (markdown_slow_text): a shape the library is slow on can take it hours, and no real document a
// minute. It is the work done that counts, not the time taken: on a busy machine a render that
// needs seconds can take minutes. A worker that has had no processor time at all for
// k_markdown_stall_limit is stuck, not slow (markdown_stuck_text). The workers' pools answer
// their jobs' askers k_markdown_pool_wait_limit after asking at the latest: a last resort that
// renders given their minute of processor time on a machine many times oversubscribed still end
// before.
inline constexpr std::chrono::seconds k_markdown_render_limit{60};
inline constexpr std::chrono::seconds k_markdown_stall_limit{300};
inline constexpr std::chrono::seconds k_markdown_pool_wait_limit{1800};
// "markdown: too slow to render: no answer from the Markdown library after {} s of processor
// time".
std::string markdown_slow_text(std::chrono::milliseconds limit);
// "markdown: no answer from the Markdown library: its worker has not run for {} s".
std::string markdown_stuck_text(std::chrono::milliseconds limit);

// The lanes of the server, made in this order: the small inputs' pool of k_small_threads threads
// "kiv-convert-small" (with spares past k_small_slow_after), then the queues with the threads
// "kiv-convert-doc", "kiv-convert-data" and "kiv-convert-refine" (the external converter's lane:
// one conversion at a time, and nothing else on it), then the text pool of k_text_threads
// threads "kiv-convert-text", which takes the text routes' jobs so that they neither wait for
// conversions and workbooks nor hold them up, then the Markdown pool of k_markdown_threads
// threads "kiv-convert-md", which renders Markdown files in the process, then the two pools of
// k_markdown_workers threads, "kiv-convert-mdw" (files up to k_markdown_mid_limit) and
// "kiv-convert-mdl" (larger ones), each thread of which watches one Markdown worker process; the
// two have spares past k_markdown_slow_after and wait k_markdown_pool_wait_limit at most.
struct ConverterQueues {
    std::shared_ptr<JobPool> small;
    std::shared_ptr<ConverterQueue> doc, data, refine;
    std::shared_ptr<JobPool> text, markdown, markdown_workers, markdown_large_workers;
    static ConverterQueues start();
    // Calls `post` with the small pool when weight <= k_small_input_limit, else with `large` (doc
    // or data).
    template <class Post>
    void by_size(std::uint64_t weight, ConverterQueue& large, Post&& post) {
        if (weight <= k_small_input_limit)
            post(*small);
        else
            post(large);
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
    // Blocks until a result is stored and takes it out.
    Result<T> wait() {
        std::unique_lock<std::mutex> g(m_);
        ready_.wait(g, [&] { return value_.has_value(); });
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

// Where a queued job's result goes: `done` is called exactly once, on the converter thread that
// ran the job (or on the submitter's when the job could not be sent, or on the timer thread when
// the wait limit passed first). `wanted`, when set, is asked as the job's turn comes: false drops
// the job unrun (its asker has gone) and `done` gets k_dropped_text, which nobody reads. While the
// job runs its readers ask it too (util::given_up), and stop once it says false: `done` then gets
// k_dropped_text as well.
template <class T>
struct Delivery {
    std::move_only_function<void(Result<T>)> done;
    std::function<bool()> wanted;
};
inline constexpr std::string_view k_dropped_text =
    "convert: the request was dropped before its turn (the client went away)";

// Calls `fire` once `delay` has passed, on one timer thread shared by the process (started on
// first use). When that thread cannot start, `fire` is dropped uncalled.
void call_after(std::chrono::milliseconds delay, std::move_only_function<void()> fire);

// The submitter's side: sends a job that runs `work` inside the boundary and hands its result to
// `to.done`, without waiting. `work` must own its inputs. The result is handed over once, by the
// first of: the job (k_converter_panicked_text when it failed, the work's own text or value), the
// queue refusing it (its texts), the job freed unrun (k_thread_gone_text), `to.wanted` saying no
// (k_dropped_text), or the queue's wait_limit() passing (no_answer_text; the stuck job's later
// result goes nowhere). `queue` is a ConverterQueue or a JobPool; `key` names the job's file for
// a pool.
template <class T, class Queue, class F>
void post_on_queue(Queue& queue, std::uint64_t weight, F work, Delivery<T> to,
                   std::string key = {}) {
    struct Once {
        std::mutex m;
        std::move_only_function<void(Result<T>)> done;
        bool sending = true;       // the submitter is still in queue.send
        bool freed_unrun = false;  // the job was freed unrun meanwhile
        void operator()(Result<T> r) {
            std::move_only_function<void(Result<T>)> d;
            {
                std::lock_guard<std::mutex> g(m);
                d = std::move(done);
                done = nullptr;
            }
            if (d) d(std::move(r));
        }
        // A job freed unrun during its send is the send's failure, answered with its text.
        void unrun() {
            {
                std::lock_guard<std::mutex> g(m);
                if (sending) {
                    freed_unrun = true;
                    return;
                }
            }
            (*this)(fail(std::string(k_thread_gone_text)));
        }
        void sent(Result<void> r) {
            {
                std::lock_guard<std::mutex> g(m);
                sending = false;
            }
            if (!r)
                (*this)(fail(std::move(r.error())));
            else if (freed_unrun)
                (*this)(fail(std::string(k_thread_gone_text)));
        }
    };
    // Owned by the job: answers k_thread_gone_text when the job is freed without running.
    struct Answer {
        std::shared_ptr<Once> once;
        explicit Answer(std::shared_ptr<Once> o) : once(std::move(o)) {}
        Answer(Answer&&) noexcept = default;
        Answer& operator=(Answer&&) = delete;
        ~Answer() {
            if (once) once->unrun();
        }
        void operator()(Result<T> r) { (*std::exchange(once, nullptr))(std::move(r)); }
    };
    auto once = std::make_shared<Once>();
    once->done = std::move(to.done);
    ConverterJob job{
        [answer = Answer(once), work = std::move(work), wanted = std::move(to.wanted)]() mutable {
            if (wanted && !wanted()) return answer(fail(std::string(k_dropped_text)));
            // A reader that finds its asker gone stops; what it made by then goes nowhere.
            util::GiveUpScope scope(wanted);
            auto r = run_job_body<T>(work);
            if (scope.gave_up()) return answer(fail(std::string(k_dropped_text)));
            answer(std::move(r));
        },
        weight, std::move(key)};
    const auto limit = queue.wait_limit();
    auto sent = queue.send(std::move(job));
    const bool queued = sent.has_value();
    once->sent(std::move(sent));
    if (!queued) return;
    call_after(limit, [weak = std::weak_ptr<Once>(once), limit] {
        if (auto o = weak.lock()) (*o)(fail(no_answer_text(limit)));
    });
}

// Waits for the one result handed to the Delivery that `start` is given; for callers that may
// block (the preload thread, tests).
template <class T, class Start>
Result<T> wait_for(Start start) {
    auto slot = std::make_shared<ResultSlot<T>>();
    start(Delivery<T>{[slot](Result<T> r) { slot->store(std::move(r)); }, {}});
    return slot->wait();
}

// post_on_queue, waiting for the result.
template <class T, class Queue, class F>
Result<T> run_on_queue(Queue& queue, std::uint64_t weight, F work, std::string key = {}) {
    return wait_for<T>([&](Delivery<T> to) {
        post_on_queue<T>(queue, weight, std::move(work), std::move(to), std::move(key));
    });
}

}  // namespace kiv::convert
