// The kernel with 32-byte vectors (AVX2, BMI1 and BMI2): a block's masks two
// vectors at a time, and four blocks checked at once while no block of them
// has a fault.
#if defined(__x86_64__)
#include "vesk/proxy/numbers/number_kernel.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"

#include "avx2/avx2_parts.hpp"
#include "generic/blocks.hpp"
#include "generic/groups.hpp"
#include "generic/runs.hpp"
#include "kernels.hpp"
#include "sse2/sse2_parts.hpp"

namespace vesk::proxy {
namespace number_runs::avx2 {
namespace {

using avx2_parts::Group4;

// `flatten` pulls the generic templates and the lambdas passed to them into this one function, so
// the per-block work compiles with the AVX2 target instead of through calls.
__attribute__((target(VESK_AVX2_TARGET), flatten)) void check_blocks_to(CheckedBlocks& s,
                                                                        std::size_t count) {
    // A lambda does not take over the target of the function around it, so each one names it
    // again; without that the always-inline `classify` could not be inlined into it.
    generic::check_blocks(
        s, count, [](const char* q) VESK_AVX2_LAMBDA { return avx2_parts::classify(q); },
        [](CheckedBlocks& state, std::size_t i, std::size_t n)
            VESK_AVX2_LAMBDA { return generic::check_groups<Group4>(state, i, n); });
}

}  // namespace

// Reads all 64 bytes from `p` with two unaligned loads, so they must be readable, but `p` needs no
// alignment.
__attribute__((target(VESK_AVX2_TARGET))) BlockMasks classify_block(const char* p) noexcept {
    return avx2_parts::classify(p);
}

__attribute__((target(VESK_AVX2_TARGET), flatten)) const char* skip_kept_numbers(
    const char* p, const char* end) noexcept {
    return generic::skip_with(
        p, end,
        [](const char* q, const char* e, const char*& done) VESK_AVX2_LAMBDA {
            // A group of four blocks spans 3 * 62 + 64 = 250 bytes, as neighbours overlap by two.
            return generic::take_blocks<Group4::blocks>(
                q, e, done, [](const char* w) VESK_AVX2_LAMBDA { return avx2_parts::classify(w); },
                [](const char* w, const char* reach, BlockCarry& carry)
                    VESK_AVX2_LAMBDA { return generic::skip_groups<Group4>(w, reach, carry); });
        },
        [](const char* q, const char* e) { return sse2_parts::short_number(q, e); });
}

const char* skip_kept_numbers_over(const char* p, const char* end,
                                   const CheckedBlocks& blocks) noexcept {
    // The run function is a template argument, so the jumps over clean blocks call it directly,
    // not through the kernel table.
    return generic::skip_over<skip_kept_numbers>(p, end, blocks);
}

void check_blocks(CheckedBlocks& blocks, const char* text, std::size_t size) {
    // `prepare` finishes with `blocks` before the vector code starts, and its result bounds the
    // check.
    check_blocks_to(blocks, generic::prepare(blocks, text, size));
}

}  // namespace number_runs::avx2

// Constant initialization makes the table ready before any dynamic initializer runs, so choosing a
// kernel at program start cannot meet it half built.
constinit const NumberKernel number_kernels::avx2{"avx2",
                                                  "AVX2, BMI1 and BMI2",
                                                  number_runs::avx2::classify_block,
                                                  number_runs::avx2::skip_kept_numbers,
                                                  number_runs::avx2::skip_kept_numbers_over,
                                                  number_runs::avx2::check_blocks};

}  // namespace vesk::proxy
#endif
