// The kernel with 64-byte vectors (AVX-512 F, BW and VL): a block's masks
// with one comparison per kind straight into a mask, and eight blocks checked
// at once, one in each lane (four where eight do not fit).
#if defined(__x86_64__)
#include "vesk/proxy/numbers/number_kernel.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"

#include "avx2/avx2_parts.hpp"
#include "generic/blocks.hpp"
#include "generic/groups.hpp"
#include "generic/runs.hpp"
#include "kernels.hpp"
#include "sse2/sse2_parts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

// The AVX2 features are joined in by literal concatenation because the four-block `Group4` code is
// inlined here too, and an always_inline function can only go into a caller whose target includes
// its own.
#define VESK_AVX512_TARGET "avx512f,avx512bw,avx512vl," VESK_AVX2_TARGET
#define VESK_AVX512_LAMBDA __attribute__((target(VESK_AVX512_TARGET)))
#define VESK_AVX512 __attribute__((target(VESK_AVX512_TARGET), always_inline))

namespace vesk::proxy {
namespace number_runs::avx512 {
namespace {

using avx2_parts::Group4;

VESK_AVX512 inline BlockMasks classify(const char* p) noexcept {
    const __m512i v = _mm512_loadu_si512(p);
    const __m512i zero = _mm512_set1_epi8('0');
    const auto equal = [&](char c) VESK_AVX512 {
        return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c)));
    };
    // Subtracting '0' wraps within a byte, so one unsigned comparison finds the digits: '7' gives
    // 7, while ',' (0x2C) gives 252 and ':' gives 10, both outside. The order of the five masks
    // must match the fields of `BlockMasks`.
    return {_cvtmask64_u64(_mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, zero), _mm512_set1_epi8(10))),
            _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, zero)), equal(','), equal('.'), equal('-')};
}

// Eight blocks at once, one in each lane of 64-byte vectors.
struct Group8 {
    static constexpr std::size_t blocks = generic::wide_group_blocks;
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

    // Reads a whole block at each of eight starts `block_stride` apart, so the caller must first
    // make sure that the last of them lies within the text, as `check_groups` and `skip_groups`
    // do.
    static VESK_AVX512_LAMBDA void classify(const char* w, Masks& out) {
#pragma GCC unroll 8
        for (std::size_t k = 0; k < blocks; ++k) {
            const BlockMasks m =
                avx512::classify(w + block_stride * static_cast<std::ptrdiff_t>(k));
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
    // Lane k is judged by what lane k - 1 leaves, and lane 0 by lane 7 of `last`, so groups must
    // be taken in text order with `own` handed on as the next `last`.
    static VESK_AVX512_LAMBDA BlockFaults<Lanes> faults(const Masks& g,
                                                        const BlockCarryOf<Lanes>& last,
                                                        BlockCarryOf<Lanes>& own) {
        return generic::lane_faults<Lanes>({lanes_of(g.digit), lanes_of(g.zero), lanes_of(g.comma),
                                            lanes_of(g.point), lanes_of(g.minus)},
                                           last, own);
    }
    // Bit k is set when lane k has no bit in either kind of fault: faults in lanes 2 and 5 alone
    // give 0xDB. `found_clean` stores these bits from the group's first block on.
    static VESK_AVX512_LAMBDA unsigned clean(const BlockFaults<Lanes>& f) {
        const auto unclear = reinterpret_cast<__m512i>(f.bad | f.five_zeros_may_end);
        return static_cast<unsigned>(_mm512_cmpeq_epi64_mask(unclear, _mm512_setzero_si512()));
    }
    static VESK_AVX512_LAMBDA bool any_unclear(const BlockFaults<Lanes>& f) {
        const auto unclear = reinterpret_cast<__m512i>(f.bad | f.five_zeros_may_end);
        return _mm512_test_epi64_mask(unclear, unclear) != 0;
    }
};

// `flatten` pulls the generic templates, which name no target themselves, into this function, so
// that they are built with its instructions.
__attribute__((target(VESK_AVX512_TARGET), flatten)) void check_blocks_to(CheckedBlocks& s,
                                                                          std::size_t count) {
    generic::check_blocks(
        s, count, [](const char* q) VESK_AVX512_LAMBDA { return avx512::classify(q); },
        [](CheckedBlocks& state, std::size_t i, std::size_t n) VESK_AVX512_LAMBDA {
            // An unchanged `i` means that no group of eight was taken, because `i` is not a
            // multiple of 8, fewer than eight blocks remain or passing over is due.
            const std::size_t wide = generic::check_groups<Group8>(state, i, n);
            if (wide != i) {
                return wide;
            }
            // Four at once only up to where eight fit again: a check that
            // starts half way into a group of eight (the read before ended
            // there) would otherwise take the rest of the text four at a
            // time, at half the speed.
            const std::size_t next_wide = (i / Group8::blocks + 1) * Group8::blocks;
            return generic::check_groups<Group4>(state, i, std::min(n, next_wide));
        });
}

}  // namespace

__attribute__((target(VESK_AVX512_TARGET))) BlockMasks classify_block(const char* p) noexcept {
    return classify(p);
}

__attribute__((target(VESK_AVX512_TARGET), flatten)) const char* skip_kept_numbers(
    const char* p, const char* end) noexcept {
    return generic::skip_with(
        p, end,
        [](const char* q, const char* e, const char*& done) VESK_AVX512_LAMBDA {
            // Whole groups are skipped only while all eight blocks are free of faults; the
            // single-block classifier serves the blocks that the groups leave.
            return generic::take_blocks<Group8::blocks>(
                q, e, done, [](const char* w) VESK_AVX512_LAMBDA { return avx512::classify(w); },
                [](const char* w, const char* reach, BlockCarry& carry)
                    VESK_AVX512_LAMBDA { return generic::skip_groups<Group8>(w, reach, carry); });
        },
        [](const char* q, const char* e) { return sse2_parts::short_number(q, e); });
}

// Needs no target of its own: the search through the clean bits is plain integer code, and the
// vector work happens in the calls to `skip_kept_numbers`. [p, end) must lie in the text that
// `blocks` was last checked over, as positions are taken as offsets from its start.
const char* skip_kept_numbers_over(const char* p, const char* end,
                                   const CheckedBlocks& blocks) noexcept {
    return generic::skip_over<skip_kept_numbers>(p, end, blocks);
}

// `prepare` has to run first, as it sets the text and makes room for the bits that the check
// writes. Checking resumes at `blocks.count`, so `text` must still start with the bytes checked
// before, even if it has moved. With less than one whole block nothing is checked.
void check_blocks(CheckedBlocks& blocks, const char* text, std::size_t size) {
    check_blocks_to(blocks, generic::prepare(blocks, text, size));
}

}  // namespace number_runs::avx512

// Built at compile time, so it can be read during static initialisation. The entries execute
// AVX-512 instructions without testing for them, so the processor must be known to have them
// before any entry is called.
constinit const NumberKernel number_kernels::avx512{
    "avx512",
    "AVX-512 F, BW and VL (and AVX2, BMI1 and BMI2)",
    number_runs::avx512::classify_block,
    number_runs::avx512::skip_kept_numbers,
    number_runs::avx512::skip_kept_numbers_over,
    number_runs::avx512::check_blocks};

}  // namespace vesk::proxy
#endif
