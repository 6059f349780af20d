#include "convert/queue.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "util/thread.h"

namespace kiv::convert {

Result<void> ConverterQueue::send(ConverterJob job) {
    bool sent;
    {
        auto guard = lock_.lock();
        if (guard.poisoned()) {
            guard.unlock();
            return fail(std::string(k_queue_poisoned_text));
        }
        sent = channel_->send(std::move(job));  // a refused job stays here
    }
    // A refused job is freed here, after the lock is let go.
    if (!sent) return fail(std::string(k_thread_gone_text));
    return {};
}

void relieve_memory() {
    malloc_trim(0);
}

void converter_worker(std::shared_ptr<JobChannel> channel) {
    while (auto next = channel->receive()) {
        std::uint64_t weight = next->weight;
        // Jobs made by run_on_queue contain their own failures; this boundary only keeps a bare
        // job from ending the thread. Freeing the job (its inputs) happens inside it too.
        (void)util::catch_panic([&] {
            auto job = std::move(next->job);
            next.reset();
            job();
        });
        if (weight >= k_relief_weight) (void)util::spawn_thread({}, relieve_memory);
    }
}

std::shared_ptr<ConverterQueue> start_converter(std::string name) {
    auto channel = std::make_shared<JobChannel>();
    auto started = util::spawn_thread(name, [channel] {
        struct CloseOnExit {
            JobChannel& c;
            ~CloseOnExit() { c.close_receiver(); }
        } close{*channel};
        converter_worker(channel);
    });
    if (!started) {
        std::string line = fmt::format("kiv: start {}: {}\n", name, started.error());
        std::fwrite(line.data(), 1, line.size(), stderr);
        channel->close_receiver();
    }
    return std::make_shared<ConverterQueue>(std::move(channel));
}

struct JobPool::Shared : std::enable_shared_from_this<JobPool::Shared> {
    struct Running {
        std::string key;
        std::uint64_t id;
        bool slow;  // has run for spares.slow_after
    };
    std::string name;
    unsigned size = 0;  // the threads the pool keeps
    Spares spares;
    std::mutex m;
    std::condition_variable work;
    std::deque<ConverterJob> queue;
    std::vector<Running> running;  // the jobs running now
    std::uint64_t next_id = 0;
    unsigned threads = 0;  // started and not yet ended
    unsigned idle = 0;     // waiting for a job
    unsigned slow = 0;     // running a slow job
    bool closed = false;   // the pool is gone: end once the queue is empty

    bool busy(const std::string& key) const {
        return std::find_if(running.begin(), running.end(),
                            [&](const Running& r) { return r.key == key; }) != running.end();
    }

    // The first queued job that may run now: no key, or a key no job of which is running.
    std::deque<ConverterJob>::iterator next_runnable() {
        return std::find_if(queue.begin(), queue.end(),
                            [&](const ConverterJob& j) { return j.key.empty() || !busy(j.key); });
    }

    // Under m: whether a spare thread is to start now (it is counted already).
    bool take_spare() {
        if (spares.slow_after.count() <= 0 || closed || idle > 0) return false;
        if (threads - slow >= size || threads >= spares.most) return false;
        if (next_runnable() == queue.end()) return false;
        ++threads;
        return true;
    }

    // Starts one thread counted in `threads` already; false when it could not start.
    bool start_thread() {
        auto started = util::spawn_thread(name, [self = shared_from_this()] { self->run(); });
        if (started) return true;
        {
            std::lock_guard<std::mutex> g(m);
            --threads;
        }
        std::string line = fmt::format("kiv: start {}: {}\n", name, started.error());
        std::fwrite(line.data(), 1, line.size(), stderr);
        return false;
    }

    void turned_slow(std::uint64_t id) {
        {
            std::lock_guard<std::mutex> g(m);
            auto it = std::find_if(running.begin(), running.end(),
                                   [&](const Running& r) { return r.id == id; });
            if (it == running.end()) return;
            it->slow = true;
            ++slow;
            if (!take_spare()) return;
        }
        (void)start_thread();
    }

    void run() {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            auto it = next_runnable();
            if (it == queue.end()) {
                if (closed && queue.empty()) break;
                // A spare that has nothing to do ends (any thread may, they are all alike).
                if (threads > size) break;
                ++idle;
                work.wait(g);
                --idle;
                continue;
            }
            ConverterJob next = std::move(*it);
            queue.erase(it);
            const std::uint64_t id = next_id++;
            const std::uint64_t weight = next.weight;
            running.push_back({std::move(next.key), id, false});
            g.unlock();
            if (spares.slow_after.count() > 0)
                call_after(spares.slow_after, [weak = weak_from_this(), id] {
                    if (auto self = weak.lock()) self->turned_slow(id);
                });
            // As in converter_worker: the job and its inputs are freed inside the boundary.
            (void)util::catch_panic([&] {
                auto job = std::move(next.job);
                next.job = nullptr;
                job();
            });
            if (weight >= k_relief_weight) (void)util::spawn_thread({}, relieve_memory);
            g.lock();
            auto mine = std::find_if(running.begin(), running.end(),
                                     [&](const Running& r) { return r.id == id; });
            if (mine->slow) --slow;
            running.erase(mine);
            // A job of this file may run now, on this thread or an idle one.
            if (!queue.empty()) work.notify_all();
        }
        --threads;
    }
};

