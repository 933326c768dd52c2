// The kernels and the choice of one: which are built and which this
// processor runs, the choice (the widest, or the one the environment forces,
// and every refusal's words), the chosen kernel as the program runs, and
// every kernel's masks of a block against the scalar kernel's.
#include "vesk/proxy/numbers/number_kernel.hpp"

#include "answer/numbers/number_generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy {
namespace {

using testing::Generator;

TEST(NumberKernels, TheScalarKernelComesFirstAndRunsEverywhere) {
    ASSERT_FALSE(built_kernels().empty());
    ASSERT_FALSE(available_kernels().empty());
    EXPECT_EQ(built_kernels().front()->name, "scalar");
    EXPECT_EQ(available_kernels().front(), built_kernels().front());
#if defined(__x86_64__)
    // Every x86-64 processor has 16-byte vectors.
    ASSERT_GE(available_kernels().size(), 2u);
    EXPECT_EQ(available_kernels()[1]->name, "sse2");
    std::vector<std::string_view> names;
    for (const NumberKernel* kernel : built_kernels()) {
        names.push_back(kernel->name);
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{"scalar", "sse2", "avx2", "avx512"}));
#endif
}

TEST(NumberKernels, TheAvailableKernelsAreBuiltOnesInTheirOrder) {
    std::size_t at = 0;
    for (const NumberKernel* kernel : available_kernels()) {
        while (at < built_kernels().size() && built_kernels()[at] != kernel) {
            ++at;
        }
        ASSERT_LT(at, built_kernels().size()) << kernel->name;
    }
}

// The chosen kernel is the one the environment forces (the test runs with
// each one forced, too), else the widest this processor runs; it stays chosen.
TEST(NumberKernels, TheChosenKernelIsTheForcedOneOrTheWidest) {
    const char* const forced = std::getenv(number_kernel_variable);
    if (forced != nullptr && *forced != '\0') {
        EXPECT_EQ(number_kernel().name, forced);
    } else {
        EXPECT_EQ(&number_kernel(), available_kernels().back());
    }
    EXPECT_EQ(&number_kernel(), &number_kernel());
}

// The choice alone, over kernels that only have names.
TEST(NumberKernels, TheChoiceTakesTheForcedKernelOrSaysWhyNot) {
    static constexpr NumberKernel scalar{"scalar", "", nullptr, nullptr, nullptr, nullptr};
    static constexpr NumberKernel sse2{"sse2", "SSE2", nullptr, nullptr, nullptr, nullptr};
    static constexpr NumberKernel avx2{"avx2", "AVX2, BMI1 and BMI2", nullptr, nullptr, nullptr,
                                       nullptr};
    static constexpr std::array<const NumberKernel*, 3> built = {&scalar, &sse2, &avx2};
    static constexpr std::array<const NumberKernel*, 2> without_avx2 = {&scalar, &sse2};
    struct Case {
        std::optional<std::string_view> forced;
        bool all_run;                // else no avx2
        const NumberKernel* chosen;  // nullptr: refused...
        std::string_view error;      // ...with this text
    };
    const Case cases[] = {
        {std::nullopt, true, &avx2, ""},
        {std::nullopt, false, &sse2, ""},
        {"", true, &avx2, ""},  // set but empty: as unset
        {"scalar", true, &scalar, ""},
        {"sse2", false, &sse2, ""},
        {"avx2", true, &avx2, ""},
        {"avx2", false, nullptr,
         "VESK_PROXY_NUMBER_KERNEL=avx2: this processor lacks AVX2, BMI1 and BMI2, which that "
         "kernel needs; it runs scalar, sse2"},
        {"AVX2", true, nullptr,
         "VESK_PROXY_NUMBER_KERNEL=AVX2: no number kernel has that name (there are scalar, "
         "sse2, avx2)"},
        {"avx512", true, nullptr,
         "VESK_PROXY_NUMBER_KERNEL=avx512: no number kernel has that name (there are scalar, "
         "sse2, avx2)"},
        {" scalar", true, nullptr,
         "VESK_PROXY_NUMBER_KERNEL= scalar: no number kernel has that name (there are scalar, "
         "sse2, avx2)"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.forced.value_or("(unset)")) +
                                 (c.all_run ? " on a processor with all" : " without avx2");
        const auto chosen = c.all_run ? choose_number_kernel(c.forced, built, built)
                                      : choose_number_kernel(c.forced, built, without_avx2);
        if (c.chosen != nullptr) {
            ASSERT_TRUE(chosen.has_value()) << what << ": " << chosen.error().text;
            EXPECT_EQ(*chosen, c.chosen) << what;
        } else {
            ASSERT_FALSE(chosen.has_value()) << what;
            EXPECT_EQ(chosen.error().text, c.error) << what;
        }
    }
}

