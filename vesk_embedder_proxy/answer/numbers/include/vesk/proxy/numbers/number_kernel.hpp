#pragma once
// The kernels that take runs of numbers (number_runs.hpp) and check an
// answer's blocks (number_blocks.hpp), one per kind of vectors: the portable
// one, which is the reference, one with 32-byte vectors (AVX2) and one with
// 64-byte vectors (AVX-512 BW and VL). Every kernel gives the same results
// as the portable one; they differ only in speed.
//
// One kernel is chosen when it is first asked for, from the processor's
// features, and kept: `number_kernel()`. Each entry does the whole of one
// call (a run, a text), so the choice costs one indirect call per call, never
// one per block or per number.
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace vesk::proxy {

struct NumberKernel {
    std::string_view name;
    // The masks of the 64 bytes at `p`.
    number_runs::BlockMasks (*classify_block)(const char* p) noexcept;
    // Past the run of numbers at `p` (number_runs.hpp).
    const char* (*skip_kept_numbers)(const char* p, const char* end) noexcept;
    // The same over blocks (number_blocks.hpp) that were checked over a text
    // holding [p, end).
    const char* (*skip_kept_numbers_over)(const char* p, const char* end,
                                          const number_runs::CheckedBlocks& blocks) noexcept;
    // Checks the blocks of `text` (`size` bytes) not checked yet, as
    // `NumberBlocks::check` does past its least size.
    void (*check_blocks)(number_runs::CheckedBlocks& blocks, const char* text, std::size_t size);
};

// The kernel for this processor: the fastest of `available_kernels()`.
const NumberKernel& number_kernel() noexcept;

// The kernels this processor can run, the portable one first, then by the
// width of their vectors.
std::span<const NumberKernel* const> available_kernels() noexcept;

}  // namespace vesk::proxy
