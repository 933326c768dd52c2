#pragma once
// With 32-byte vectors (AVX2): a block's masks two vectors at a time, and
// four blocks checked at once (`Group4`), which the kernel with 64-byte
// vectors uses too for the groups its own do not fill.
//
// Every function here is built for AVX2 and inlined into an entry built for
// it (or for more); lambdas are inlined by the entry's `flatten`. Every
// processor with these vectors also has the bit instructions (and-not,
// shifts without flags) the block rules are made of; the kernel asks for
// both.
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"

#include "generic/blocks.hpp"
#include "generic/groups.hpp"
#include "sse2/sse2_parts.hpp"

#include <cstdint>
#include <cstring>

#include <immintrin.h>

#define VESK_AVX2_TARGET "avx2,bmi,bmi2"
#define VESK_AVX2_LAMBDA __attribute__((target(VESK_AVX2_TARGET)))
#define VESK_AVX2 __attribute__((target(VESK_AVX2_TARGET), always_inline))

namespace vesk::proxy::number_runs::avx2_parts {

using sse2_parts::above_lowest_digits;
using sse2_parts::digits_to_lowest;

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

VESK_AVX2 inline BlockMasks classify(const char* p) noexcept {
    const HalfMasks lo = classify_half(p);
    const HalfMasks hi = classify_half(p + 32);
    const auto join = [](std::uint32_t low, std::uint32_t high) {
        return low | (std::uint64_t{high} << 32);
    };
    return {join(lo.digit, hi.digit), join(lo.zero, hi.zero), join(lo.comma, hi.comma),
            join(lo.point, hi.point), join(lo.minus, hi.minus)};
}

// Four blocks at once, the masks of each in one 64-bit lane.
struct Group4 {
    static constexpr std::size_t blocks = generic::group_blocks;
    using Lanes = std::uint64_t __attribute__((vector_size(32)));
    static_assert(sizeof(Lanes) == blocks * sizeof(std::uint64_t));

    // The masks of a group as lanes lie in memory: those of block k in halves
    // 2k and 2k + 1 of each kind.
    struct Masks {
        alignas(32) std::uint32_t digit[2 * blocks];
        alignas(32) std::uint32_t zero[2 * blocks];
        alignas(32) std::uint32_t comma[2 * blocks];
        alignas(32) std::uint32_t point[2 * blocks];
        alignas(32) std::uint32_t minus[2 * blocks];
    };

    static VESK_AVX2 Lanes lanes_of(const std::uint32_t (&halves)[2 * blocks]) {
        static_assert(sizeof halves == sizeof(Lanes));
        Lanes lanes;
        std::memcpy(&lanes, halves, sizeof lanes);
        return lanes;
    }
    static VESK_AVX2_LAMBDA void classify(const char* w, Masks& out) {
#pragma GCC unroll 8
        for (std::size_t k = 0; k < 2 * blocks; ++k) {
            const HalfMasks half = classify_half(w + (k / 2) * block_stride + (k % 2) * 32);
            out.digit[k] = half.digit;
            out.zero[k] = half.zero;
            out.comma[k] = half.comma;
            out.point[k] = half.point;
            out.minus[k] = half.minus;
        }
    }
    static VESK_AVX2_LAMBDA BlockFaults<Lanes> faults(const Masks& g,
                                                      const BlockCarryOf<Lanes>& last,
                                                      BlockCarryOf<Lanes>& own) {
        return generic::lane_faults<Lanes>({lanes_of(g.digit), lanes_of(g.zero), lanes_of(g.comma),
                                            lanes_of(g.point), lanes_of(g.minus)},
                                           last, own);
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

}  // namespace vesk::proxy::number_runs::avx2_parts
