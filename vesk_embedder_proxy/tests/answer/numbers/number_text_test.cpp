// Number texts: which are kept as they are (exactly those the writer writes
// the same), where they end, and runs of them taken many bytes at a time.
#include "vesk/proxy/numbers/number_text.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/numbers/number_kernel.hpp"
#include "vesk/proxy/numbers/number_runs.hpp"

#include "answer/answer_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::proxy {
namespace {

using testing::Generator;

struct NumberCase {
    std::string_view text;
    bool as_is;
};

const NumberCase number_cases[] = {
    {"0", true},
    {"-0", false},
    {"7", true},
    {"-7", true},
    {"9223372036854775807", true},
    {"9223372036854775808", true},
    {"18446744073709551615", true},
    {"18446744073709551616", false},
    {"-9223372036854775808", true},
    {"-9223372036854775809", false},
    {"123456789012345678901234567890", false},
    {"1.0", true},
    {"100.0", true},
    {"1.50", false},
    {"1E2", false},
    {"1e2", false},
    {"0.1", true},
    {"0.0", true},
    {"-0.0", true},
    {"0.00", false},
    {"1e21", true},
    {"1e+21", false},
    {"1E21", false},
    {"1.5e-7", true},
    {"1e-7", true},
    {"1e-6", true},
    {"1e-5", false},
    {"0.00001", true},
    {"0.000001", false},
    {"1e15", false},
    {"1e16", true},
    {"1000000000000000.0", true},
    {"10000000000000000.0", false},
    {"123456789012345.0", true},
    {"1234567890123456.0", false},
    {"0.123456789012345", true},
    {"0.1234567890123456", false},
    {"0.30000000000000004", false},
    {"-0.0234567891", true},
    {"1.5e07", false},
    {"1.0e21", false},
    {"5e-324", false},
    {"1e300", true},
    {"1e301", false},
    {"1e-300", true},
    {"1e-301", false},
    {"0e5", false},
    {"12.5", true},
    {"-12.25", true},
    {"1234567890123456", true},
    {"9.99999999999999e22", true},
};

TEST(NumberText, KeptExactlyWhenTheWriterWritesTheSameText) {
    for (const NumberCase& c : number_cases) {
        const char* first = c.text.data();
        const char* last = first + c.text.size();
        const NumberScan scan = scan_number(first, last);
        ASSERT_EQ(scan.end, last) << c.text;
        EXPECT_EQ(scan.as_is, c.as_is) << c.text;
        auto parsed = json::parse(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        if (scan.as_is) {
            EXPECT_EQ(json::to_sorted_string(*parsed), c.text);
        }
    }
}

TEST(NumberText, StopsWhereTheNumberEnds) {
    const std::string_view texts[] = {"12,", "1.5]", "-0}", "1e5 ", "0x"};
    for (const std::string_view text : texts) {
        const NumberScan scan = scan_number(text.data(), text.data() + text.size());
        EXPECT_EQ(scan.end, text.data() + text.size() - 1) << text;
    }
    for (const std::string_view text : {"-", "01", "1.", "1.e5", "1e", "1e-", "a", "-a"}) {
        EXPECT_EQ(scan_number(text.data(), text.data() + text.size()).end, nullptr) << text;
    }
}

TEST(NumberText, GeneratedNumbersKeptOnlyWhenWrittenTheSame) {
    Generator gen(0xfeed);
    std::size_t kept = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        gen.number(text);
        const NumberScan scan = scan_number(text.data(), text.data() + text.size());
        ASSERT_EQ(scan.end, text.data() + text.size()) << text;
        if (!scan.as_is) {
            continue;
        }
        ++kept;
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        ASSERT_EQ(json::to_sorted_string(*parsed), text);
    }
    EXPECT_GT(kept, 200000u / 10);
}

// A text of `count` generated numbers separated by commas, then `tail`.
std::string number_list(Generator& gen, std::size_t count, std::string_view tail) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) {
            text += ',';
        }
        gen.number(text);
    }
    text += tail;
    return text;
}

bool has_exponent(const char* first, const char* last) {
    return std::string_view(first, static_cast<std::size_t>(last - first)).find_first_of("eE") !=
           std::string_view::npos;
}

