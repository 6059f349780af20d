// Small synchronisation helpers: a mutex that remembers a failure unwinding through it, set-once
// process-wide slots, and leaving the process without static destructors.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv::util {

// A mutex that marks itself poisoned when a guard is destroyed during stack unwinding (a panic or
// exception left the critical section half done). Code that cares checks is_poisoned() after
// locking; code that does not may ignore the mark. Thread-safe.
class Mutex {
  public:
    class Guard {
      public:
        explicit Guard(Mutex& m) : owner_(&m), lock_(m.m_), depth_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > depth_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }
        // True when an earlier holder unwound while holding the lock.
        bool poisoned() const { return owner_->is_poisoned(); }
        // For waiting on a std::condition_variable with this lock.
        std::unique_lock<std::mutex>& native() { return lock_; }
        void unlock() { lock_.unlock(); }

      private:
        Mutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int depth_;
    };

    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    [[nodiscard]] Guard lock() { return Guard(*this); }
    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

  private:
    std::mutex m_;
    std::atomic<bool> poisoned_{false};
};

// A process-wide cell that is empty until set once and never replaced afterwards. get() is
// lock-free after the value is published. Thread-safe.
template <class T>
class SetOnce {
  public:
    SetOnce() = default;
    SetOnce(const SetOnce&) = delete;
    SetOnce& operator=(const SetOnce&) = delete;

    // Stores `value` when the cell is empty; returns false (and drops `value`) when it was set.
    bool set(T value) {
        std::lock_guard<std::mutex> g(m_);
        if (ready_.load(std::memory_order_relaxed)) return false;
        value_.emplace(std::move(value));
        ready_.store(true, std::memory_order_release);
        return true;
    }
    // The stored value, or nullptr while the cell is empty.
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  private:
    std::mutex m_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

// Ends the helper groups and private folders still registered (util/cleanup.h), flushes stdout
// and stderr (C and C++ streams) and ends the process with `code` without running static
// destructors, which would tear down state that detached threads still use.
[[noreturn]] void exit_now(int code);

// Called at program entry: a write to a closed socket or pipe returns EPIPE instead of killing
// the process.
void ignore_sigpipe();

}  // namespace kiv::util
