#pragma once
// Classifying the bytes of blocks into masks (number_runs.hpp), with each
// kernel's vectors, one block or a group of them at once, and finding commas:
// shared by the check of a run of numbers as it is taken and the check of an
// answer's blocks as they are read. Also the entries of each kernel
// (number_kernel.hpp), defined in number_runs.cpp and number_blocks.cpp.
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk::proxy::number_runs {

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

// Blocks checked at once with 32-byte vectors.
inline constexpr int group_blocks = 4;

// Digits moved to the lowest signed byte values ('0' to -128) are the bytes
// below -118: one addition and one comparison.
inline constexpr char digits_to_lowest = static_cast<char>(0x80 - '0');
inline constexpr char above_lowest_digits = static_cast<char>(-128 + 10);

#if defined(__x86_64__)
// For functions inlined into those built with 32-byte vectors (lambdas are
// inlined by `flatten`). Every processor with these vectors also has the bit
// instructions (and-not, shifts without flags) the block rules are made of;
// the kernel asks for both.
#define VESK_AVX2_LAMBDA __attribute__((target("avx2,bmi,bmi2")))
#define VESK_AVX2 __attribute__((target("avx2,bmi,bmi2"), always_inline))
// The same with 64-byte vectors and their masks (AVX-512 BW and VL).
#define VESK_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx2,bmi,bmi2"
#define VESK_AVX512_LAMBDA __attribute__((target(VESK_AVX512_TARGET)))
#define VESK_AVX512 __attribute__((target(VESK_AVX512_TARGET), always_inline))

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

// One comparison per kind straight into a mask.
VESK_AVX512 inline BlockMasks classify_avx512(const char* p) noexcept {
    const __m512i v = _mm512_loadu_si512(p);
    const __m512i zero = _mm512_set1_epi8('0');
    const auto equal = [&](char c) VESK_AVX512 {
        return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c)));
    };
    return {_cvtmask64_u64(_mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, zero), _mm512_set1_epi8(10))),
            _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, zero)), equal(','), equal('.'), equal('-')};
}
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

#if defined(__x86_64__)
// Four blocks at once: the masks of each in one 64-bit lane, and the
// rules (bit operations and additions within a lane) applied to all lanes.
using Lanes = std::uint64_t __attribute__((vector_size(32)));
static_assert(sizeof(Lanes) == group_blocks * sizeof(std::uint64_t));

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

// The faults of the four blocks of group `g` (see `lane_faults`).
VESK_AVX2 inline BlockFaults<Lanes> group_faults(const GroupMasks& g,
                                                 const BlockCarryOf<Lanes>& last,
                                                 BlockCarryOf<Lanes>& own) {
    return lane_faults<Lanes>({lanes_of(g.digit), lanes_of(g.zero), lanes_of(g.comma),
                               lanes_of(g.point), lanes_of(g.minus)},
                              last, own);
}

// Groups of blocks checked at once as the loops over groups take them: the
// masks of a group (`classify`) as they lie in memory, their faults as lanes
// (`faults`), a bit for each clean block (`clean`), and whether any block may
// not be clean (`any_unclear`).

// Four blocks at once with 32-byte vectors.
struct Group4 {
    static constexpr std::size_t blocks = group_blocks;
    using Masks = GroupMasks;
    using Lanes = number_runs::Lanes;

    static VESK_AVX2_LAMBDA void classify(const char* w, Masks& out) { classify_group(w, out); }
    static VESK_AVX2_LAMBDA BlockFaults<Lanes> faults(const Masks& g,
                                                      const BlockCarryOf<Lanes>& last,
                                                      BlockCarryOf<Lanes>& own) {
        return group_faults(g, last, own);
    }
    static VESK_AVX2_LAMBDA unsigned clean(const BlockFaults<Lanes>& f) {
        const Lanes clean_lanes = (f.bad | f.five_zeros_may_end) == 0;
        return static_cast<unsigned>(_mm256_movemask_pd(reinterpret_cast<__m256d>(clean_lanes)));
    }
    static VESK_AVX2_LAMBDA bool any_unclear(const BlockFaults<Lanes>& f) {
        const auto unclear = reinterpret_cast<__m256i>(f.bad | f.five_zeros_may_end);
        return !_mm256_testz_si256(unclear, unclear);
    }
};

