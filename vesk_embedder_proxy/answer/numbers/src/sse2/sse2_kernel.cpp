// The kernel with 16-byte vectors (SSE2): a block's masks four vectors at a
// time, blocks checked one by one.
#if defined(__x86_64__)
#include "vesk/proxy/numbers/number_kernel.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"

#include "generic/blocks.hpp"
#include "generic/runs.hpp"
#include "kernels.hpp"
#include "sse2/sse2_parts.hpp"

namespace vesk::proxy {
namespace number_runs::sse2 {
namespace {

// Supplies the generic loops with SSE2 code for a block's masks and for short numbers, and gathers
// the entries built from them into one kernel. Runs and block checks share the same masks.
// `runs_here` must find SSE2 before the kernel is offered.
BlockMasks classify(const char* p) noexcept {
    return sse2_parts::classify(p);
}

[[gnu::flatten]] void check_blocks_to(CheckedBlocks& s, std::size_t count) {
    generic::check_blocks(s, count, classify, generic::NoGroupChecks{});
}

}  // namespace

BlockMasks classify_block(const char* p) noexcept {
    return classify(p);
}

[[gnu::flatten]] const char* skip_kept_numbers(const char* p, const char* end) noexcept {
    return generic::skip_with(
        p, end,
        [](const char* q, const char* e, const char*& done) {
            // `NoGroupSkips` returns `w` unchanged, so every block is classified singly. With 40
            // bytes left, under a block's 64, `take_blocks` returns `q` at once and the short
            // number check decides.
            return generic::take_blocks<generic::group_blocks>(q, e, done, classify,
                                                               generic::NoGroupSkips{});
        },
        [](const char* q, const char* e) { return sse2_parts::short_number(q, e); });
}

// `NumberBlocks` callers get here only when `[p, end)` lies within the checked text.
const char* skip_kept_numbers_over(const char* p, const char* end,
                                   const CheckedBlocks& blocks) noexcept {
    return generic::skip_over<skip_kept_numbers>(p, end, blocks);
}

void check_blocks(CheckedBlocks& blocks, const char* text, std::size_t size) {
    // `prepare` runs first, as its result is the count passed on.
    check_blocks_to(blocks, generic::prepare(blocks, text, size));
}

}  // namespace number_runs::sse2

// Constant initialization lets `chosen_at_start` read this during startup, whatever the order of
// files.
constinit const NumberKernel number_kernels::sse2{"sse2",
                                                  "SSE2",
                                                  number_runs::sse2::classify_block,
                                                  number_runs::sse2::skip_kept_numbers,
                                                  number_runs::sse2::skip_kept_numbers_over,
                                                  number_runs::sse2::check_blocks};

}  // namespace vesk::proxy
#endif
