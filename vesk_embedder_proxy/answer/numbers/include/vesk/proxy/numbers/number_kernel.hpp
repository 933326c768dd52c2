#pragma once
// The kernels that take runs of numbers (number_runs.hpp) and check an
// answer's blocks (number_blocks.hpp), one per set of vector instructions,
// each in a folder of its own under src/:
//   scalar   plain C++, byte by byte: the reference, built on every processor
//   sse2     16-byte vectors (every x86-64 processor)
//   avx2     32-byte vectors, four blocks at once (AVX2, BMI1 and BMI2)
//   avx512   64-byte vectors, eight blocks at once (AVX-512 F, BW and VL)
// Every kernel gives the results the scalar one gives; they differ only in
// speed.
//
// One kernel is chosen once, as the program starts, and kept:
// `number_kernel()`, the widest this processor runs, or the one named by
// `VESK_PROXY_NUMBER_KERNEL` (for tests and benchmarks). Callers never look
// at the processor's features. Each entry does the whole of one call (a run,
// a text), so the choice costs one indirect call per call, never one per
// block or per number.
#include "vesk/core/error.hpp"
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::proxy {

struct NumberKernel {
    std::string_view name;
    // What the processor needs to run it ("" for none), for the error that
    // refuses it.
    std::string_view needs;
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

// The variable that forces a kernel by its name; unset or empty, the widest
// this processor runs is taken.
inline constexpr char number_kernel_variable[] = "VESK_PROXY_NUMBER_KERNEL";

// The kernel for this processor, chosen once as the program starts, by
// `number_kernel_from_environment()`.
const NumberKernel& number_kernel() noexcept;

// The kernel `VESK_PROXY_NUMBER_KERNEL` forces, or the widest this processor
// runs. When the variable names a kernel that does not exist or that this
// processor cannot run, the program ends here with status 1, after one line
// on standard error that says why ("Error: VESK_PROXY_NUMBER_KERNEL=...").
const NumberKernel& number_kernel_from_environment() noexcept;

// Every kernel built, the scalar one first, then by the width of their
// vectors, and those of them this processor runs, in the same order.
std::span<const NumberKernel* const> built_kernels() noexcept;
std::span<const NumberKernel* const> available_kernels() noexcept;

// The kernel `forced` names among `available` (of those `built`), or, with
// none forced (nullopt or empty), the last of `available`. The error names
// the variable and says why: no kernel has that name, or this processor
// lacks what it needs (and which kernels it runs).
vesk::Result<const NumberKernel*> choose_number_kernel(
    std::optional<std::string_view> forced, std::span<const NumberKernel* const> built,
    std::span<const NumberKernel* const> available);

}  // namespace vesk::proxy
