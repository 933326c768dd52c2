#pragma once
// Checking an answer's blocks as it is read (number_blocks.hpp), and taking
// runs over the blocks found clean, written once for every kernel. A kernel
// gives how 64 bytes become masks (`classify`) and, with vectors, how groups
// of blocks are checked at once (`check_groups`, groups.hpp); its entry,
// built for its instructions, inlines all of it (`flatten`).
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"

#include "generic/runs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vesk::proxy::number_runs::generic {

// Blocks checked at once with 32-byte vectors, and with 64-byte ones.
inline constexpr std::size_t group_blocks = 4;
inline constexpr std::size_t wide_group_blocks = 8;

// Whether blocks are passed over is decided at every `pass_granule`-th block:
// after `unclean_before_passing` blocks in a row that are not clean, the text
// is not numbers, and `passed_over_blocks` blocks are passed over before the
// next check, which keeps the cost of text that is not numbers at a fifth.
// The granule is a whole number of groups of either size, so that where
// blocks are passed over depends neither on how the text arrived nor on the
// kernel that checked it.
inline constexpr std::size_t pass_granule = wide_group_blocks;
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
[[gnu::always_inline]] inline void found_clean(CheckedBlocks& s, std::size_t first,
                                               std::uint64_t bits, unsigned blocks) {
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

// Checks no group: for kernels without a way to check several at once.
struct NoGroupChecks {
    std::size_t operator()(CheckedBlocks&, std::size_t i, std::size_t) const { return i; }
};

// Takes `text` and `size` for the blocks checked from now on: how many lie
// whole within it, and room for their bits.
inline std::size_t prepare(CheckedBlocks& s, const char* text, std::size_t size) {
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
inline std::size_t next_block(const CheckedBlocks& s, std::size_t i, std::size_t limit, bool want) {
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
// [p, end), with `skip` (the kernel's `skip_kept_numbers`) taking runs where
// no clean block vouches for them.
template <const char* (*skip)(const char*, const char*) noexcept>
inline const char* skip_over(const char* p, const char* end, const CheckedBlocks& s) noexcept {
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

}  // namespace vesk::proxy::number_runs::generic
