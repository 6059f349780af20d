// Memory for the sheet store's chunks. A large sheet stores tens of megabytes in 1 MiB chunks,
// and faulting that much fresh memory in page by page can cost more than parsing the sheet
// where a page fault is dear (virtual machines above all). Chunks are carved one after another
// out of 2 MiB-aligned regions that the kernel is asked to back with huge pages, one fault per
// 2 MiB; an extent of a region goes back to the system as soon as no chunk lies in it, and a
// region as soon as it holds none. Thread-safe.
//
// Under AddressSanitizer everything comes from the ordinary allocator, which it checks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kiv::sheet {

// Allocations of at least this size come from the pool.
inline constexpr std::size_t k_pool_min_bytes = 256 * 1024;

// Throws std::bad_alloc when the system has no memory to map.
void* chunk_pool_allocate(std::size_t bytes);
// `bytes` as given to chunk_pool_allocate.
void chunk_pool_free(void* p, std::size_t bytes) noexcept;

// Bytes of the extents that hold a live allocation (what the pool keeps from the system).
std::size_t chunk_pool_held_bytes();

#if defined(__SANITIZE_ADDRESS__)
#define KIV_CHUNK_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_CHUNK_POOL 0
#endif
#endif
#ifndef KIV_CHUNK_POOL
#define KIV_CHUNK_POOL 1
#endif

template <class T>
struct ChunkAllocator {
    using value_type = T;
    ChunkAllocator() = default;
    template <class U>
    ChunkAllocator(const ChunkAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
#if KIV_CHUNK_POOL
        if (n * sizeof(T) >= k_pool_min_bytes)
            return static_cast<T*>(chunk_pool_allocate(n * sizeof(T)));
#endif
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
#if KIV_CHUNK_POOL
        if (n * sizeof(T) >= k_pool_min_bytes) return chunk_pool_free(p, n * sizeof(T));
#endif
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const ChunkAllocator&, const ChunkAllocator&) {
        return true;
    }
};

// One chunk of encoded rows: a string whose large buffers come from the pool.
using ChunkBytes = std::basic_string<char, std::char_traits<char>, ChunkAllocator<char>>;

}  // namespace kiv::sheet
