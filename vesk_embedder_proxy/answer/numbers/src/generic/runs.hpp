#pragma once
// Taking a run of numbers (number_runs.hpp), written once for every kernel:
// whole blocks while they take numbers, then one short number, then blocks
// again. A kernel gives how 64 bytes become masks (`classify`), how one short
// number is checked (`short_number`) and, with vectors, how groups of blocks
// are skipped at once (`skip_groups`, groups.hpp); its entry, built for its
// instructions, inlines all of it (`flatten`).
#include "vesk/proxy/numbers/number_runs.hpp"

#include <algorithm>
#include <cstdint>

namespace vesk::proxy::number_runs::generic {

// The last comma in [from, to), nullptr when there is none.
inline const char* last_comma_in(const char* from, const char* to) noexcept {
    while (to != from) {
        --to;
        if (*to == ',') {
            return to;
        }
    }
    return nullptr;
}

// Skips no block: for kernels without a way to check several at once.
struct NoGroupSkips {
    const char* operator()(const char* w, const char*, BlockCarry&) const { return w; }
};

// Takes whole blocks from `p` (a number's first byte) while they take
// numbers. Returns the first byte of the first number no block took, with
// `done` the end of the last number taken; nullptr when the run ended after a
// number a block took (what follows its comma starts no number).
//
// Blocks are `block_stride` bytes apart up to the end; the bytes left before
// it go to a last block whose masks are shifted down to start where the next
// block would. `skip_groups(w, end, carry)` may first skip blocks from `w`
// on that have no fault, returning the first block it did not skip and
// leaving `carry` to it; the blocks of a group (`group` blocks) it did not
// skip are then checked one by one. The loop only asks whether a block has a
// fault; where the last good comma is, is found once, after it.
template <int group, class Classify, class SkipGroups>
[[gnu::always_inline]] inline const char* take_blocks(const char* p, const char* end,
                                                      const char*& done, Classify classify,
                                                      SkipGroups skip_groups) {
    if (end - p < block) {
        return p;
    }
    // The faults of the block at `w`. The zeros after "0." rule is checked
    // only where it may be broken; for a block after the first also from a
    // block that starts at least 8 bytes earlier (and ends within the text).
    BlockCarry carry;
    const auto faults = [&](const char* w, const BlockMasks& m, bool run_start) {
        BlockFaults<std::uint64_t> f =
            run_start ? block_faults<true>(m, carry) : block_faults<false>(m, carry);
        if (f.five_zeros_may_end != 0) [[unlikely]] {
            f.bad |= five_zeros_after_zero_point(m, run_start);
            if (!run_start) {
                const char* const from = std::min(w - 8, end - block);
                const auto shift = static_cast<unsigned>(w - from);
                const std::uint64_t five =
                    five_zeros_after_zero_point(classify(from), false) >> shift;
                f.bad |= five & (~std::uint64_t{0} << block_context);
            }
        }
        carry = block_carry(m);
        return f.bad;
    };
    BlockMasks m = classify(p);
    std::uint64_t bad = faults(p, m, true);
    const char* w = p;
    std::uint64_t commas_before = 0;  // of the block before `w`
    // Where groups stop, at least a group's blocks are checked one by one.
    int until_groups = 1;
    while (bad == 0) {
        w += block_stride;
        if (--until_groups == 0) {
            w = skip_groups(w, end, carry);
            until_groups = group;
        }
        commas_before = carry.commas;
        if (end - w < block) {
            // The bytes left, in bits [0, left) of the masks; those above
            // count as faults.
            const auto left = static_cast<unsigned>(end - w);
            bad = ~std::uint64_t{0};
            m = BlockMasks{};
            if (left > block_context) {
                const BlockMasks whole = classify(end - block);
                const unsigned shift = static_cast<unsigned>(block) - left;
                m = {whole.digit >> shift, whole.zero >> shift, whole.comma >> shift,
                     whole.point >> shift, whole.minus >> shift};
                bad = faults(w, m, false) | (bad << left);
            }
            break;
        }
        m = classify(w);
        bad = faults(w, m, false);
    }
    // The last comma before the first fault: in this block, the one before
    // (which has none when a number is that long) or further back.
    const std::uint64_t commas = m.comma & ((bad & (0 - bad)) - 1);
    const char* last_comma = nullptr;
    if (commas != 0) {
        last_comma = w + 63 - __builtin_clzll(commas);
    } else if (w != p && commas_before != 0) {
        last_comma = w - block_stride + 63 - __builtin_clzll(commas_before);
    } else if (w != p) {
        last_comma = last_comma_in(p, w - block_stride);
    }
    if (last_comma == nullptr) {
        return p;
    }
    done = last_comma;
    return last_comma + 1 != end && starts_number(last_comma[1]) ? last_comma + 1 : nullptr;
}

// Blocks, then one number, then blocks again, while numbers are taken.
// `take_blocks(p, end, done)` is `take_blocks` above with the kernel's parts;
// `short_number(p, end)` is the end of the short number kept as it is at `p`
// (number_runs.hpp), nullptr when there is none.
template <class TakeBlocks, class ShortNumber>
[[gnu::always_inline]] inline const char* skip_with(const char* p, const char* end,
                                                    TakeBlocks take_blocks,
                                                    ShortNumber short_number) noexcept {
    const char* done = p;
    if (p == end || !starts_number(*p)) {
        return p;
    }
    for (;;) {
        p = take_blocks(p, end, done);
        if (p == nullptr) {
            return done;
        }
        const char* const after = short_number(p, end);
        if (after == nullptr) {
            return done;
        }
        done = after;
        if (after == end || *after != ',') {
            return done;
        }
        p = after + 1;
        if (p == end || !starts_number(*p)) {
            return done;
        }
    }
}

}  // namespace vesk::proxy::number_runs::generic
