/*
 * Hands out page-aligned memory blocks mapped straight from the kernel and keeps returned ones for
 * reuse, up to a byte limit. A block leaves the free list when taken and belongs to the caller
 * until it is given back, so the cached byte count covers idle blocks alone. One mutex guards the
 * list, the count, the limit and the round number. Blocks are picked or evicted under it, but
 * mapped, resized and unmapped after it is released, so slow system calls don't hold up other
 * threads.
 */
#include "vesk/proxy/upstream/large_block_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace vesk::proxy {
namespace {

// A cached block more than this fraction larger than what is asked for is
// cut down first: its extra pages would be resident memory that no budget
// counts.
constexpr std::size_t oversize_divisor = 4;

std::size_t page_bytes() {
    static const std::size_t bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

std::size_t whole_pages(std::size_t n) {
    const std::size_t page = page_bytes();
    // With 4096-byte pages, 1 and 4096 both give 4096, and 4097 gives 8192.
    return (n + page - 1) / page * page;
}

}  // namespace

LargeBlock map_large_block(std::size_t n) {
    const std::size_t capacity = whole_pages(n);
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return {};
    return {static_cast<char*>(p), capacity};
}

// On failure the result is empty and the old mapping still stands, so the caller keeps ownership
// of `block` and must unmap it.
LargeBlock remap_large_block(LargeBlock block, std::size_t n) {
    const std::size_t capacity = whole_pages(n);
    if (capacity == block.capacity)
        return block;
    void* p = ::mremap(block.data, block.capacity, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED)
        return {};
    return {static_cast<char*>(p), capacity};
}

void unmap_large_block(LargeBlock block) {
    if (block.data != nullptr)
        ::munmap(block.data, block.capacity);
}

LargeBlockCache::~LargeBlockCache() {
    for (const Entry& e : free_)
        unmap_large_block(e.block);
}

void LargeBlockCache::unmap_all(const std::vector<LargeBlock>& evicted) {
    for (const LargeBlock& b : evicted)
        unmap_large_block(b);
}

// Prefers the smallest cached block that is large enough, else the largest one, which needs the
// least growth. A reused block still holds its earlier bytes, unlike a fresh mapping, which is
// zeroed.
LargeBlock LargeBlockCache::take(std::size_t n) {
    const std::size_t wanted = whole_pages(n);
    LargeBlock found;
    {
        std::lock_guard lock(mutex_);
        std::size_t best = free_.size();
        std::size_t largest = free_.size();
        for (std::size_t i = 0; i < free_.size(); ++i) {
            const std::size_t capacity = free_[i].block.capacity;
            if (capacity >= wanted &&
                (best == free_.size() || capacity < free_[best].block.capacity))
                best = i;
            if (largest == free_.size() || capacity > free_[largest].block.capacity)
                largest = i;
        }
        const std::size_t chosen = best != free_.size() ? best : largest;
        if (chosen != free_.size()) {
            found = free_[chosen].block;
            cached_ -= found.capacity;
            // Order in the list doesn't matter, so the last entry fills the gap and nothing is
            // shifted.
            free_[chosen] = free_.back();
            free_.pop_back();
        }
    }
    if (found.data == nullptr)
        return map_large_block(n);
    // For 100 wanted pages, a block of up to 125 is handed out as it is; one of 126 is cut down.
    if (found.capacity >= wanted && found.capacity - wanted <= wanted / oversize_divisor)
        return found;
    // Cut down or grown in place: the pages it keeps are reused as they are.
    if (LargeBlock resized = remap_large_block(found, n); resized.data != nullptr)
        return resized;
    unmap_large_block(found);
    return map_large_block(n);
}

void LargeBlockCache::give(LargeBlock block) {
    if (block.data == nullptr)
        return;
    {
        std::lock_guard lock(mutex_);
        // Compares with the room left, which can't overflow as a sum could: with a limit of 100
        // and 70 cached, a block of up to 30 is kept.
        if (block.capacity <= limit_ - std::min(limit_, cached_)) {
            free_.push_back({block, round_});
            cached_ += block.capacity;
            return;
        }
    }
    unmap_large_block(block);
}

std::size_t LargeBlockCache::release_unused() {
    std::vector<LargeBlock> evicted;
    std::size_t released = 0;
    {
        std::lock_guard lock(mutex_);
        // A block given back in round 5 survives the call that ends round 5, and is released by
        // the next call if it is still idle then.
        const auto unused = std::stable_partition(
            free_.begin(), free_.end(), [&](const Entry& e) { return e.given_at == round_; });
        for (auto it = unused; it != free_.end(); ++it) {
            evicted.push_back(it->block);
            released += it->block.capacity;
        }
        free_.erase(unused, free_.end());
        cached_ -= released;
        ++round_;
    }
    unmap_all(evicted);
    return released;
}

void LargeBlockCache::set_limit(std::size_t limit_bytes) {
    std::vector<LargeBlock> evicted;
    {
        std::lock_guard lock(mutex_);
        limit_ = limit_bytes;
        // Ends at the latest with an empty list, when the count is zero; a limit of zero therefore
        // drops every cached block.
        while (cached_ > limit_) {
            evicted.push_back(free_.back().block);
            cached_ -= free_.back().block.capacity;
            free_.pop_back();
        }
    }
    unmap_all(evicted);
}

std::size_t LargeBlockCache::limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

std::size_t LargeBlockCache::cached_bytes() const {
    std::lock_guard lock(mutex_);
    return cached_;
}

LargeBlockCache& large_block_cache() {
    // Never destroyed: buffers freed while the process exits still find it.
    static LargeBlockCache& cache = *new LargeBlockCache(large_block_cache_unbudgeted_bytes);
    return cache;
}

std::size_t large_block_cache_limit(std::size_t budget_bytes) {
    // Zero stands for no budget, not for an empty one, so it gets the fixed default.
    if (budget_bytes == 0)
        return large_block_cache_unbudgeted_bytes;
    return budget_bytes / large_block_cache_budget_divisor;
}

void keep_large_blocks_within(std::size_t budget_bytes) {
    large_block_cache().set_limit(large_block_cache_limit(budget_bytes));
}

}  // namespace vesk::proxy
