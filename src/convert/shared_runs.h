// Shared runs: one piece of work per key however many ask for it while it runs. A request for a
// file version that is being converted joins that conversion and takes its answer, instead of
// queueing the same work again behind it (twelve askers of one document would otherwise convert
// it twelve times, one after another). The run is wanted while any of its askers still waits;
// once the last one has gone it is given up, and a later asker starts a run of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "convert/queue.h"

namespace kiv::convert {

// Runs in flight, by key (any type with ==). Thread-safe; a run's Delivery may outlive this.
template <class Key, class T>
class SharedRuns {
  public:
    // Joins the run of `key` that is in flight, or starts one: `start` is called on this thread,
    // outside every lock, with the run's Delivery. Its `done` hands the one result to every asker
    // that joined (each asker's own `done` is called exactly once); its `wanted` is true while
    // any asker is still wanted (an asker without `wanted` always is). Once `wanted` has said
    // false the run is given up: it stays false, and the next asker of `key` starts a new run.
    // The askers of a run given up still get its result, which nobody reads.
    template <class Start>
    void join(const Key& key, Delivery<T> to, Start start) {
        std::shared_ptr<Run> run;
        {
            std::lock_guard<std::mutex> g(shared_->m);
            for (auto& r : shared_->runs) {
                if (r->key == key) {
                    r->askers.push_back(Asker{std::move(to), false});
                    return;
                }
            }
            run = std::make_shared<Run>(key);
            run->askers.push_back(Asker{std::move(to), false});
            shared_->runs.push_back(run);
        }
        start(Delivery<T>{
            [shared = shared_, run](Result<T> r) { shared->finish(*run, std::move(r)); },
            [shared = shared_, run] { return shared->wanted(*run); }});
    }

    // How many runs are in flight (not yet ended nor given up).
    std::size_t in_flight() const {
        std::lock_guard<std::mutex> g(shared_->m);
        return shared_->runs.size();
    }

  private:
    struct Asker {
        Delivery<T> to;
        bool gone;  // its `wanted` has said false: a client that left does not come back
    };
    struct Run {
        explicit Run(Key k) : key(std::move(k)) {}
        Key key;
        std::vector<Asker> askers;  // guarded by Shared::m
        bool open = true;           // still in Shared::runs
    };
    struct Shared {
        mutable std::mutex m;
        std::vector<std::shared_ptr<Run>> runs;

        // Under m.
        void close(Run& run) {
            if (!run.open) return;
            run.open = false;
            for (auto it = runs.begin(); it != runs.end(); ++it) {
                if (it->get() == &run) {
                    runs.erase(it);
                    break;
                }
            }
        }

        void finish(Run& run, Result<T> r) {
            std::vector<Asker> askers;
            {
                std::lock_guard<std::mutex> g(m);
                close(run);
                askers = std::move(run.askers);
                run.askers.clear();
            }
            // A copy for each but the last, who takes the result itself.
            for (std::size_t i = 0; i < askers.size(); ++i) {
                auto& done = askers[i].to.done;
                if (!done) continue;
                if (i + 1 < askers.size())
                    done(r);
                else
                    done(std::move(r));
            }
        }

        bool wanted(Run& run) {
            // The askers' probes look at their connections: they are asked outside the lock, so
            // that a join never waits for them.
            std::vector<std::pair<std::size_t, std::function<bool()>>> probes;
            {
                std::lock_guard<std::mutex> g(m);
                if (!run.open) return false;
                for (std::size_t i = 0; i < run.askers.size(); ++i) {
                    const Asker& a = run.askers[i];
                    if (a.gone) continue;
                    if (!a.to.wanted) return true;
                    probes.emplace_back(i, a.to.wanted);
                }
            }
            std::vector<std::size_t> left;
            for (auto& [i, probe] : probes)
                if (!probe()) left.push_back(i);
            std::lock_guard<std::mutex> g(m);
            if (!run.open) return false;
            // Askers are only ever added at the end while the run is open: the indexes hold.
            for (std::size_t i : left) run.askers[i].gone = true;
            for (const Asker& a : run.askers)
                if (!a.gone) return true;
            close(run);
            return false;
        }
    };

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kiv::convert
