#include "sheet/chunk_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::sheet {
namespace {

// The pool is called directly here, so its bookkeeping runs under the sanitizers too (which
// keep chunks themselves on the ordinary allocator).
struct Block {
    char* p;
    std::size_t n;
};

Block take(std::size_t n, char k) {
    auto* p = static_cast<char*>(chunk_pool_allocate(n));
    // A byte of each page, so every extent is written.
    for (std::size_t i = 0; i + 1 < n; i += 4096) p[i] = static_cast<char>(k + i / 4096 % 7);
    p[n - 1] = k;
    return {p, n};
}

bool intact(const Block& b, char k) {
    for (std::size_t i = 0; i + 1 < b.n; i += 4096)
        if (b.p[i] != static_cast<char>(k + i / 4096 % 7)) return false;
    return b.p[b.n - 1] == k;
}

// Chunks keep their bytes while others come and go, across regions and in a chunk larger than a
// region, with extents faulted in ahead; the pool lets go of every extent once its chunks are
// gone.
TEST(ChunkPool, ChunksKeepTheirBytesAndMemoryGoesBack) {
    const std::size_t before = chunk_pool_held_bytes();
    std::vector<Block> blocks;
    // 65 MiB is more than a region holds.
    const std::size_t sizes[] = {(1 << 20) + 1, (1 << 20) + 1, 300 << 10, (1 << 20) + 1, 1 << 20};
    for (int round = 0; round < 90; ++round)
        blocks.push_back(take(round == 3 ? 65 << 20 : sizes[round % 5], static_cast<char>(round)));
    EXPECT_GE(chunk_pool_held_bytes(), before + (100u << 20));
    // Every other block goes: the rest are untouched.
    for (std::size_t i = 0; i < blocks.size(); i += 2) chunk_pool_free(blocks[i].p, blocks[i].n);
    for (std::size_t i = 1; i < blocks.size(); i += 2)
        EXPECT_TRUE(intact(blocks[i], static_cast<char>(i))) << i;
    // A run of blocks goes: the extents wholly inside it go back at once.
    const std::size_t held = chunk_pool_held_bytes();
    for (std::size_t i = 21; i < 61; i += 2) chunk_pool_free(blocks[i].p, blocks[i].n);
    EXPECT_LE(chunk_pool_held_bytes(), held - (30u << 20));
    for (std::size_t i = 1; i < blocks.size(); i += 2)
        if (i < 21 || i >= 61) chunk_pool_free(blocks[i].p, blocks[i].n);
    EXPECT_EQ(chunk_pool_held_bytes(), before);
    // A fresh start after the pool emptied.
    Block again = take(1 << 20, 'x');
    EXPECT_TRUE(intact(again, 'x'));
    chunk_pool_free(again.p, again.n);
    EXPECT_EQ(chunk_pool_held_bytes(), before);
}

TEST(ChunkPool, ThreadsAllocateAndFreeAtOnce) {
    const std::size_t before = chunk_pool_held_bytes();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::vector<Block> mine;
            for (int i = 0; i < 60; ++i) {
                mine.push_back(take(1 << 20, static_cast<char>(t)));
                if (i % 3 == 2) {
                    EXPECT_TRUE(intact(mine.front(), static_cast<char>(t)));
                    chunk_pool_free(mine.front().p, mine.front().n);
                    mine.erase(mine.begin());
                }
            }
            for (const Block& b : mine) {
                EXPECT_TRUE(intact(b, static_cast<char>(t)));
                chunk_pool_free(b.p, b.n);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(chunk_pool_held_bytes(), before);
}

// Chunk strings: large buffers from the pool (outside the sanitizers), small ones not; growing
// past the capacity keeps the bytes.
TEST(ChunkPool, ChunkBytes) {
    const std::size_t before = chunk_pool_held_bytes();
    {
        ChunkBytes small(1000, 'a');
        EXPECT_EQ(chunk_pool_held_bytes(), before);
        ChunkBytes c;
        c.reserve(1 << 20);
        c.assign(1 << 20, 'b');
#if KIV_CHUNK_POOL
        EXPECT_GT(chunk_pool_held_bytes(), before);
#endif
        c.append(3 << 20, 'c');
        EXPECT_EQ(c.size(), 4u << 20);
        EXPECT_EQ(c[(1 << 20) - 1], 'b');
        EXPECT_EQ(c.back(), 'c');
        EXPECT_EQ(std::string_view(c).substr(0, 3), "bbb");
    }
    EXPECT_EQ(chunk_pool_held_bytes(), before);
}

}  // namespace
}  // namespace kiv::sheet
