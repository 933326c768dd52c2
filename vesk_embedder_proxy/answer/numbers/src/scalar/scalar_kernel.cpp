// The scalar kernel: plain C++, a byte at a time, on every processor. It is
// the reference every other kernel is tested against, so it says what each
// step means as plainly as it can: a block's masks are read byte by byte, a
// short number with the number reader itself.
#include "vesk/proxy/numbers/number_kernel.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"
#include "vesk/proxy/numbers/number_text.hpp"

#include "generic/blocks.hpp"
#include "generic/runs.hpp"
#include "kernels.hpp"

#include <cstdint>

namespace vesk::proxy {
namespace number_runs::scalar {
namespace {

BlockMasks classify(const char* p) noexcept {
    BlockMasks m;
    for (unsigned i = 0; i < static_cast<unsigned>(block); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        const char ch = p[i];
        m.digit |= number_text::is_digit(ch) ? bit : 0;
        m.zero |= ch == '0' ? bit : 0;
        m.comma |= ch == ',' ? bit : 0;
        m.point |= ch == '.' ? bit : 0;
        m.minus |= ch == '-' ? bit : 0;
    }
    return m;
}

// The end of the number at `p` when it is short (no exponent; its digits and
// the byte after them lie within `short_window` bytes of its first digit),
// kept as it is and more than `short_window` bytes before `end`; nullptr
// otherwise.
const char* short_number(const char* p, const char* end) noexcept {
    if (end - p <= short_window) {
        return nullptr;
    }
    const NumberScan scan = scan_number(p, end);
    if (!scan.as_is || scan.end - p - (*p == '-') >= short_window) {
        return nullptr;
    }
    for (const char* q = p; q != scan.end; ++q) {
        if (*q == 'e' || *q == 'E') {
            return nullptr;
        }
    }
    return scan.end;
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
            return generic::take_blocks<generic::group_blocks>(q, e, done, classify,
                                                               generic::NoGroupSkips{});
        },
        short_number);
}

const char* skip_kept_numbers_over(const char* p, const char* end,
                                   const CheckedBlocks& blocks) noexcept {
    return generic::skip_over<skip_kept_numbers>(p, end, blocks);
}

void check_blocks(CheckedBlocks& blocks, const char* text, std::size_t size) {
    check_blocks_to(blocks, generic::prepare(blocks, text, size));
}

}  // namespace number_runs::scalar

constinit const NumberKernel number_kernels::scalar{"scalar",
                                                    "",
                                                    number_runs::scalar::classify_block,
                                                    number_runs::scalar::skip_kept_numbers,
                                                    number_runs::scalar::skip_kept_numbers_over,
                                                    number_runs::scalar::check_blocks};

}  // namespace vesk::proxy