// Every kernel's classifying of a block gives the masks a byte-by-byte look
// gives.
TEST(NumberRuns, BlockMasksAreThoseOfTheBytes) {
    Generator gen(0xc1a5);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        while (text.size() < number_runs::block) {
            const std::size_t pick = gen.below(4);
            if (pick == 0) {
                gen.number(text);
            } else if (pick == 1) {
                text += ",";
            } else if (pick == 2) {
                gen.string(text);
            } else {
                text += static_cast<char>(gen.below(256));
            }
        }
        number_runs::BlockMasks expected;
        for (std::size_t k = 0; k < number_runs::block; ++k) {
            const std::uint64_t bit = std::uint64_t{1} << k;
            const char c = text[k];
            expected.digit |= (c >= '0' && c <= '9') ? bit : 0;
            expected.zero |= c == '0' ? bit : 0;
            expected.comma |= c == ',' ? bit : 0;
            expected.point |= c == '.' ? bit : 0;
            expected.minus |= c == '-' ? bit : 0;
        }
        for (const NumberKernel* kernel : available_kernels()) {
            const number_runs::BlockMasks m = kernel->classify_block(text.data());
            ASSERT_EQ(m.digit, expected.digit) << kernel->name << ": " << text;
            ASSERT_EQ(m.zero, expected.zero) << kernel->name << ": " << text;
            ASSERT_EQ(m.comma, expected.comma) << kernel->name << ": " << text;
            ASSERT_EQ(m.point, expected.point) << kernel->name << ": " << text;
            ASSERT_EQ(m.minus, expected.minus) << kernel->name << ": " << text;
        }
    }
}

// The offset of the last comma in a block that starts a run and follows a
// number kept as it is, all numbers before it being kept as well, by the
// block rules; 0 when the block's first number is not one.
unsigned kept_numbers_in_block(const number_runs::BlockMasks& m) {
    using namespace number_runs;
    const BlockFaults<std::uint64_t> faults = block_faults<true>(m, BlockCarry{});
    const std::uint64_t bad =
        faults.bad | (faults.five_zeros_may_end != 0 ? five_zeros_after_zero_point(m, true) : 0);
    const std::uint64_t good =
        bad == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << __builtin_ctzll(bad)) - 1;
    const std::uint64_t commas = m.comma & good;
    return commas == 0 ? 0u : 63u - static_cast<unsigned>(__builtin_clzll(commas));
}

// A block of 64 bytes: the offset of the comma after the last of its leading
// numbers that are kept, at most 15 bytes long (sign included), without
// exponent and each followed by a comma inside the block.
TEST(NumberRuns, BlockTakesExactlyItsLeadingKeptNumbers) {
    Generator gen(0xb10c);
    std::size_t taken = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string text = number_list(gen, 1 + gen.below(12), gen.one_in(2) ? "]" : ",1");
        text.resize(std::max<std::size_t>(text.size(), number_runs::block), ' ');
        const char* const first = text.data();
        const char* const block_end = first + number_runs::block;
        unsigned expected = 0;
        for (const char* p = first;;) {
            const NumberScan scan = scan_number(p, first + text.size());
            if (scan.end == nullptr || !scan.as_is || has_exponent(p, scan.end) ||
                scan.end - p > 15 || scan.end >= block_end || *scan.end != ',') {
                break;
            }
            expected = static_cast<unsigned>(scan.end - first);
            p = scan.end + 1;
        }
        taken += expected != 0;
        ASSERT_EQ(kept_numbers_in_block(number_kernel().classify_block(first)), expected) << text;
    }
    EXPECT_GT(taken, 50000u / 10);
}

// The end of the number at `p` when the one-number check takes it: kept as it
// is, without exponent, less than `short_window` bytes after its sign, more
// than `short_window` bytes before the end; nullptr otherwise.
const char* one_number_end(const char* p, const char* end) {
    if (end - p <= number_runs::short_window) {
        return nullptr;
    }
    const NumberScan scan = scan_number(p, end);
    if (scan.end == nullptr || !scan.as_is ||
        std::string_view(p, static_cast<std::size_t>(scan.end - p)).find_first_of("eE") !=
            std::string_view::npos ||
        scan.end - p - (*p == '-') >= number_runs::short_window) {
        return nullptr;
    }
    return scan.end;
}

// Runs of numbers taken at once, by every kernel: only numbers kept as they
// are, and at least the longest leading run that the one-number check takes.
TEST(NumberRuns, RunsTakeKeptNumbersOnly) {
    Generator gen(0xabc);
    for (int i = 0; i < 20000; ++i) {
        const std::string text =
            number_list(gen, 1 + gen.below(30), gen.one_in(2) ? "]" : "]                ");
        const char* const first = text.data();
        const char* const end = first + text.size();
        // What the one-number check alone takes.
        const char* one_by_one = first;
        for (const char* p = first;;) {
            const char* const after = one_number_end(p, end);
            if (after == nullptr) {
                break;
            }
            one_by_one = after;
            if (*after != ',') {
                break;
            }
            p = after + 1;
        }
        for (const NumberKernel* kernel : available_kernels()) {
            const char* const run = kernel->skip_kept_numbers(first, end);
            ASSERT_GE(run, one_by_one) << kernel->name << ": " << text;
            // Everything taken is numbers kept as they are, one comma apart.
            for (const char* p = first; p < run;) {
                const NumberScan scan = scan_number(p, end);
                ASSERT_TRUE(scan.end != nullptr && scan.as_is && scan.end <= run)
                    << kernel->name << ": " << text;
                ASSERT_TRUE(scan.end == run || *scan.end == ',') << kernel->name << ": " << text;
                p = scan.end + 1;
            }
        }
    }
}
}  // namespace
}  // namespace vesk::proxy
