// The allocator set-up of the daemon: memory freed by the requests is kept
// inside the arenas for reuse, and the free pages go back to the kernel when
// the daemon asks, whichever thread's arena they belong to. (That a large
// buffer freed on one thread serves the next on another is the large-block
// cache's business: large_block_cache_test.cpp.)
#include "memory_tuning.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace vesk::proxy {
namespace {

// Blocks as large as a big answer's pieces, together well above what page
// granularity and the allocator's own bookkeeping can blur.
constexpr std::size_t block_bytes = 256 * 1024;
constexpr std::size_t block_count = 96;
constexpr std::size_t freed_bytes = block_bytes * block_count;
// A small block after each large one keeps the freed blocks apart and away
// from the top of the heap, as the blocks of live connections do in the daemon.
constexpr std::size_t pin_bytes = 64;

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size_pages = 0, resident_pages = 0;
    statm >> size_pages >> resident_pages;
    return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Blocks {
    std::vector<char*> large;
    std::vector<char*> pins;
};

// Allocates and touches every page, as reading an answer does.
void allocate(Blocks& blocks) {
    for (std::size_t i = 0; i < block_count; ++i) {
        blocks.large.push_back(new char[block_bytes]);
        std::memset(blocks.large.back(), 1, block_bytes);
        blocks.pins.push_back(new char[pin_bytes]);
    }
}

struct ThreadCase {
    const char* name;
    // Runs `allocate` on the thread whose arena the blocks are to come from.
    std::function<void(Blocks&)> allocate_on;
};

const ThreadCase thread_cases[] = {
    {"this thread", [](Blocks& b) { allocate(b); }},
    // A worker's arena, freed from another thread, as a connection that
    // moved between workers does.
    {"another thread", [](Blocks& b) { std::thread([&b] { allocate(b); }).join(); }},
};

// Address and thread sanitizers bring allocators of their own, which keep
// freed memory in quarantine and ignore the C allocator's settings.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool own_allocator = true;
#else
constexpr bool own_allocator = false;
#endif

TEST(MemoryTuning, FreedMemoryIsKeptUntilItIsReturned) {
    if (own_allocator)
        GTEST_SKIP() << "a sanitizer's allocator is in place of the C allocator";
    keep_freed_memory_for_reuse();
    for (const auto& c : thread_cases) {
        SCOPED_TRACE(c.name);
        Blocks blocks;
        c.allocate_on(blocks);
        const std::size_t touched = resident_bytes();
        for (char* p : blocks.large)
            delete[] p;
        const std::size_t freed = resident_bytes();
        // Kept for the next requests: freeing alone gives back little.
        EXPECT_GT(freed + freed_bytes / 4, touched);

        return_freed_memory();
        const std::size_t returned = resident_bytes();
        EXPECT_LT(returned + freed_bytes * 3 / 4, freed)
            << "resident " << freed << " bytes before, " << returned << " after";
        for (char* p : blocks.pins)
            delete[] p;
    }
}

}  // namespace
}  // namespace vesk::proxy