// A kernel the environment forces that cannot be had ends the program with
// the refusal on standard error, before any answer is made with another.
TEST(NumberKernelsDeathTest, AForcedKernelThatCannotRunIsRefused) {
    EXPECT_EXIT(
        {
            ::setenv(number_kernel_variable, "avx1024", 1);
            number_kernel_from_environment();
        },
        ::testing::ExitedWithCode(1),
        "^Error: VESK_PROXY_NUMBER_KERNEL=avx1024: no number kernel has that name \\(there are "
        "scalar");
    // The kernels built that this processor does not run, if any.
    for (const NumberKernel* kernel : built_kernels()) {
        bool runs = false;
        for (const NumberKernel* available : available_kernels()) {
            runs = runs || available == kernel;
        }
        if (!runs) {
            EXPECT_EXIT(
                {
                    ::setenv(number_kernel_variable, std::string(kernel->name).c_str(), 1);
                    number_kernel_from_environment();
                },
                ::testing::ExitedWithCode(1), "this processor lacks " + std::string(kernel->needs));
        }
    }
}

// Every kernel's masks of a block are the scalar kernel's, for bytes of every
// value and blocks at every alignment.
TEST(NumberKernels, EveryKernelClassifiesABlockAsTheScalarOneDoes) {
    Generator gen(0xc1a5);
    static constexpr std::string_view likely = "0123456789,.-0e]";
    std::array<char, 64 + 2 * number_runs::block> bytes{};
    for (int round = 0; round < 2000; ++round) {
        for (char& b : bytes) {
            b = gen.one_in(3) ? static_cast<char>(gen.below(256))
                              : likely[gen.below(likely.size())];
        }
        const char* const p = bytes.data() + round % 64;
        const number_runs::BlockMasks expected = available_kernels().front()->classify_block(p);
        // The scalar masks themselves, bit by bit.
        for (unsigned i = 0; i < 64; ++i) {
            const char c = p[i];
            const auto bit = [&](std::uint64_t mask) { return ((mask >> i) & 1) != 0; };
            ASSERT_EQ(bit(expected.digit), c >= '0' && c <= '9') << round << " " << i;
            ASSERT_EQ(bit(expected.zero), c == '0') << round << " " << i;
            ASSERT_EQ(bit(expected.comma), c == ',') << round << " " << i;
            ASSERT_EQ(bit(expected.point), c == '.') << round << " " << i;
            ASSERT_EQ(bit(expected.minus), c == '-') << round << " " << i;
        }
        for (const NumberKernel* kernel : available_kernels()) {
            const number_runs::BlockMasks m = kernel->classify_block(p);
            ASSERT_EQ(m.digit, expected.digit) << kernel->name << " round " << round;
            ASSERT_EQ(m.zero, expected.zero) << kernel->name << " round " << round;
            ASSERT_EQ(m.comma, expected.comma) << kernel->name << " round " << round;
            ASSERT_EQ(m.point, expected.point) << kernel->name << " round " << round;
            ASSERT_EQ(m.minus, expected.minus) << kernel->name << " round " << round;
        }
    }
}

}  // namespace
}  // namespace vesk::proxy
