// An answer's blocks checked as they are read, and runs of numbers taken over
// them, by the kernel chosen for this processor (or the one given).
#include "vesk/proxy/numbers/number_blocks.hpp"

#include "vesk/proxy/numbers/number_kernel.hpp"

#include <cstdint>

namespace vesk::proxy {

void NumberBlocks::check(const char* text, std::size_t size) {
    check(text, size, number_kernel());
}

void NumberBlocks::check(const char* text, std::size_t size, const NumberKernel& kernel) {
    if (size >= min_checked_bytes) {
        kernel.check_blocks(found_, text, size);
    }
}

const char* skip_kept_numbers(const char* p, const char* end, const NumberBlocks* blocks) noexcept {
    // Most array elements start no number: they cost no call of a kernel.
    if (p == end || !number_runs::starts_number(*p)) {
        return p;
    }
    const NumberKernel& kernel = number_kernel();
    const number_runs::CheckedBlocks* const s = blocks == nullptr ? nullptr : &blocks->found();
    // Only a text these blocks were checked over (compared as addresses, as
    // `p` may lie in any other).
    const auto address = [](const char* q) { return reinterpret_cast<std::uintptr_t>(q); };
    if (s == nullptr || s->text == nullptr || address(p) < address(s->text) ||
        address(end) > address(s->text) + s->size) {
        return kernel.skip_kept_numbers(p, end);
    }
    return kernel.skip_kept_numbers_over(p, end, *s);
}

}  // namespace vesk::proxy
