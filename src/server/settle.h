// Failed reads of files written moments ago, held without a thread. A read that fails on a file
// modified in the last k_settle_time may have met a save between two of its writes: its answer
// waits until the file has changed (the changed-file answer) or has been still that long (the
// failure's own answer). A request thread that waited so would leave every other request
// queued behind it; here one thread ("kiv-settle", running only while something is held) looks
// at every held file every 25 ms, once for all the failures held on the same path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/fingerprint.h"

namespace kiv::server {

class SettleWaits {
  public:
    // Called once, on the settling thread (or the caller's, when no thread can be started):
    // true when the file is no longer the version the failure read.
    using End = std::move_only_function<void(bool changed)>;

    SettleWaits();
    ~SettleWaits();
    SettleWaits(const SettleWaits&) = delete;
    SettleWaits& operator=(const SettleWaits&) = delete;

    // Holds `end` for at most `still_left` (util::look_after_failure) while the file stays the
    // version `before`. A client that has gone (`wanted` false) is let go: its `end` is dropped
    // uncalled, so its connection just closes.
    void hold(util::FileFingerprint before, std::chrono::nanoseconds still_left,
              std::function<bool()> wanted, End end);

    // How many are held now (tests).
    std::size_t held() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::server