std::shared_ptr<JobPool> JobPool::start(std::string name, unsigned threads, Spares spares) {
    auto shared = std::make_shared<Shared>();
    shared->name = std::move(name);
    shared->spares = spares;
    shared->spares.most = std::max(spares.most, threads);
    {
        // Counted before they start, so that none takes itself for a spare.
        std::lock_guard<std::mutex> g(shared->m);
        shared->threads = shared->size = threads;
    }
    unsigned started = 0;
    for (unsigned i = 0; i < threads; ++i)
        if (shared->start_thread()) ++started;
    {
        std::lock_guard<std::mutex> g(shared->m);
        shared->size = started;
    }
    return std::shared_ptr<JobPool>(new JobPool(std::move(shared)));
}

JobPool::~JobPool() {
    {
        std::lock_guard<std::mutex> g(shared_->m);
        shared_->closed = true;
    }
    shared_->work.notify_all();
}

Result<void> JobPool::send(ConverterJob job) {
    auto guard = lock_.lock();
    if (guard.poisoned()) {
        guard.unlock();
        return fail(std::string(k_queue_poisoned_text));  // the job is freed on return
    }
    bool spare = false;
    {
        std::lock_guard<std::mutex> g(shared_->m);
        if (shared_->threads == 0)
            // The refused job is freed on return, after the lock is let go.
            return fail(std::string(k_thread_gone_text));
        shared_->queue.push_back(std::move(job));
        shared_->work.notify_one();
        spare = shared_->take_spare();
    }
    guard.unlock();
    if (spare) (void)shared_->start_thread();
    return {};
}

ConverterQueues ConverterQueues::start() {
    ConverterQueues q;
    q.small = JobPool::start("kiv-convert-small", k_small_threads,
                             {k_small_slow_after, k_small_most_threads});
    q.doc = start_converter("kiv-convert-doc");
    q.data = start_converter("kiv-convert-data");
    q.refine = start_converter("kiv-convert-refine");
    q.text = JobPool::start("kiv-convert-text", k_text_threads);
    q.markdown = JobPool::start("kiv-convert-md", k_markdown_threads);
    q.markdown_workers = JobPool::start("kiv-convert-mdw", k_markdown_workers,
                                        {k_markdown_slow_after, k_markdown_most_workers});
    q.markdown_large_workers =
        JobPool::start("kiv-convert-mdl", k_markdown_workers,
                       {k_markdown_slow_after, k_markdown_most_large_workers});
    for (JobPool* pool : {q.markdown_workers.get(), q.markdown_large_workers.get()})
        pool->set_wait_limit(k_markdown_pool_wait_limit);
    return q;
}

namespace {

// The timer of call_after: calls due, soonest first, on one thread that sleeps until the next.
struct Timer {
    using Clock = std::chrono::steady_clock;
    std::mutex m;
    std::condition_variable cv;
    std::multimap<Clock::time_point, std::move_only_function<void()>> due;
    bool running = false;
    bool failed = false;

    void run() {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            if (due.empty()) {
                cv.wait(g);
                continue;
            }
            auto first = due.begin();
            if (Clock::now() < first->first) {
                cv.wait_until(g, first->first);
                continue;
            }
            auto fire = std::move(first->second);
            due.erase(first);
            g.unlock();
            (void)util::catch_panic([&] { fire(); });
            fire = nullptr;  // its captures go before the lock is taken again
            g.lock();
        }
    }
};

Timer& timer() {
    static Timer* t = new Timer;  // never destroyed: its thread runs for the whole process
    return *t;
}

}  // namespace

void call_after(std::chrono::milliseconds delay, std::move_only_function<void()> fire) {
    Timer& t = timer();
    std::lock_guard<std::mutex> g(t.m);
    if (!t.running && !t.failed) {
        t.running = true;
        if (!util::spawn_thread("kiv-convert-timer", [&t] { t.run(); })) {
            t.running = false;
            t.failed = true;
        }
    }
    if (!t.running) return;
    auto at = Timer::Clock::now() + delay;
    bool first = t.due.empty() || at < t.due.begin()->first;
    t.due.emplace(at, std::move(fire));
    if (first) t.cv.notify_one();
}

std::string no_answer_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return fmt::format("convert: no answer from the converter after {} s",
                           limit.count() / 1000);
    return fmt::format("convert: no answer from the converter after {} ms", limit.count());
}

namespace {
std::string seconds_text(std::chrono::milliseconds limit) {
    return limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000)
                                     : fmt::format("{} ms", limit.count());
}
}  // namespace

std::string markdown_slow_text(std::chrono::milliseconds limit) {
    return fmt::format(
        "markdown: too slow to render: no answer from the Markdown library after {} of processor "
        "time",
        seconds_text(limit));
}

std::string markdown_stuck_text(std::chrono::milliseconds limit) {
    return fmt::format(
        "markdown: no answer from the Markdown library: its worker has not run for {}",
        seconds_text(limit));
}

bool panic_hook_armed() {
    const char* v = std::getenv("KIV_PANIC_ON");
    return v != nullptr && std::strcmp(v, "converter") == 0;
}

}  // namespace kiv::convert
