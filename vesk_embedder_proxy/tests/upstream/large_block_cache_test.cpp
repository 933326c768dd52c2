// The process-wide cache of freed large buffers: what it keeps is bounded,
// a block freed on one thread serves the next large buffer on another, and
// what the load no longer takes goes back to the kernel.
#include "vesk/proxy/upstream/large_block_cache.hpp"
#include "vesk/proxy/upstream/answer_buffer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vesk::proxy {
namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

std::size_t page() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Reading a sanitizer's shadow memory would blur every resident figure.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool own_allocator = true;
#else
constexpr bool own_allocator = false;
#endif

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size_pages = 0, resident_pages = 0;
    statm >> size_pages >> resident_pages;
    return resident_pages * page();
}

// The peak resident size since the last reset_peak(), from VmHWM.
std::size_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoul(line.substr(6)) * kib;
    }
    return 0;
}

bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

LargeBlock touched(std::size_t n) {
    LargeBlock b = map_large_block(n);
    if (b.data != nullptr)
        std::memset(b.data, 1, b.capacity);
    return b;
}

struct BoundCase {
    const char* name;
    std::size_t limit;
    std::vector<std::size_t> given;  // block sizes, given back in this order
    std::size_t cached;              // what the cache holds afterwards
};

TEST(LargeBlockCache, KeepsNoMoreThanItsLimit) {
    const BoundCase cases[] = {
        {"all fit", 1 * mib, {256 * kib, 256 * kib}, 512 * kib},
        {"up to the limit exactly", 1 * mib, {256 * kib, 256 * kib, 256 * kib, 256 * kib}, 1 * mib},
        {"beyond the limit unmapped",
         1 * mib,
         {512 * kib, 256 * kib, 512 * kib, 256 * kib},
         1 * mib},
        {"a block larger than the limit", 1 * mib, {2 * mib, 128 * kib}, 128 * kib},
        {"no limit keeps nothing", 0, {128 * kib}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LargeBlockCache cache(c.limit);
        for (const std::size_t n : c.given) {
            cache.give(touched(n));
            EXPECT_LE(cache.cached_bytes(), c.limit);
        }
        EXPECT_EQ(cache.cached_bytes(), c.cached);
    }
}

TEST(LargeBlockCache, ALowerLimitUnmapsWhatIsBeyondIt) {
    LargeBlockCache cache(4 * mib);
    for (int i = 0; i < 4; ++i)
        cache.give(touched(1 * mib));
    ASSERT_EQ(cache.cached_bytes(), 4 * mib);
    cache.set_limit(2 * mib + 512 * kib);
    EXPECT_EQ(cache.cached_bytes(), 2 * mib);
    EXPECT_EQ(cache.limit(), 2 * mib + 512 * kib);
    cache.give(touched(1 * mib));
    EXPECT_EQ(cache.cached_bytes(), 2 * mib);
}

TEST(LargeBlockCache, LimitFollowsTheMemoryBudget) {
    EXPECT_EQ(large_block_cache_limit(16 * mib), 2 * mib);
    EXPECT_EQ(large_block_cache_limit(1024 * mib), 128 * mib);
    EXPECT_EQ(large_block_cache_limit(0), large_block_cache_unbudgeted_bytes);
}

TEST(LargeBlockCache, TakesTheBlockThatFitsBest) {
    LargeBlockCache cache(8 * mib);
    const LargeBlock small = touched(256 * kib);
    const LargeBlock big = touched(1 * mib);
    cache.give(big);
    cache.give(small);
    // The smallest block that holds the size, as it is.
    const LargeBlock a = cache.take(220 * kib);
    EXPECT_EQ(a.data, small.data);
    EXPECT_EQ(a.capacity, small.capacity);
    const LargeBlock b = cache.take(900 * kib);
    EXPECT_EQ(b.data, big.data);
    EXPECT_EQ(cache.cached_bytes(), 0u);
    // Nothing cached: a fresh mapping of whole pages.
    const LargeBlock c = cache.take(100 * kib + 1);
    ASSERT_NE(c.data, nullptr);
    EXPECT_EQ(c.capacity % page(), 0u);
    EXPECT_GE(c.capacity, 100 * kib + 1);
    for (const LargeBlock& block : {a, b, c})
        unmap_large_block(block);
}

TEST(LargeBlockCache, FitsACachedBlockToTheSizeKeepingItsPages) {
    LargeBlockCache cache(16 * mib);
    // Much larger than asked: cut down to the size, so that no resident
    // page beyond what the budget counts stays with it.
    LargeBlock big = touched(4 * mib);
    big.data[0] = 'a';
    cache.give(big);
    const LargeBlock cut = cache.take(256 * kib);
    ASSERT_NE(cut.data, nullptr);
    EXPECT_EQ(cut.capacity, 256 * kib);
    EXPECT_EQ(cut.data[0], 'a');  // the same pages, not fresh ones
    // Smaller than asked, with nothing larger cached: grown, its bytes kept.
    cut.data[cut.capacity - 1] = 'b';
    cache.give(cut);
    const LargeBlock grown = cache.take(1 * mib);
    ASSERT_NE(grown.data, nullptr);
    EXPECT_EQ(grown.capacity, 1 * mib);
    EXPECT_EQ(grown.data[0], 'a');
    EXPECT_EQ(grown.data[256 * kib - 1], 'b');
    unmap_large_block(grown);
}

TEST(LargeBlockCache, ReleasesWhatIsNotTakenForAWholeRound) {
    LargeBlockCache cache(8 * mib);
    cache.give(touched(1 * mib));
    // Given back since the last release: kept for one more round.
    EXPECT_EQ(cache.release_unused(), 0u);
    EXPECT_EQ(cache.cached_bytes(), 1 * mib);
    // Taken and given back within the round: still in use, kept.
    cache.give(cache.take(1 * mib));
    cache.give(touched(512 * kib));
    EXPECT_EQ(cache.release_unused(), 0u);
    EXPECT_EQ(cache.cached_bytes(), 1 * mib + 512 * kib);
    // Untouched for a whole round: back to the kernel.
    EXPECT_EQ(cache.release_unused(), 1 * mib + 512 * kib);
    EXPECT_EQ(cache.cached_bytes(), 0u);
}

// Blocks as large as a big answer, together well above what page
// granularity and the allocator's own bookkeeping can blur.
constexpr std::size_t block_bytes = 256 * 1024;
constexpr std::size_t block_count = 96;
constexpr std::size_t freed_bytes = block_bytes * block_count;

// Answer buffers read on a thread, every page touched as reading does.
void read_answers(std::vector<AnswerBuffer>& buffers) {
    for (std::size_t i = 0; i < block_count; ++i) {
        AnswerBuffer& b = buffers.emplace_back();
        b.resize(4 * 1024);  // the first read buffer, then the announced size
        b.resize(block_bytes);
        std::memset(b.data(), 1, block_bytes);
    }
}

// What one thread frees, another reuses: the buffers of answers read on one
// worker serve the answers of the next, whichever worker reads them, so
// resident memory follows what is in use across all threads.
TEST(LargeBlockCache, MemoryFreedByOneThreadServesAnother) {
    if (own_allocator)
        GTEST_SKIP() << "a sanitizer's shadow memory blurs the resident size";
    ASSERT_GE(large_block_cache().limit(), freed_bytes);
    // Both threads live throughout, as the workers do.
    std::vector<AnswerBuffer> second;
    std::promise<void> freed;
    std::promise<void> done;
    std::size_t before = 0;
    std::thread one([&] {
        std::vector<AnswerBuffer> first;
        read_answers(first);
        first.clear();
        before = resident_bytes();
        freed.set_value();
        done.get_future().wait();
    });
    freed.get_future().wait();
    std::thread([&second] { read_answers(second); }).join();
    const std::size_t after = resident_bytes();
    done.set_value();
    one.join();
    EXPECT_LT(after, before + freed_bytes / 4)
        << "resident " << before << " bytes before, " << after << " after";
    // Kept while in use, given back once no answer has taken them for a round.
    second.clear();
    const std::size_t kept = resident_bytes();
    EXPECT_GT(kept + freed_bytes / 4, after);
    large_block_cache().release_unused();
    large_block_cache().release_unused();
    const std::size_t returned = resident_bytes();
    EXPECT_LT(returned + freed_bytes * 3 / 4, kept)
        << "resident " << kept << " bytes before, " << returned << " after";
}

// Growing a large answer remaps its pages: at no point are the old and the
// new buffer both resident.
TEST(LargeBlockCache, GrowingALargeBufferNeverHoldsTwoCopies) {
    if (own_allocator)
        GTEST_SKIP() << "a sanitizer's shadow memory blurs the resident size";
    constexpr std::size_t first = 32 * mib;
    AnswerBuffer a;
    a.resize(first);
    std::memset(a.data(), 2, first);
    if (!reset_peak())
        GTEST_SKIP() << "the peak resident size cannot be reset here";
    const std::size_t before = peak_resident_bytes();
    a.resize(2 * first);
    const std::size_t peak = peak_resident_bytes();
    EXPECT_LT(peak, before + first / 4) << "peak " << peak << " bytes, " << before << " before";
    EXPECT_EQ(a.data()[0], 2);
    EXPECT_EQ(a.data()[first - 1], 2);
}

}  // namespace
}  // namespace vesk::proxy
