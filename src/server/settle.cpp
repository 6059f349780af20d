#include "server/settle.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/panic.h"
#include "util/thread.h"

namespace kiv::server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds k_look_every{25};

struct Held {
    util::FileFingerprint before;
    Clock::time_point still_at;  // the file has been still for the settling time then
    std::function<bool()> wanted;
    SettleWaits::End end;
};

}  // namespace

struct SettleWaits::Shared {
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::vector<Held> held;  // guarded by lock
    bool running = false;    // guarded by lock: a thread looks after `held`
    std::size_t count = 0;   // guarded by lock: held here or by the thread
};

namespace {

// Ends what is due: changed files, files still long enough, clients gone. Runs without the lock;
// the ends are called after the look, so that none of them delays another's.
void look_once(std::vector<Held>& held, Clock::time_point now,
               std::vector<std::pair<SettleWaits::End, bool>>& due) {
    // One status read per path, however many failures are held on it.
    std::map<std::string, Result<util::FileFingerprint>> seen;
    for (std::size_t i = 0; i < held.size();) {
        Held& h = held[i];
        const bool gone = h.wanted && !h.wanted();
        std::optional<bool> changed;
        if (!gone) {
            auto at = seen.find(h.before.path);
            if (at == seen.end())
                at = seen.emplace(h.before.path, util::stat_fingerprint(h.before.path)).first;
            if (!at->second || !util::same_stat(*at->second, h.before))
                changed = true;
            else if (now >= h.still_at)
                changed = false;
        }
        if (!gone && !changed) {
            ++i;
            continue;
        }
        if (changed) due.emplace_back(std::move(h.end), *changed);
        if (i + 1 != held.size()) held[i] = std::move(held.back());
        held.pop_back();
    }
}

void look_after(const std::shared_ptr<SettleWaits::Shared>& shared) {
    std::vector<Held> mine;
    std::vector<std::pair<SettleWaits::End, bool>> due;
    for (;;) {
        {
            std::unique_lock g(shared->lock);
            for (Held& h : shared->held) mine.push_back(std::move(h));
            shared->held.clear();
            if (mine.empty()) {
                shared->running = false;
                return;
            }
        }
        const std::size_t before = mine.size();
        look_once(mine, Clock::now(), due);
        // (An end that fails drops its own answer, never the thread with the others held.)
        for (auto& [end, changed] : due) (void)util::catch_panic([&] { end(changed); });
        due.clear();
        if (mine.size() != before) {
            std::lock_guard g(shared->lock);
            shared->count -= before - mine.size();
        }
        if (mine.empty()) continue;
        Clock::time_point next = Clock::now() + k_look_every;
        for (const Held& h : mine) next = std::min(next, h.still_at);
        std::unique_lock g(shared->lock);
        shared->arrived.wait_until(g, next, [&] { return !shared->held.empty(); });
        // (What arrives is taken in and looked at with the rest at once: a file that changed
        // meanwhile ends at once, the others on their time.)
    }
}

}  // namespace

SettleWaits::SettleWaits() : shared_(std::make_shared<Shared>()) {}
SettleWaits::~SettleWaits() = default;

void SettleWaits::hold(util::FileFingerprint before, std::chrono::nanoseconds still_left,
                       std::function<bool()> wanted, End end) {
    // Never longer than the settling time, whatever the clocks said.
    still_left = std::clamp<std::chrono::nanoseconds>(still_left, {}, util::k_settle_time);
    Held h{std::move(before), Clock::now() + still_left, std::move(wanted), std::move(end)};
    bool start = false;
    {
        std::lock_guard g(shared_->lock);
        shared_->held.push_back(std::move(h));
        ++shared_->count;
        start = !shared_->running;
        shared_->running = true;
    }
    if (!start) {
        shared_->arrived.notify_one();
        return;
    }
    if (util::spawn_thread("kiv-settle", [shared = shared_] { look_after(shared); })) return;
    // No thread: this caller waits, as the only way left to answer.
    std::vector<Held> mine;
    {
        std::lock_guard g(shared_->lock);
        mine.swap(shared_->held);
        shared_->running = false;
        shared_->count -= mine.size();
    }
    for (Held& h : mine) {
        bool changed = util::changed_after_failure(h.before.path, h.before);
        if (!h.wanted || h.wanted()) h.end(changed);
    }
}

std::size_t SettleWaits::held() const {
    std::lock_guard g(shared_->lock);
    return shared_->count;
}

}  // namespace kiv::server
