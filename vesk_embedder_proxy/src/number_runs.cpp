// Runs of numbers: classifying blocks with the widest vectors available, the
// loop that takes blocks, then single numbers, and, with 32-byte vectors, the
// check of four blocks at once.

#include "vesk/proxy/number_runs.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk::proxy {
namespace number_runs {
namespace {

// Digits moved to the lowest signed byte values ('0' to -128) are the bytes
// below -118: one addition and one comparison.
inline constexpr char digits_to_lowest = static_cast<char>(0x80 - '0');
inline constexpr char above_lowest_digits = static_cast<char>(-128 + 10);

#if defined(__x86_64__)
// For functions inlined into those built with 32-byte vectors (lambdas are
// inlined by `flatten`).
#define VESK_AVX2_LAMBDA __attribute__((target("avx2,bmi,bmi2")))
#define VESK_AVX2 __attribute__((target("avx2,bmi,bmi2"), always_inline))

// The masks of 32 bytes.
struct HalfMasks {
    std::uint32_t digit, zero, comma, point, minus;
};

VESK_AVX2 inline HalfMasks classify_half(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const auto mask = [](__m256i x)
                          VESK_AVX2 { return static_cast<std::uint32_t>(_mm256_movemask_epi8(x)); };
    const __m256i moved = _mm256_add_epi8(v, _mm256_set1_epi8(digits_to_lowest));
    return {mask(_mm256_cmpgt_epi8(_mm256_set1_epi8(above_lowest_digits), moved)),
            mask(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('0'))),
            mask(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(','))),
            mask(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('.'))),
            mask(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('-')))};
}

VESK_AVX2 inline BlockMasks classify_avx2(const char* p) noexcept {
    const HalfMasks lo = classify_half(p);
    const HalfMasks hi = classify_half(p + 32);
    const auto join = [](std::uint32_t low, std::uint32_t high) {
        return low | (std::uint64_t{high} << 32);
    };
    return {join(lo.digit, hi.digit), join(lo.zero, hi.zero), join(lo.comma, hi.comma),
            join(lo.point, hi.point), join(lo.minus, hi.minus)};
}

// For callers without the vector extensions.
__attribute__((target("avx2,bmi,bmi2"))) BlockMasks classify_avx2_outlined(const char* p) noexcept {
    return classify_avx2(p);
}

// Every processor with these vectors also has the bit instructions (and-not,
// shifts without flags) the block rules are made of; both are asked for.
const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2");
#endif

[[gnu::always_inline]] inline BlockMasks classify_portable(const char* p) noexcept {
    BlockMasks m;
#if defined(__SSE2__)
    const auto mask = [](__m128i x) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x)));
    };
    for (unsigned i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(digits_to_lowest));
        const unsigned shift = 16u * i;
        m.digit |= mask(_mm_cmpgt_epi8(_mm_set1_epi8(above_lowest_digits), moved)) << shift;
        m.zero |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('0'))) << shift;
        m.comma |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))) << shift;
        m.point |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))) << shift;
        m.minus |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))) << shift;
    }
#else
    for (unsigned i = 0; i < static_cast<unsigned>(block); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        const char ch = p[i];
        m.digit |= number_text::is_digit(ch) ? bit : 0;
        m.zero |= ch == '0' ? bit : 0;
        m.comma |= ch == ',' ? bit : 0;
        m.point |= ch == '.' ? bit : 0;
        m.minus |= ch == '-' ? bit : 0;
    }
#endif
    return m;
}

// The last comma in [from, to), nullptr when there is none.
const char* last_comma_in(const char* from, const char* to) noexcept {
    while (to != from) {
        --to;
        if (*to == ',') {
            return to;
        }
    }
    return nullptr;
}

// Blocks checked at once by `skip_groups`.
inline constexpr int group_blocks = 4;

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
// Four blocks checked at once: the masks of each in one 64-bit lane, and the
// rules (bit operations and additions within a lane) applied to all lanes.
// A group of four is skipped when no block in it has a fault or may break the
// zeros after "0." rule; otherwise its blocks are checked one by one.
using Lanes = std::uint64_t __attribute__((vector_size(32)));
static_assert(sizeof(Lanes) == group_blocks * sizeof(std::uint64_t));
inline constexpr std::ptrdiff_t group_stride = group_blocks * block_stride;
inline constexpr std::ptrdiff_t group_bytes = group_stride - block_stride + block;

// The masks of a group as lanes lie in memory: those of block k in halves 2k
// and 2k + 1 of each kind.
struct GroupMasks {
    alignas(32) std::uint32_t digit[2 * group_blocks];
    alignas(32) std::uint32_t zero[2 * group_blocks];
    alignas(32) std::uint32_t comma[2 * group_blocks];
    alignas(32) std::uint32_t point[2 * group_blocks];
    alignas(32) std::uint32_t minus[2 * group_blocks];
};

VESK_AVX2 inline Lanes lanes_of(const std::uint32_t (&halves)[2 * group_blocks]) {
    static_assert(sizeof halves == sizeof(Lanes));
    Lanes lanes;
    std::memcpy(&lanes, halves, sizeof lanes);
    return lanes;
}

VESK_AVX2 inline void classify_group(const char* w, GroupMasks& out) {
#pragma GCC unroll 8
    for (int k = 0; k < 2 * group_blocks; ++k) {
        const HalfMasks half = classify_half(w + (k / 2) * block_stride + (k % 2) * 32);
        out.digit[k] = half.digit;
        out.zero[k] = half.zero;
        out.comma[k] = half.comma;
        out.point[k] = half.point;
        out.minus[k] = half.minus;
    }
}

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
        const GroupMasks& g = groups[current];
        const BlockMasksOf<Lanes> m = {lanes_of(g.digit), lanes_of(g.zero), lanes_of(g.comma),
                                       lanes_of(g.point), lanes_of(g.minus)};
        const BlockCarryOf<Lanes> own = block_carry(m);
        // The block before each: lane 3 of the group before, then lanes 0 to 2.
        const BlockCarryOf<Lanes> before = {
            __builtin_shufflevector(own.commas, last.commas, 7, 0, 1, 2),
            __builtin_shufflevector(own.fraction, last.fraction, 7, 0, 1, 2)};
        const BlockFaults<Lanes> f = block_faults<false>(m, before);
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
#undef VESK_AVX2
#undef VESK_AVX2_LAMBDA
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
