#include "sheet/chunk_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace kiv::sheet {

namespace {

constexpr std::size_t k_extent = 2u << 20;   // a huge page
constexpr std::size_t k_region = 64u << 20;  // address space only: untouched extents cost nothing
constexpr std::size_t k_align = 64;

struct Region {
    char* base = nullptr;  // k_extent-aligned
    std::size_t size = 0;  // a multiple of k_extent
    std::size_t used = 0;  // allocations are carved from here on and never reused
    std::size_t live_total = 0;
    std::vector<std::uint32_t> live;  // allocations overlapping each extent
};

std::mutex g_mu;
std::vector<std::unique_ptr<Region>> g_regions;  // guarded by g_mu
Region* g_current = nullptr;                      // guarded by g_mu; in g_regions

std::unique_ptr<Region> map_region(std::size_t size) {
    const std::size_t len = size + k_extent;
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto* raw = static_cast<char*>(m);
    auto* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + k_extent - 1) &
                                         ~std::uintptr_t(k_extent - 1));
    // Give back the slack around the aligned part.
    if (base > raw) ::munmap(raw, static_cast<std::size_t>(base - raw));
    if (char* end = base + size; end < raw + len) ::munmap(end, static_cast<std::size_t>(raw + len - end));
    // Only a hint: without huge pages the region works the same with small ones.
    ::madvise(base, size, MADV_HUGEPAGE);
    auto r = std::make_unique<Region>();
    r->base = base;
    r->size = size;
    r->live.assign(size / k_extent, 0);
    return r;
}

void drop_region(Region* r) {
    ::munmap(r->base, r->size);
    if (g_current == r) g_current = nullptr;
    std::erase_if(g_regions, [&](const auto& p) { return p.get() == r; });
}

// Returns extents no allocation lies in any more and none will: those wholly before `used`,
// or all of them once the region is no longer carved from.
void release_free_extents(Region& r, std::size_t first, std::size_t last) {
    for (std::size_t e = first; e <= last; ++e) {
        if (r.live[e] != 0) continue;
        if (&r == g_current && (e + 1) * k_extent > r.used) continue;
        ::madvise(r.base + e * k_extent, k_extent, MADV_DONTNEED);
    }
}

}  // namespace

void* chunk_pool_allocate(std::size_t bytes) {
    const std::size_t need = (std::max<std::size_t>(bytes, 1) + k_align - 1) & ~(k_align - 1);
    std::lock_guard g(g_mu);
    if (!g_current || g_current->size - g_current->used < need) {
        Region* old = g_current;
        auto fresh = map_region(std::max(k_region, (need + k_extent - 1) & ~(k_extent - 1)));
        if (!fresh) throw std::bad_alloc();
        g_current = fresh.get();
        g_regions.push_back(std::move(fresh));
        if (old) {
            if (old->live_total == 0) drop_region(old);
            else release_free_extents(*old, 0, old->live.size() - 1);
        }
    }
    Region& r = *g_current;
    char* p = r.base + r.used;
    for (std::size_t e = r.used / k_extent; e <= (r.used + need - 1) / k_extent; ++e) ++r.live[e];
    r.used += need;
    ++r.live_total;
    return p;
}

void chunk_pool_free(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    const std::size_t need = (std::max<std::size_t>(bytes, 1) + k_align - 1) & ~(k_align - 1);
    auto* c = static_cast<char*>(p);
    std::lock_guard g(g_mu);
    auto it = std::find_if(g_regions.begin(), g_regions.end(),
                           [&](const auto& r) { return c >= r->base && c < r->base + r->size; });
    if (it == g_regions.end()) return;  // not ours; cannot happen
    Region& r = **it;
    const std::size_t off = static_cast<std::size_t>(c - r.base);
    const std::size_t first = off / k_extent, last = (off + need - 1) / k_extent;
    for (std::size_t e = first; e <= last; ++e) --r.live[e];
    if (--r.live_total == 0) {
        // The current region too: a later chunk starts a fresh one rather than keep this memory.
        drop_region(&r);
        return;
    }
    release_free_extents(r, first, last);
}

std::size_t chunk_pool_held_bytes() {
    std::lock_guard g(g_mu);
    std::size_t n = 0;
    for (const auto& r : g_regions)
        for (std::size_t e = 0; e < r->live.size(); ++e)
            if (r->live[e] != 0) n += k_extent;
    return n;
}

}  // namespace kiv::sheet
