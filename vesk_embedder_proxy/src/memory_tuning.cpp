#include "memory_tuning.hpp"

#include <malloc.h>

#include <cstddef>

namespace vesk::proxy {
namespace {

// Blocks below this come from the arenas and are reused once freed; larger
// ones are mappings of their own, given back to the kernel when freed. Each
// thread keeps its own arenas (the C allocator's default), where blocks freed
// by one thread are reused only by that thread: the answer buffers, the large
// blocks of every request, come from the process's large-block cache instead
// (large_block_cache.hpp), and a request body of a megabyte or more is mapped
// afresh, so neither piles up per thread. (With 128 bodies of 1.25 MB under a
// budget of 16 MiB, a threshold of 32 MiB peaked at 115 MiB, this one at 41.)
constexpr int large_block_bytes = 1024 * 1024;
// Freed memory an arena keeps before it returns the rest to the kernel.
constexpr int kept_free_bytes = 32 * 1024 * 1024;
// Free space left at the top of the main heap when memory is given back.
constexpr std::size_t trim_pad_bytes = 0;

}  // namespace

void keep_freed_memory_for_reuse() {
    // Failures only leave the allocator's defaults in place.
    ::mallopt(M_MMAP_THRESHOLD, large_block_bytes);
    ::mallopt(M_TRIM_THRESHOLD, kept_free_bytes);
}

void return_freed_memory() {
    // The result only says whether anything was given back.
    ::malloc_trim(trim_pad_bytes);
}

}  // namespace vesk::proxy
