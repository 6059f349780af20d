// Giving up a long read once no one waits for its answer. A converter job runs its reader under a
// GiveUpScope holding the question "is anyone still waiting?"; the reader, however deep, calls
// given_up() in its loops and ends with an error as soon as it says yes, so that a document whose
// asker has gone (a closed tab, a client that disconnected) stops costing time and memory. The
// question is asked at most every k_give_up_interval, so a loop may call given_up() as often as
// a clock read is cheap beside its work. Without a scope on the thread given_up() is false.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace kiv::util {

// A reader's error once it stopped because no one waits (nobody reads it).
inline constexpr std::string_view k_given_up_text = "read given up: no one waits for it any more";
inline constexpr std::chrono::milliseconds k_give_up_interval{50};

class GiveUpScope {
  public:
    // `wanted` empty: the read is never given up. Scopes nest; the inner one rules until it ends.
    explicit GiveUpScope(std::function<bool()> wanted);
    ~GiveUpScope();
    GiveUpScope(const GiveUpScope&) = delete;
    GiveUpScope& operator=(const GiveUpScope&) = delete;
    // Whether given_up() said yes on this thread under this scope.
    bool gave_up() const { return gone_; }

  private:
    friend bool given_up();
    std::function<bool()> wanted_;
    std::chrono::steady_clock::time_point asked_{};
    bool gone_ = false;
    GiveUpScope* outer_;
};

// True once the calling thread's scope was told no one waits any more (it stays true).
bool given_up();

}  // namespace kiv::util
