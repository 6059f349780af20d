// FileCache: a small bounded least-recently-used cache keyed by file version. Each user defines its
// instance next to its own code: the value, the key (a FileFingerprint, or a struct holding one
// with an other_version_of overload found by argument-dependent lookup) and the limits. Caches are
// tiny (at most 16 entries), so lookups walk a flat list; there is no hashing. Thread-safe: every
// operation takes the inner lock for the list walk only; values are released after the lock is
// let go. The build lock belongs to the caller's build protocol:
//
//   if (auto v = cache.lookup(fp)) return v;
//   auto building = cache.lock_build();
//   if (auto v = cache.lookup(fp)) return v;      // another request built it meanwhile
//   auto v = build();  cache.remove_other_versions(fp);  cache.insert(fp, v, cost);
//
// A cache whose builds take long (the line index of a large log) locks one file's builds only,
// with lock_build(path): builds of other files go on meanwhile. A cache uses one of the two forms.
//
// Lock order: build lock before the inner lock. A failure that unwound while either lock was held
// leaves the cache usable (the locks are plain mutexes: there is no poison to check).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fingerprint.h"

namespace kiv::util {

// remove_other_versions(probe) removes the entries for which this is true. A key of another type
// brings its own overload in its own namespace.
inline bool other_version_of(const FileFingerprint& entry, const FileFingerprint& probe) {
    return is_other_version(entry, probe);
}

template <class Key, class Value>
class FileCache {
  public:
    using ValuePtr = std::shared_ptr<Value>;

    FileCache(std::uint64_t max_entries, std::uint64_t max_bytes)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    // Held while a missing value is built, so that one file version is built once.
    [[nodiscard]] std::unique_lock<std::mutex> lock_build() {
        return std::unique_lock<std::mutex>(build_lock_);
    }
    // Held while a missing value of the file `path` is built: builds of that path wait for each
    // other, builds of other paths do not.
    class PathBuild {
      public:
        PathBuild(PathBuild&& other) noexcept : cache_(std::exchange(other.cache_, nullptr)) {}
        PathBuild& operator=(PathBuild&&) = delete;
        ~PathBuild() { unlock(); }
        void unlock() {
            if (!cache_) return;
            {
                std::lock_guard<std::mutex> g(cache_->paths_lock_);
                auto& held = cache_->paths_building_;
                held.erase(std::find(held.begin(), held.end(), path_));
            }
            cache_->paths_free_.notify_all();
            cache_ = nullptr;
        }

      private:
        friend class FileCache;
        PathBuild(FileCache* cache, std::string path) : cache_(cache), path_(std::move(path)) {}
        FileCache* cache_;
        std::string path_;
    };
    [[nodiscard]] PathBuild lock_build(std::string_view path) {
        std::unique_lock<std::mutex> g(paths_lock_);
        auto held = [&] {
            return std::find(paths_building_.begin(), paths_building_.end(), path) !=
                   paths_building_.end();
        };
        paths_free_.wait(g, [&] { return !held(); });
        paths_building_.emplace_back(path);
        return PathBuild(this, std::string(path));
    }

    // Whether some build holds a build lock right now, of either form (a caller that must not
    // wait skips its work).
    bool build_busy() {
        {
            std::lock_guard<std::mutex> g(paths_lock_);
            if (!paths_building_.empty()) return true;
        }
        std::unique_lock<std::mutex> probe(build_lock_, std::try_to_lock);
        return !probe.owns_lock();
    }

    // Advances the tick (hit or not); a hit is stamped with it and returned.
    ValuePtr lookup(const Key& key) {
        std::lock_guard<std::mutex> g(lock_);
        ++tick_;
        for (auto& e : entries_) {
            if (e.key == key) {
                e.tick = tick_;
                return e.value;
            }
        }
        return nullptr;
    }

    // Replaces an entry of an equal key, then evicts least recently used entries until the new
    // one fits both limits; a value costlier than max_bytes empties the cache and stays alone.
    void insert(Key key, ValuePtr value, std::uint64_t cost) {
        std::vector<ValuePtr> released;
        {
            std::lock_guard<std::mutex> g(lock_);
            ++tick_;
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (entries_[i].key == key) {
                    released.push_back(remove_at(i));
                    break;
                }
            }
            while (!entries_.empty() &&
                   (entries_.size() >= max_entries_ || saturating_add(bytes_, cost) > max_bytes_)) {
                std::size_t oldest = 0;
                for (std::size_t i = 1; i < entries_.size(); ++i)
                    if (entries_[i].tick < entries_[oldest].tick) oldest = i;
                released.push_back(remove_at(oldest));
            }
            bytes_ = saturating_add(bytes_, cost);
            entries_.push_back(Entry{std::move(key), std::move(value), cost, tick_});
        }
        // `released` dies here, outside the lock: freeing a big value must not stall others.
    }

