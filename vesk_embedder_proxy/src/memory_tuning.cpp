#include "memory_tuning.hpp"

#include <malloc.h>

#include <cstddef>

namespace vesk::proxy {
namespace {

// Blocks below this come from the arenas and are reused once freed.
constexpr int large_block_bytes = 32 * 1024 * 1024;
// One arena for every thread. With an arena per worker thread, a block freed
// on one thread is reused only by that thread, so each arena grows to its
// own peak and they add up: under a memory budget of 16 MiB, 256 answers in
// flight peaked at 61 MiB with the default arenas and at 26 MiB with one
// (bench/harness/memory.py). Small blocks still come from each thread's own
// cache without the arena's lock.
constexpr int arena_count = 1;
// Freed memory an arena keeps before it returns the rest to the kernel.
constexpr int kept_free_bytes = 32 * 1024 * 1024;
// Free space left at the top of the main heap when memory is given back.
constexpr std::size_t trim_pad_bytes = 0;

}  // namespace

void keep_freed_memory_for_reuse() {
    // Failures only leave the allocator's defaults in place.
    ::mallopt(M_ARENA_MAX, arena_count);
    ::mallopt(M_MMAP_THRESHOLD, large_block_bytes);
    ::mallopt(M_TRIM_THRESHOLD, kept_free_bytes);
}

void return_freed_memory() {
    // The result only says whether anything was given back.
    ::malloc_trim(trim_pad_bytes);
}

}  // namespace vesk::proxy
