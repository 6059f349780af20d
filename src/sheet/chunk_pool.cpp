#include "sheet/chunk_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "util/thread.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE \
    23  // Linux 5.14; older kernels refuse it, which only costs the head start
#endif

namespace kiv::sheet {

namespace {

constexpr std::size_t k_extent = 2u << 20;   // a huge page
constexpr std::size_t k_region = 64u << 20;  // address space only: untouched extents cost nothing
constexpr std::size_t k_align = 64;
// Extents faulted in ahead of the carving point, on the pool's own thread, once a region has
// been carved past its first extent (a large sheet is loading): the writer then finds its next
// chunks in memory instead of stopping for the kernel to clear them.
constexpr std::size_t k_ahead = 2;

struct Region {
    char* base = nullptr;  // k_extent-aligned
    std::size_t size = 0;  // a multiple of k_extent
    std::size_t used = 0;  // allocations are carved from here on and never reused
    std::size_t live_total = 0;
    std::vector<std::uint32_t> live;  // allocations overlapping each extent
    std::size_t asked = 0;            // extents below this were handed to the prefault thread
    int pins = 0;                     // prefault jobs not yet done; the region stays mapped
    bool dead = false;                // unmapped once the last job is done
};

struct Job {
    Region* region;
    char* at;
    std::size_t length;
};

// Never destroyed: the prefault thread may still use it while the process exits.
struct Pool {
    std::mutex mu;
    std::vector<std::unique_ptr<Region>> regions;
    Region* current = nullptr;  // in regions
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool started = false, no_thread = false;
};

Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

std::unique_ptr<Region> map_region(std::size_t size) {
    const std::size_t len = size + k_extent;
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto* raw = static_cast<char*>(m);
    auto* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + k_extent - 1) &
                                         ~std::uintptr_t(k_extent - 1));
    // Give back the slack around the aligned part.
    if (base > raw) ::munmap(raw, static_cast<std::size_t>(base - raw));
    if (char* end = base + size; end < raw + len)
        ::munmap(end, static_cast<std::size_t>(raw + len - end));
    // Only a hint: without huge pages the region works the same with small ones.
    ::madvise(base, size, MADV_HUGEPAGE);
    auto r = std::make_unique<Region>();
    r->base = base;
    r->size = size;
    r->live.assign(size / k_extent, 0);
    return r;
}

// With the pool's lock held.
void drop_region(Pool& p, Region* r) {
    if (p.current == r) p.current = nullptr;
    if (r->pins > 0) {
        r->dead = true;  // the prefault thread unmaps it
        return;
    }
    ::munmap(r->base, r->size);
    std::erase_if(p.regions, [&](const auto& q) { return q.get() == r; });
}

// Returns extents no allocation lies in any more and none will: those wholly before `used`,
// or all of them once the region is no longer carved from.
void release_free_extents(Pool& p, Region& r, std::size_t first, std::size_t last) {
    for (std::size_t e = first; e <= last; ++e) {
        if (r.live[e] != 0) continue;
        if (&r == p.current && (e + 1) * k_extent > r.used) continue;
        ::madvise(r.base + e * k_extent, k_extent, MADV_DONTNEED);
    }
}

void prefault_thread() {
    Pool& p = pool();
    std::unique_lock g(p.mu);
    for (;;) {
        p.wake.wait(g, [&] { return !p.jobs.empty(); });
        Job job = p.jobs.front();
        p.jobs.pop_front();
        g.unlock();
        // Fills in the pages without changing their bytes, so a writer already there is safe.
        ::madvise(job.at, job.length, MADV_POPULATE_WRITE);
        g.lock();
        if (--job.region->pins == 0 && job.region->dead) drop_region(p, job.region);
    }
}

// With the pool's lock held, after carving from the current region.
void prefault_ahead(Pool& p, Region& r) {
    if (r.used <= k_extent || p.no_thread) return;
    const std::size_t from = std::max(r.asked, (r.used + k_extent - 1) / k_extent);
    const std::size_t to = std::min(r.live.size(), (r.used + k_extent - 1) / k_extent + k_ahead);
    if (from >= to) return;
    if (!p.started) {
        p.started = true;
        if (!util::spawn_thread("kiv-prefault", prefault_thread)) {
            p.no_thread = true;
            return;
        }
    }
    r.asked = to;
    ++r.pins;
    p.jobs.push_back(Job{&r, r.base + from * k_extent, (to - from) * k_extent});
    p.wake.notify_one();
}

}  // namespace

void* chunk_pool_allocate(std::size_t bytes) {
    const std::size_t need = (std::max<std::size_t>(bytes, 1) + k_align - 1) & ~(k_align - 1);
    Pool& p = pool();
    std::lock_guard g(p.mu);
    if (!p.current || p.current->size - p.current->used < need) {
        Region* old = p.current;
        auto fresh = map_region(std::max(k_region, (need + k_extent - 1) & ~(k_extent - 1)));
        if (!fresh) throw std::bad_alloc();
        p.current = fresh.get();
        p.regions.push_back(std::move(fresh));
        if (old) {
            if (old->live_total == 0)
                drop_region(p, old);
            else
                release_free_extents(p, *old, 0, old->live.size() - 1);
        }
    }
    Region& r = *p.current;
    char* at = r.base + r.used;
    for (std::size_t e = r.used / k_extent; e <= (r.used + need - 1) / k_extent; ++e) ++r.live[e];
    r.used += need;
    ++r.live_total;
    prefault_ahead(p, r);
    return at;
}

void chunk_pool_free(void* ptr, std::size_t bytes) noexcept {
    if (!ptr) return;
    const std::size_t need = (std::max<std::size_t>(bytes, 1) + k_align - 1) & ~(k_align - 1);
    auto* c = static_cast<char*>(ptr);
    Pool& p = pool();
    std::lock_guard g(p.mu);
    auto it = std::find_if(p.regions.begin(), p.regions.end(),
                           [&](const auto& r) { return c >= r->base && c < r->base + r->size; });
    if (it == p.regions.end()) return;  // not ours; cannot happen
    Region& r = **it;
    const std::size_t off = static_cast<std::size_t>(c - r.base);
    const std::size_t first = off / k_extent, last = (off + need - 1) / k_extent;
    for (std::size_t e = first; e <= last; ++e) --r.live[e];
    if (--r.live_total == 0) {
        // The current region too: a later chunk starts a fresh one rather than keep this memory.
        drop_region(p, &r);
        return;
    }
    release_free_extents(p, r, first, last);
}

std::size_t chunk_pool_held_bytes() {
    Pool& p = pool();
    std::lock_guard g(p.mu);
    std::size_t n = 0;
    for (const auto& r : p.regions)
        for (std::size_t e = 0; e < r->live.size(); ++e)
            if (r->live[e] != 0) n += k_extent;
    return n;
}

}  // namespace kiv::sheet