// Eight blocks at once, one in each lane of 64-byte vectors.
struct Group8 {
    static constexpr std::size_t blocks = 2 * group_blocks;
    using Lanes = std::uint64_t __attribute__((vector_size(64)));
    static_assert(sizeof(Lanes) == blocks * sizeof(std::uint64_t));

    // The masks of a group as lanes lie in memory.
    struct Masks {
        alignas(64) std::uint64_t digit[blocks];
        alignas(64) std::uint64_t zero[blocks];
        alignas(64) std::uint64_t comma[blocks];
        alignas(64) std::uint64_t point[blocks];
        alignas(64) std::uint64_t minus[blocks];
    };

    static VESK_AVX512_LAMBDA void classify(const char* w, Masks& out) {
#pragma GCC unroll 8
        for (std::size_t k = 0; k < blocks; ++k) {
            const BlockMasks m = classify_avx512(w + block_stride * static_cast<std::ptrdiff_t>(k));
            out.digit[k] = m.digit;
            out.zero[k] = m.zero;
            out.comma[k] = m.comma;
            out.point[k] = m.point;
            out.minus[k] = m.minus;
        }
    }
    static VESK_AVX512_LAMBDA Lanes lanes_of(const std::uint64_t (&masks)[blocks]) {
        Lanes lanes;
        std::memcpy(&lanes, masks, sizeof lanes);
        return lanes;
    }
    static VESK_AVX512_LAMBDA BlockFaults<Lanes> faults(const Masks& g,
                                                        const BlockCarryOf<Lanes>& last,
                                                        BlockCarryOf<Lanes>& own) {
        return lane_faults<Lanes>({lanes_of(g.digit), lanes_of(g.zero), lanes_of(g.comma),
                                   lanes_of(g.point), lanes_of(g.minus)},
                                  last, own);
    }
    static VESK_AVX512_LAMBDA unsigned clean(const BlockFaults<Lanes>& f) {
        const auto unclear = reinterpret_cast<__m512i>(f.bad | f.five_zeros_may_end);
        return static_cast<unsigned>(_mm512_cmpeq_epi64_mask(unclear, _mm512_setzero_si512()));
    }
    static VESK_AVX512_LAMBDA bool any_unclear(const BlockFaults<Lanes>& f) {
        const auto unclear = reinterpret_cast<__m512i>(f.bad | f.five_zeros_may_end);
        return _mm512_test_epi64_mask(unclear, unclear) != 0;
    }
};
#endif

// The entries of each kernel (number_kernel.hpp), in a namespace of its own:
// runs are taken in number_runs.cpp, blocks checked in number_blocks.cpp.
namespace portable {
BlockMasks classify_block(const char* p) noexcept;
const char* skip_kept_numbers(const char* p, const char* end) noexcept;
const char* skip_kept_numbers_over(const char* p, const char* end,
                                   const CheckedBlocks& blocks) noexcept;
void check_blocks(CheckedBlocks& blocks, const char* text, std::size_t size);
}  // namespace portable

#if defined(__x86_64__)
namespace avx2 {
BlockMasks classify_block(const char* p) noexcept;
const char* skip_kept_numbers(const char* p, const char* end) noexcept;
const char* skip_kept_numbers_over(const char* p, const char* end,
                                   const CheckedBlocks& blocks) noexcept;
void check_blocks(CheckedBlocks& blocks, const char* text, std::size_t size);
}  // namespace avx2

namespace avx512 {
BlockMasks classify_block(const char* p) noexcept;
const char* skip_kept_numbers(const char* p, const char* end) noexcept;
const char* skip_kept_numbers_over(const char* p, const char* end,
                                   const CheckedBlocks& blocks) noexcept;
void check_blocks(CheckedBlocks& blocks, const char* text, std::size_t size);
}  // namespace avx512
#endif

}  // namespace vesk::proxy::number_runs
