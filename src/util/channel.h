// Channel<T>: a FIFO of values between threads, bounded or not, with one receiving end. Each end
// is closed on its own:
//   - close_sender: no more values will come; the receiver takes what is queued, then sees the end.
//   - close_receiver: nobody takes values any more; what is queued is freed (outside the lock),
//     and every waiting and later send fails, leaving its value with the caller.
// A send waits while the channel holds `capacity` values. Any number of threads may send (each
// send is one step under the lock); one thread receives. Thread-safe. The lock is held while a
// waiter is woken, so an end may free the channel as soon as its last call returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace kiv::util {

template <class T>
class Channel {
  public:
    static constexpr std::size_t k_unbounded = SIZE_MAX;
    struct TimedOut {};
    struct Closed {};

    // `capacity` is at least 1.
    explicit Channel(std::size_t capacity = k_unbounded) : capacity_(capacity ? capacity : 1) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits while the channel is full, then moves `value` in and returns true; false once the
    // receiving end is closed, with `value` untouched.
    bool send(T&& value) {
        std::unique_lock<std::mutex> g(mu_);
        ++waiters_;
        space_.wait(g, [&] { return receiver_closed_ || queue_.size() < capacity_; });
        --waiters_;
        if (receiver_closed_) return false;
        queue_.push_back(std::move(value));
        ready_.notify_one();
        return true;
    }

    // The next value, waiting as long as needed; nothing once the sending end is closed and the
    // channel is empty.
    std::optional<T> receive() {
        std::unique_lock<std::mutex> g(mu_);
        ++waiters_;
        ready_.wait(g, [&] { return !queue_.empty() || sender_closed_; });
        --waiters_;
        if (queue_.empty()) return std::nullopt;
        return pop_locked();
    }

    // The next value, waiting until `deadline`.
    template <class Clock, class Duration>
    std::variant<T, TimedOut, Closed> receive_until(
        const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> g(mu_);
        ++waiters_;
        const bool woken =
            ready_.wait_until(g, deadline, [&] { return !queue_.empty() || sender_closed_; });
        --waiters_;
        if (!woken) return TimedOut{};
        if (queue_.empty()) return Closed{};
        return pop_locked();
    }
    template <class Rep, class Period>
    std::variant<T, TimedOut, Closed> receive_for(const std::chrono::duration<Rep, Period>& wait) {
        return receive_until(std::chrono::steady_clock::now() + wait);
    }

    // Every value queued now, without waiting.
    std::deque<T> take_all() {
        std::deque<T> out;
        std::lock_guard<std::mutex> g(mu_);
        out.swap(queue_);
        space_.notify_all();
        return out;
    }
    // Waits until `deadline` for a first value (or the end), then takes every value queued.
    template <class Clock, class Duration>
    std::deque<T> take_all_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::deque<T> out;
        std::unique_lock<std::mutex> g(mu_);
        ++waiters_;
        ready_.wait_until(g, deadline, [&] { return !queue_.empty() || sender_closed_; });
        --waiters_;
        out.swap(queue_);
        space_.notify_all();
        return out;
    }

    void close_sender() {
        std::lock_guard<std::mutex> g(mu_);
        sender_closed_ = true;
        ready_.notify_all();
    }
    void close_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> g(mu_);
            receiver_closed_ = true;
            dropped.swap(queue_);
            space_.notify_all();
        }
        // `dropped` is freed here, after the lock is let go: freeing a value may take time, or
        // answer someone (a converter job's waiter).
    }

    // How many threads wait inside send or receive calls right now: a test's way to know that a
    // call has blocked.
    std::size_t waiters() const {
        std::lock_guard<std::mutex> g(mu_);
        return waiters_;
    }

  private:
    T pop_locked() {
        T value = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        return value;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable ready_, space_;
    std::deque<T> queue_;
    std::size_t waiters_ = 0;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

}  // namespace kiv::util
