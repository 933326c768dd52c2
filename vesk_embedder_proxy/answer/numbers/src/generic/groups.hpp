#pragma once
// Groups of blocks checked at once, the masks of each block in one 64-bit
// lane of a vector and the rules (bit operations and additions within a
// lane) applied to all lanes, written once for the kernels with vectors.
//
// A kernel's group (`Group`) gives: `blocks` per group, `Masks` (the masks of
// a group as they lie in memory) and `Lanes` (a vector of `blocks` 64-bit
// lanes), and, built for its instructions,
//   classify(w, masks)        the masks of the group's blocks from byte `w`
//   faults(masks, last, own)  their faults as lanes (`lane_faults`)
//   clean(faults)             a bit for each clean block
//   any_unclear(faults)       whether any block may not be clean.
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"

#include "generic/blocks.hpp"

#include <cstddef>
#include <cstdint>

namespace vesk::proxy::number_runs::generic {

// The faults of the blocks whose masks are the lanes of `m`, `last` being what
// the group before left (only its top lane is read); `own` is set to what
// these blocks leave.
template <class LanesOf>
[[gnu::always_inline]] inline BlockFaults<LanesOf> lane_faults(const BlockMasksOf<LanesOf>& m,
                                                               const BlockCarryOf<LanesOf>& last,
                                                               BlockCarryOf<LanesOf>& own) {
    own = block_carry(m);
    // The block before each: the top lane of the group before, then the
    // lanes below the top one.
    BlockCarryOf<LanesOf> before;
    if constexpr (sizeof(LanesOf) == 4 * sizeof(std::uint64_t)) {
        before = {__builtin_shufflevector(own.commas, last.commas, 7, 0, 1, 2),
                  __builtin_shufflevector(own.fraction, last.fraction, 7, 0, 1, 2)};
    } else {
        static_assert(sizeof(LanesOf) == 8 * sizeof(std::uint64_t));
        before = {__builtin_shufflevector(own.commas, last.commas, 15, 0, 1, 2, 3, 4, 5, 6),
                  __builtin_shufflevector(own.fraction, last.fraction, 15, 0, 1, 2, 3, 4, 5, 6)};
    }
    return block_faults<false>(m, before);
}

// Skips groups of blocks of a run (`take_blocks` in runs.hpp) from `w` on
// while no block in one has a fault or may break the zeros after "0." rule,
// and returns the first block not skipped; `carry` is what the block before
// it leaves. The blocks of a group not skipped are then checked one by one.
template <class Group>
[[gnu::always_inline]] inline const char* skip_groups(const char* w, const char* reach,
                                                      BlockCarry& carry) {
    constexpr std::size_t n = Group::blocks;
    constexpr std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n) * block_stride;
    constexpr std::ptrdiff_t bytes = stride - block_stride + block;
    if (reach - w < bytes) {
        return w;
    }
    // Only the top lane of the group before is looked at.
    BlockCarryOf<typename Group::Lanes> last{};
    last.commas[n - 1] = carry.commas;
    last.fraction[n - 1] = carry.fraction;
    // The next group is classified while the rules of this one are applied:
    // its masks, stored a block or a half at a time, are read back as lanes
    // one group later, as a load that covers several recent stores waits
    // until they have been written.
    typename Group::Masks groups[2];
    int current = 0;
    Group::classify(w, groups[current]);
    for (;;) {
        const char* const next = w + stride;
        const bool more = reach - next >= bytes;
        if (more) {
            Group::classify(next, groups[1 - current]);
        }
        BlockCarryOf<typename Group::Lanes> own;
        if (Group::any_unclear(Group::faults(groups[current], last, own))) {
            break;
        }
        last = own;
        w = next;
        if (!more) {
            break;
        }
        current = 1 - current;
    }
    carry = {last.commas[n - 1], last.fraction[n - 1]};
    return w;
}

// Checks groups of an answer's blocks (`check_blocks` in blocks.hpp) from
// block `i`, a group's start, while they lie within `count` and passing
// blocks over is not due, and returns where it stopped. As in `skip_groups`,
// the next group is classified while the rules of this one are applied.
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

}  // namespace vesk::proxy::number_runs::generic
