#include "sheet/chunk_pool.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::sheet {
namespace {

// Chunks keep their bytes while others come and go, across regions and in a chunk larger than a
// region, and the pool lets go of every extent once its chunks are gone.
TEST(ChunkPool, ChunksKeepTheirBytesAndMemoryGoesBack) {
    const std::size_t before = chunk_pool_held_bytes();
    // A byte of each page, so every extent is written.
    auto fill = [](ChunkBytes& c, char k) {
        c.resize(c.capacity());
        for (std::size_t i = 0; i < c.size(); i += 4096) c[i] = static_cast<char>(k + i / 4096 % 7);
    };
    auto check = [](const ChunkBytes& c, char k) {
        for (std::size_t i = 0; i < c.size(); i += 4096)
            if (c[i] != static_cast<char>(k + i / 4096 % 7)) return false;
        return true;
    };
    std::vector<ChunkBytes> chunks;
    // 65 MiB is more than a region holds.
    const std::size_t sizes[] = {1 << 20, 1 << 20, 300 << 10, 65 << 20, 1 << 20};
    for (int round = 0; round < 30; ++round) {
        chunks.emplace_back();
        chunks.back().reserve(round == 3 ? sizes[3] : sizes[round % 5 == 3 ? 0 : round % 5]);
        fill(chunks.back(), static_cast<char>(round));
    }
#if KIV_CHUNK_POOL
    EXPECT_GE(chunk_pool_held_bytes(), before + (65u << 20));
#endif
    // Every other chunk goes: the rest are untouched.
    for (std::size_t i = 0; i < chunks.size(); i += 2) chunks[i] = ChunkBytes();
    for (std::size_t i = 1; i < chunks.size(); i += 2) EXPECT_TRUE(check(chunks[i], static_cast<char>(i))) << i;
    // Growing past the capacity moves a chunk to a new buffer with its bytes.
    chunks[1].append(2 << 20, 'x');
    EXPECT_EQ(chunks[1].back(), 'x');
    chunks.clear();
    EXPECT_EQ(chunk_pool_held_bytes(), before);

    // Small strings never touch the pool.
    ChunkBytes small(1000, 'a');
    EXPECT_EQ(chunk_pool_held_bytes(), before);
}

TEST(ChunkPool, ThreadsAllocateAndFreeAtOnce) {
    const std::size_t before = chunk_pool_held_bytes();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                ChunkBytes c;
                c.reserve(1 << 20);
                c.assign(1 << 20, static_cast<char>(t));
                EXPECT_EQ(c[(1 << 20) - 1], static_cast<char>(t));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(chunk_pool_held_bytes(), before);
}

}  // namespace
}  // namespace kiv::sheet
