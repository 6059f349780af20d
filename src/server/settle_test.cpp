#include "server/settle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/test_temp_dir.h"

namespace kiv::server {
namespace {

using namespace std::chrono_literals;

TEST(SettleWaits, EndsEachFailureOnItsFilesChangeOrStillnessWithoutBlocking) {
    util::TempDir dir;
    // The changed file's answer must come long before the others' time, which runs from their
    // holds: a run in which a busy machine paused for half of that time between the first hold
    // and the write proves nothing of it, and is done again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        SettleWaits waits;
        std::mutex lock;
        std::vector<std::string> ended;  // "name:changed" in the order they ended
        auto end_as = [&](std::string name) {
            return [&, name](bool changed) {
                std::lock_guard g(lock);
                ended.push_back(name + (changed ? ":changed" : ":still"));
            };
        };
        auto hold = [&](const std::string& path, std::string name, std::function<bool()> wanted) {
            auto before = util::stat_fingerprint(path);
            ASSERT_TRUE(before);
            waits.hold(*before, util::k_settle_time, std::move(wanted), end_as(std::move(name)));
        };
        const std::string n = std::to_string(attempt);

        // Left as it is; three failures on it, one of a client that has gone (dropped uncalled).
        const std::string still = dir.write("still" + n + ".zip", "half");
        const std::string saved = dir.write("saved" + n + ".zip", "half");
        const auto start = std::chrono::steady_clock::now();
        hold(still, "a", nullptr);
        hold(still, "b", [] { return true; });
        hold(still, "gone", [] { return false; });
        // Written again while held: the changed-file answer, long before the others' time.
        hold(saved, "saved", nullptr);
        dir.write("saved" + n + ".zip", "the whole of it");
        const bool paused = std::chrono::steady_clock::now() - start > util::k_settle_time / 2;

        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (waits.held() != 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(waits.held(), 0u);
        if (paused) continue;
        std::lock_guard g(lock);
        ASSERT_EQ(ended.size(), 3u);
        EXPECT_EQ(ended[0], "saved:changed");
        for (std::size_t i = 1; i < ended.size(); ++i)
            EXPECT_TRUE(ended[i] == "a:still" || ended[i] == "b:still") << ended[i];
        return;
    }
    ADD_FAILURE() << "every run paused between its holds and the write";
}

}  // namespace
}  // namespace kiv::server
