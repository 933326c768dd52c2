// Runs of numbers: the loop that takes blocks (classified as
// block_classify.hpp does), then single numbers, and, with 32-byte vectors,
// the check of four blocks at once.

#include "vesk/proxy/numbers/number_runs.hpp"

#include "block_classify.hpp"

#include <algorithm>

namespace vesk::proxy {
namespace number_runs {
namespace {

#if defined(__x86_64__)
// For callers without the vector extensions.
__attribute__((target("avx2,bmi,bmi2"))) BlockMasks classify_avx2_outlined(const char* p) noexcept {
    return classify_avx2(p);
}

#endif

// Skips no block: for processors without a way to check several at once.
struct NoGroups {
    const char* operator()(const char* w, const char*, BlockCarry&) const { return w; }
};

// Takes whole blocks from `p` (a number's first byte) while they take
// numbers. Returns the first byte of the first number no block took, with
// `done` the end of the last number taken; nullptr when the run ended after a
// number a block took (what follows its comma starts no number).
//
// Blocks are `block_stride` bytes apart up to the reach of blocks; the bytes
// left before it go to a last block whose masks are shifted down to start
// where the next block would. `skip_groups(w, reach, carry)` may first skip
// blocks from `w` on that have no fault, returning the first block it did not
// skip and leaving `carry` to it; the blocks of a group it did not skip are
// then checked one by one. The loop only asks whether a block has a fault;
// where the last good comma is, is found once, after it.
template <class Classify, class SkipGroups>
[[gnu::always_inline]] inline const char* take_blocks(const char* p, const char* end,
                                                      const char*& done, Classify classify,
                                                      SkipGroups skip_groups) {
    if (end - p < block) {
        return p;
    }
    const char* const reach = p + blocks_reach(end - p);
    // The faults of the block at `w`. The zeros after "0." rule is checked
    // only where it may be broken; for a block after the first also from a
    // block that starts at least 8 bytes earlier (and ends by the reach).
    BlockCarry carry;
    const auto faults = [&](const char* w, const BlockMasks& m, bool run_start) {
        BlockFaults<std::uint64_t> f =
            run_start ? block_faults<true>(m, carry) : block_faults<false>(m, carry);
        if (f.five_zeros_may_end != 0) [[unlikely]] {
            f.bad |= five_zeros_after_zero_point(m, run_start);
            if (!run_start) {
                const char* const from = std::min(w - 8, reach - block);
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
            w = skip_groups(w, reach, carry);
            until_groups = group_blocks;
        }
        commas_before = carry.commas;
        if (reach - w < block) {
            // The bytes left, in bits [0, left) of the masks; those above
            // count as faults.
            const auto left = static_cast<unsigned>(reach - w);
            bad = ~std::uint64_t{0};
            m = BlockMasks{};
            if (left > block_context) {
                const BlockMasks whole = classify(reach - block);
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

#if defined(__x86_64__)
// A group of four is skipped when no block in it has a fault or may break the
// zeros after "0." rule; otherwise its blocks are checked one by one.
VESK_AVX2 inline const char* skip_groups_avx2(const char* w, const char* reach, BlockCarry& carry) {
    if (reach - w < group_bytes) {
        return w;
    }
    // Only lane 3 of the group before is looked at.
    BlockCarryOf<Lanes> last = {{0, 0, 0, carry.commas}, {0, 0, 0, carry.fraction}};
    // The next group is classified while the rules of this one are applied:
    // its masks, stored a half at a time, are read back as lanes one group
    // later, as a load that covers several recent stores waits until they
    // have been written.
    GroupMasks groups[2];
    int current = 0;
    classify_group(w, groups[current]);
    for (;;) {
        const char* const next = w + group_stride;
        const bool more = reach - next >= group_bytes;
        if (more) {
            classify_group(next, groups[1 - current]);
        }
        BlockCarryOf<Lanes> own;
        const BlockFaults<Lanes> f = group_faults(groups[current], last, own);
        const auto unclear = reinterpret_cast<__m256i>(f.bad | f.five_zeros_may_end);
        if (!_mm256_testz_si256(unclear, unclear)) {
            break;
        }
        last = own;
        w = next;
        if (!more) {
            break;
        }
        current = 1 - current;
    }
    carry = {last.commas[3], last.fraction[3]};
    return w;
}

__attribute__((target("avx2,bmi,bmi2"), flatten)) const char* take_blocks_avx2(const char* p,
                                                                               const char* end,
                                                                               const char*& done) {
    return take_blocks(
        p, end, done, [](const char* q) VESK_AVX2_LAMBDA { return classify_avx2(q); },
        [](const char* w, const char* reach, BlockCarry& carry)
            VESK_AVX2_LAMBDA { return skip_groups_avx2(w, reach, carry); });
}
#endif

[[gnu::flatten]] const char* take_blocks_portable(const char* p, const char* end,
                                                  const char*& done) {
    return take_blocks(
        p, end, done, [](const char* q) { return classify_portable(q); }, NoGroups{});
}

const char* take_blocks_best(const char* p, const char* end, const char*& done) {
#if defined(__x86_64__)
    if (has_avx2) {
        return take_blocks_avx2(p, end, done);
    }
#endif
    return take_blocks_portable(p, end, done);
}

// Blocks, then one number, then blocks again, while numbers are taken.
template <class TakeBlocks>
const char* skip_with(const char* p, const char* end, TakeBlocks take_blocks) noexcept {
    const char* done = p;
    if (p == end || !starts_number(*p)) {
        return p;
    }
    for (;;) {
        p = take_blocks(p, end, done);
        if (p == nullptr) {
            return done;
        }
        const char* const after = short_number_as_is(p, end);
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

}  // namespace

BlockMasks classify_block_without_avx2(const char* p) noexcept {
    return classify_portable(p);
}

BlockMasks classify_block(const char* p) noexcept {
#if defined(__x86_64__)
    if (has_avx2) {
        return classify_avx2_outlined(p);
    }
#endif
    return classify_portable(p);
}

const char* skip_kept_numbers_without_avx2(const char* p, const char* end) noexcept {
    return skip_with(p, end, take_blocks_portable);
}

}  // namespace number_runs

const char* skip_kept_numbers(const char* p, const char* end) noexcept {
    return number_runs::skip_with(p, end, number_runs::take_blocks_best);
}

}  // namespace vesk::proxy
