// The choice of a kernel: those built, those this processor runs (from its
// features, read once), and the one chosen as the program starts, the widest
// or the one the environment forces.
#include "vesk/proxy/numbers/number_kernel.hpp"

#include "kernels.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vesk::proxy {
namespace {

constexpr std::array built = {
    &number_kernels::scalar,
#if defined(__x86_64__)
    &number_kernels::sse2,
    &number_kernels::avx2,
    &number_kernels::avx512,
#endif
};

// Whether this processor runs `kernel`: it has the instructions the kernel is
// built for, and the system saves the registers they use (which
// `__builtin_cpu_supports` checks too).
bool runs_here(const NumberKernel* kernel) noexcept {
#if defined(__x86_64__)
    // May run before the constructors that fill in the features.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2");
    if (kernel == &number_kernels::sse2) {
        return __builtin_cpu_supports("sse2");
    }
    if (kernel == &number_kernels::avx2) {
        return avx2;
    }
    if (kernel == &number_kernels::avx512) {
        return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
    }
#endif
    return kernel == &number_kernels::scalar;
}

// The kernels this processor runs, in the order of `built`.
struct Available {
    std::array<const NumberKernel*, built.size()> all{};
    std::size_t count = 0;
};

Available find_available() noexcept {
    Available found;
    for (const NumberKernel* kernel : built) {
        if (runs_here(kernel)) {
            found.all[found.count++] = kernel;
        }
    }
    return found;
}

std::string names_of(std::span<const NumberKernel* const> kernels) {
    std::string names;
    for (const NumberKernel* kernel : kernels) {
        names += names.empty() ? "" : ", ";
        names += kernel->name;
    }
    return names;
}

}  // namespace

std::span<const NumberKernel* const> built_kernels() noexcept {
    return built;
}

std::span<const NumberKernel* const> available_kernels() noexcept {
    static const Available available = find_available();
    return {available.all.data(), available.count};
}

vesk::Result<const NumberKernel*> choose_number_kernel(
    std::optional<std::string_view> forced, std::span<const NumberKernel* const> built,
    std::span<const NumberKernel* const> available) {
    if (!forced || forced->empty()) {
        return available.back();
    }
    const std::string setting = std::string(number_kernel_variable) + "=" + std::string(*forced);
    for (const NumberKernel* kernel : available) {
        if (kernel->name == *forced) {
            return kernel;
        }
    }
    for (const NumberKernel* kernel : built) {
        if (kernel->name == *forced) {
            return vesk::make_error(setting + ": this processor lacks " +
                                    std::string(kernel->needs) +
                                    ", which that kernel needs; it runs " + names_of(available));
        }
    }
    return vesk::make_error(setting + ": no number kernel has that name (there are " +
                            names_of(built) + ")");
}

const NumberKernel& number_kernel_from_environment() noexcept {
    const char* const value = std::getenv(number_kernel_variable);
    const auto chosen = choose_number_kernel(
        value == nullptr ? std::nullopt : std::optional<std::string_view>(value), built_kernels(),
        available_kernels());
    if (!chosen) {
        const std::string line = "Error: " + chosen.error().text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return **chosen;
}

const NumberKernel& number_kernel() noexcept {
    static const NumberKernel& chosen = number_kernel_from_environment();
    return chosen;
}

namespace {
// Chosen as the program starts, not in the first answer's time, and a kernel
// the environment forces that cannot run is refused before anything else.
[[maybe_unused]] const NumberKernel& chosen_at_start = number_kernel();
}  // namespace

}  // namespace vesk::proxy
