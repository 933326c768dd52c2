// An answer's blocks checked as they are read, eight at a time with 64-byte
// vectors or four with 32-byte ones, and runs of numbers taken over them:
// each kernel's entries for blocks.
#include "vesk/proxy/numbers/number_blocks.hpp"

#include "vesk/proxy/numbers/number_kernel.hpp"

#include "block_classify.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vesk::proxy {
namespace number_runs {
namespace {

// Whether blocks are passed over is decided at every `pass_granule`-th block:
// after `unclean_before_passing` blocks in a row that are not clean, the text
// is not numbers, and `passed_over_blocks` blocks are passed over before the
// next check, which keeps the cost of text that is not numbers at a fifth.
// The granule is a whole number of groups of either size, so that where
// blocks are passed over depends neither on how the text arrived nor on the
// vectors that checked it.
inline constexpr std::size_t wide_group_blocks = 8;  // with 64-byte vectors
inline constexpr std::size_t pass_granule = wide_group_blocks;
#if defined(__x86_64__)
static_assert(Group8::blocks == wide_group_blocks);
#endif
inline constexpr std::size_t unclean_before_passing = 8;
inline constexpr std::size_t passed_over_blocks = 4 * pass_granule;
static_assert(pass_granule % group_blocks == 0);

// Whether the check stops here to decide on passing blocks over.
constexpr bool passing_due(const CheckedBlocks& s, std::size_t i) noexcept {
    return i % pass_granule == 0 && s.unclean_in_row >= unclean_before_passing;
}

// How far the bytes between clean blocks are checked ahead before clean
// blocks are looked for again: a bound on the look-up in text without them.
inline constexpr std::size_t lookahead_blocks = 256;

// The block that owns byte `at`.
constexpr std::size_t owner_of(std::size_t at) noexcept {
    return at < block_context ? 0 : (at - block_context) / block_stride;
}

// Sets what the blocks from `first` on were found to be, bit k of `bits` for
// block first + k, and counts those not clean at the end. Block 0, which
// starts the text, is never clean.
void found_clean(CheckedBlocks& s, std::size_t first, std::uint64_t bits, unsigned blocks) {
    if (first == 0) {
        bits &= ~std::uint64_t{1};
    }
    s.clean[first / 64] |= bits << (first % 64);
    if (bits == 0) {
        s.unclean_in_row += blocks;
    } else {
        s.unclean_in_row = static_cast<std::size_t>(__builtin_clzll(bits)) - (64 - blocks);
    }
}

// Checks one block.
template <class Classify>
[[gnu::always_inline]] inline void check_one(CheckedBlocks& s, std::size_t i, Classify classify) {
    const BlockMasks m = classify(s.text + block_stride * static_cast<std::ptrdiff_t>(i));
    const BlockFaults<std::uint64_t> f = block_faults<false>(m, s.carry);
    const bool clean = (f.bad | f.five_zeros_may_end) == 0;
    s.carry = block_carry(m);
    found_clean(s, i, clean ? 1 : 0, 1);
}

// Blocks [s.count, count): single blocks up to a group's start, then whole
// groups with `groups` (which checks from a group's start on while they lie
// within `count`, stops where passing blocks over is due, and returns where
// it stopped), single blocks for the rest.
template <class Classify, class Groups>
[[gnu::always_inline]] inline void check_blocks(CheckedBlocks& s, std::size_t count,
                                                Classify classify, Groups groups) {
    std::size_t i = s.count;
    while (i < count) {
        if (i % group_blocks == 0) {
            if (passing_due(s, i)) {
                // The next block is then checked with what a block further
                // back left: that concerns only a number that goes on from
                // the block before, which no clean block vouches for.
                i += passed_over_blocks;
                s.unclean_in_row = 0;
                continue;
            }
            const std::size_t stopped = groups(s, i, count);
            if (stopped != i) {
                i = stopped;
                continue;
            }
        }
        check_one(s, i, classify);
        ++i;
    }
    s.count = std::max(i, s.count);
}

// Checks no group: for processors without a way to check several at once.
struct NoGroups {
    std::size_t operator()(CheckedBlocks&, std::size_t i, std::size_t) const { return i; }
};

#if defined(__x86_64__)
// Groups of `Group::blocks` blocks checked at once, from a group's start on,
// with what `Group` takes from the vectors that do it: the masks of a group
// (`classify`) as they lie in memory, their faults as lanes (`faults`), and
// a bit for each clean block (`clean`). As in `skip_groups`, the next group
// is classified while the rules of this one are applied.
template <class Group>
[[gnu::always_inline]] inline std::size_t check_groups(CheckedBlocks& s, std::size_t i,
                                                       std::size_t count) {
    constexpr std::size_t n = Group::blocks;
    if (i % n != 0 || i + n > count || passing_due(s, i)) {
        return i;
    }
    // Only the top lane of the group before is looked at.
    BlockCarryOf<typename Group::Lanes> last{};
    last.commas[n - 1] = s.carry.commas;
    last.fraction[n - 1] = s.carry.fraction;
    typename Group::Masks groups[2];
    int current = 0;
    const auto at = [&](std::size_t k) {
        return s.text + block_stride * static_cast<std::ptrdiff_t>(k);
    };
    Group::classify(at(i), groups[current]);
    for (;;) {
        const std::size_t next = i + n;
        const bool more = next + n <= count;
        if (more) {
            Group::classify(at(next), groups[1 - current]);
        }
        BlockCarryOf<typename Group::Lanes> own;
        found_clean(s, i, Group::clean(Group::faults(groups[current], last, own)), n);
        last = own;
        i = next;
        if (!more || passing_due(s, i)) {
            break;
        }
        current = 1 - current;
    }
    s.carry = {last.commas[n - 1], last.fraction[n - 1]};
    return i;
}

__attribute__((target(VESK_AVX512_TARGET), flatten)) void check_blocks_avx512(CheckedBlocks& s,
                                                                              std::size_t count) {
    check_blocks(
        s, count, [](const char* q) VESK_AVX512_LAMBDA { return classify_avx512(q); },
        [](CheckedBlocks& state, std::size_t i, std::size_t n) VESK_AVX512_LAMBDA {
            const std::size_t wide = check_groups<Group8>(state, i, n);
            return wide != i ? wide : check_groups<Group4>(state, i, n);
        });
}

__attribute__((target("avx2,bmi,bmi2"), flatten)) void check_blocks_avx2(CheckedBlocks& s,
                                                                         std::size_t count) {
    check_blocks(
        s, count, [](const char* q) VESK_AVX2_LAMBDA { return classify_avx2(q); },
        [](CheckedBlocks& state, std::size_t i, std::size_t n)
            VESK_AVX2_LAMBDA { return check_groups<Group4>(state, i, n); });
}
#endif

[[gnu::flatten]] void check_blocks_portable(CheckedBlocks& s, std::size_t count) {
    check_blocks(
        s, count, [](const char* q) { return classify_portable(q); }, NoGroups{});
}

// Takes `text` and `size` for the blocks checked from now on: how many lie
// whole within it, and room for their bits.
std::size_t prepare(CheckedBlocks& s, const char* text, std::size_t size) {
    s.text = text;
    s.size = size;
    const std::size_t count =
        size < static_cast<std::size_t>(block) ? 0 : (size - block) / block_stride + 1;
    // Passing over blocks may run ahead of `count`.
    const std::size_t words = (std::max(count, s.count) + passed_over_blocks + 63) / 64;
    if (s.clean.size() < words) {
        s.clean.resize(words);
    }
    return count;
}

// The first block from `i` on, before `limit`, that is clean (`want` true)
// or not clean (false); `limit` when there is none. Blocks from s.count on
// count as not clean.
std::size_t next_block(const CheckedBlocks& s, std::size_t i, std::size_t limit, bool want) {
    const std::size_t stop = want ? std::min(limit, s.count) : limit;
    while (i < stop) {
        if (i >= s.count) {
            return i;  // not clean
        }
        const std::uint64_t word = want ? s.clean[i / 64] : ~s.clean[i / 64];
        const std::uint64_t from_i = word >> (i % 64);
        if (from_i != 0) {
            return std::min(limit, i + static_cast<std::size_t>(__builtin_ctzll(from_i)));
        }
        i = (i / 64 + 1) * 64;
    }
    return limit;
}

// `skip_kept_numbers` over the blocks `s` checked over a text holding
// [p, end), with `skip` taking runs where no clean block vouches for them.
template <const char* (*skip)(const char*, const char*) noexcept>
[[gnu::always_inline]] inline const char* skip_over(const char* p, const char* end,
                                                    const CheckedBlocks& s) noexcept {
    const char* const text = s.text;
    const auto offset = [&](const char* q) { return static_cast<std::size_t>(q - text); };
    const std::size_t end_at = offset(end);
    const char* done = p;
    if (p == end || !starts_number(*p)) {
        return p;
    }
    for (;;) {
        // After a comma owned by a clean block: to the last comma of the last
        // clean block in a row.
        const std::size_t at = offset(p);
        if (at != 0 && p[-1] == ',' && s.is_clean(owner_of(at - 1))) {
            const std::size_t last = next_block(s, owner_of(at - 1), s.count, false) - 1;
            const std::size_t last_end = std::min(end_at, block_stride * last + block);
            const std::size_t last_start = std::max(at, block_stride * last + block_context);
            const char* const comma =
                last_start < last_end ? last_comma_in(text + last_start, text + last_end) : nullptr;
            if (comma != nullptr) {
                done = comma;
                p = comma + 1;
                if (p == end || !starts_number(*p)) {
                    return done;
                }
            }
        }
        // The bytes up to the end of the next clean block, as before: a run
        // taken whole up to there ends on a comma that block owns.
        const std::size_t own = owner_of(offset(p));
        const std::size_t clean = next_block(s, own + 1, own + 1 + lookahead_blocks, true);
        const char* const limit = text + std::min(end_at, block_stride * clean + block);
        const char* const taken = skip(p, limit);
        if (taken == p) {
            return done;
        }
        done = taken;
        if (taken == end || *taken != ',' || taken + 1 == end || !starts_number(taken[1])) {
            return done;
        }
        p = taken + 1;
    }
}

}  // namespace

namespace portable {

void check_blocks(CheckedBlocks& blocks, const char* text, std::size_t size) {
    check_blocks_portable(blocks, prepare(blocks, text, size));
}

const char* skip_kept_numbers_over(const char* p, const char* end,
                                   const CheckedBlocks& blocks) noexcept {
    return skip_over<portable::skip_kept_numbers>(p, end, blocks);
}

}  // namespace portable

#if defined(__x86_64__)
namespace avx2 {

void check_blocks(CheckedBlocks& blocks, const char* text, std::size_t size) {
    check_blocks_avx2(blocks, prepare(blocks, text, size));
}

const char* skip_kept_numbers_over(const char* p, const char* end,
                                   const CheckedBlocks& blocks) noexcept {
    return skip_over<avx2::skip_kept_numbers>(p, end, blocks);
}

}  // namespace avx2

namespace avx512 {

void check_blocks(CheckedBlocks& blocks, const char* text, std::size_t size) {
    check_blocks_avx512(blocks, prepare(blocks, text, size));
}

const char* skip_kept_numbers_over(const char* p, const char* end,
                                   const CheckedBlocks& blocks) noexcept {
    return skip_over<avx512::skip_kept_numbers>(p, end, blocks);
}

}  // namespace avx512
#endif

}  // namespace number_runs

void NumberBlocks::check(const char* text, std::size_t size) {
    check(text, size, number_kernel());
}

void NumberBlocks::check(const char* text, std::size_t size, const NumberKernel& kernel) {
    if (size >= min_checked_bytes) {
        kernel.check_blocks(found_, text, size);
    }
}

const char* skip_kept_numbers(const char* p, const char* end, const NumberBlocks* blocks) noexcept {
    // Most array elements start no number: they cost no call of a kernel.
    if (p == end || !number_runs::starts_number(*p)) {
        return p;
    }
    const NumberKernel& kernel = number_kernel();
    const number_runs::CheckedBlocks* const s = blocks == nullptr ? nullptr : &blocks->found();
    // Only a text these blocks were checked over (compared as addresses, as
    // `p` may lie in any other).
    const auto address = [](const char* q) { return reinterpret_cast<std::uintptr_t>(q); };
    if (s == nullptr || s->text == nullptr || address(p) < address(s->text) ||
        address(end) > address(s->text) + s->size) {
        return kernel.skip_kept_numbers(p, end);
    }
    return kernel.skip_kept_numbers_over(p, end, *s);
}

}  // namespace vesk::proxy
