#pragma once
// Large buffers (an embedding answer is megabytes) are allocated and freed on
// every request, on whichever worker thread serves it. Each is a mapping of
// its own; once freed it waits in one cache shared by every thread, so the
// next large buffer, on any thread, reuses pages that are already there
// (no page faults, no zeroing) and nothing piles up per thread. What the
// cache holds is free memory outside the memory budget, so it is bounded.
#include <cstddef>
#include <mutex>
#include <vector>

namespace vesk::proxy {

// Buffers from this size up come from the large-block cache; smaller ones
// from the C allocator, which serves them per thread without a shared lock.
inline constexpr std::size_t large_block_min_bytes = 64 * 1024;
// What the cache may hold as a fraction of the memory budget: an eighth, half
// of the quarter of the budget the process may hold beyond it, the rest being
// left for the small blocks of the connections and the allocator's own slack.
inline constexpr std::size_t large_block_cache_budget_divisor = 8;
// What it may hold when no budget is set.
inline constexpr std::size_t large_block_cache_unbudgeted_bytes = 64 * 1024 * 1024;

// A mapping of `capacity` bytes (whole pages); none when `data` is null.
struct LargeBlock {
    char* data = nullptr;
    std::size_t capacity = 0;
};

class LargeBlockCache {
  public:
    explicit LargeBlockCache(std::size_t limit_bytes) : limit_(limit_bytes) {}
    LargeBlockCache(const LargeBlockCache&) = delete;
    LargeBlockCache& operator=(const LargeBlockCache&) = delete;
    ~LargeBlockCache();

    // A block of at least `n` bytes: the smallest cached one that holds it
    // (cut down to `n` when it is much larger, so that its pages follow what
    // the budget counts), else the largest cached one grown to `n` (only its
    // new pages are fresh), else a fresh mapping. No data when the memory is
    // not there.
    LargeBlock take(std::size_t n);
    // Keeps the block for the next take while what is cached stays within
    // the limit; unmaps it otherwise.
    void give(LargeBlock block);
    // Unmaps every block that has not been taken since the previous call, so
    // that memory the load no longer needs goes back to the kernel. The
    // number of bytes given back.
    std::size_t release_unused();

    // Sets the most the cache may hold; blocks beyond it are unmapped.
    void set_limit(std::size_t limit_bytes);
    std::size_t limit() const;
    std::size_t cached_bytes() const;

  private:
    struct Entry {
        LargeBlock block;
        unsigned given_at;  // the release round in which it was given back
    };
    // Unmaps what `evicted` holds; called without the lock.
    static void unmap_all(const std::vector<LargeBlock>& evicted);

    mutable std::mutex mutex_;
    std::vector<Entry> free_;
    std::size_t cached_ = 0;
    std::size_t limit_;
    unsigned round_ = 0;
};

// The process's cache, shared by every thread.
LargeBlockCache& large_block_cache();

// What the cache may hold under a memory budget of `budget_bytes` (0: none).
std::size_t large_block_cache_limit(std::size_t budget_bytes);

// Sizes the process's cache for the memory budget. Called once at start-up.
void keep_large_blocks_within(std::size_t budget_bytes);

// A mapping of at least `n` bytes, not from the cache. No data when the
// memory is not there.
LargeBlock map_large_block(std::size_t n);
// Grows or shrinks `block` to at least `n` bytes, its contents kept: the
// kernel moves or extends the mapping, so no byte is copied and never two
// full buffers are alive at once. No data (and `block` untouched) when the
// memory is not there.
LargeBlock remap_large_block(LargeBlock block, std::size_t n);
void unmap_large_block(LargeBlock block);

}  // namespace vesk::proxy