    // Sets the cost of the entry of `key` that holds `value` (a value that grew after it was
    // inserted, such as a sheet still loading when it was cached), then evicts least recently
    // used other entries while the total passes the byte limit. The tick does not change.
    void reweigh(const Key& key, const ValuePtr& value, std::uint64_t cost) {
        std::vector<ValuePtr> released;
        {
            std::lock_guard<std::mutex> g(lock_);
            std::size_t at = entries_.size();
            for (std::size_t i = 0; i < entries_.size(); ++i)
                if (entries_[i].key == key && entries_[i].value == value) at = i;
            if (at == entries_.size() || entries_[at].cost == cost) return;
            bytes_ = saturating_add(bytes_ - entries_[at].cost, cost);
            entries_[at].cost = cost;
            while (entries_.size() > 1 && bytes_ > max_bytes_) {
                std::size_t oldest = entries_.size();
                for (std::size_t i = 0; i < entries_.size(); ++i) {
                    if (entries_[i].key == key) continue;
                    if (oldest == entries_.size() || entries_[i].tick < entries_[oldest].tick)
                        oldest = i;
                }
                if (oldest == entries_.size()) break;
                released.push_back(remove_at(oldest));
            }
        }
    }

    // Removes every entry that other_version_of(entry key, probe). The tick does not change.
    void remove_other_versions(const Key& probe) {
        remove_if([&](const Key& k) { return other_version_of(k, probe); });
    }

    // Removes every entry whose key satisfies `pred`. The tick does not change.
    template <class Pred>
    void remove_if(Pred pred) {
        std::vector<ValuePtr> released;
        {
            std::lock_guard<std::mutex> g(lock_);
            std::size_t i = 0;
            while (i < entries_.size()) {
                if (pred(entries_[i].key))
                    released.push_back(remove_at(i));
                else
                    ++i;
            }
        }
    }

    // The first entry in list order whose key satisfies `pred`, as a copy of the key and a new
    // reference to the value. The tick does not change: looking for an older version of a file
    // to extend (the line index of a growing log) is not a use of that entry.
    template <class Pred>
    std::optional<std::pair<Key, ValuePtr>> find_first(Pred pred) const {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& e : entries_)
            if (pred(e.key)) return std::pair<Key, ValuePtr>(e.key, e.value);
        return std::nullopt;
    }

    struct Stats {
        std::size_t entries;
        std::uint64_t bytes;
        std::uint64_t tick;
    };
    Stats stats() const {
        std::lock_guard<std::mutex> g(lock_);
        return Stats{entries_.size(), bytes_, tick_};
    }
    std::uint64_t max_entries() const { return max_entries_; }
    std::uint64_t max_bytes() const { return max_bytes_; }

  private:
    struct Entry {
        Key key;
        ValuePtr value;
        std::uint64_t cost;
        std::uint64_t tick;
    };

    static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    }

    // Moves the last entry into slot i; returns the removed value for release outside the lock.
    ValuePtr remove_at(std::size_t i) {
        ValuePtr v = std::move(entries_[i].value);
        bytes_ -= entries_[i].cost;
        if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
        entries_.pop_back();
        return v;
    }

    std::mutex build_lock_;
    std::mutex paths_lock_;  // guards paths_building_
    std::condition_variable paths_free_;
    std::vector<std::string> paths_building_;  // the paths whose builds hold lock_build(path)
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    std::uint64_t bytes_ = 0;
    std::uint64_t tick_ = 0;
    const std::uint64_t max_entries_;
    const std::uint64_t max_bytes_;
};

// A converted document or listing, shared between the cache and the requests that use it.
using SharedText = std::shared_ptr<const std::string>;

struct CacheLimits {
    std::uint64_t max_entries;
    std::uint64_t max_bytes;
};

// Makes an instance from its limits: make_cache<server::LsCache>(server::k_ls_cache_limits).
template <class Cache>
std::unique_ptr<Cache> make_cache(CacheLimits limits) {
    return std::make_unique<Cache>(limits.max_entries, limits.max_bytes);
}

}  // namespace kiv::util
