// Numbers pass through unchanged: doubles bit for bit, integers in their
// 64-bit forms, and everything is written back in shortest form.
#include "vesk/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace {

using vesk::json::parse;
using vesk::json::write_double;

// Checks JSON numbers from both ends: numeric text goes through parse and must give the expected
// double or 64-bit integer, and doubles go through write_double and must give the expected text.
// Small helpers turn text into a double and a double into text, so that a test can chain them and
// see whether a value survives the trip. Doubles are compared by their 64 raw bits, because ==
// would take -0.0 for 0.0. Random values give breadth, while the tables pin rounding, range limits
// and layout.
std::uint64_t bits_of(double d) {
    std::uint64_t b = 0;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// A problem is recorded without stopping the caller, because ASSERT can't be used in a function
// that returns a value. The NaN returned then matches the bits of no finite value, so the caller's
// comparison fails as well. Text such as 1 parses but is held as an integer, which counts as a
// failure here.
double read_double(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v.has_value()) << text << ": " << v.error().text;
    if (!v.has_value() || !v->is_double()) {
        ADD_FAILURE() << text << " was not read as a double";
        return std::numeric_limits<double>::quiet_NaN();
    }
    return v->get_double();
}

std::string written(double d) {
    std::string out;
    write_double(d, out);
    return out;
}

// Seventeen significant digits tell every double from its neighbours, so an exact reader must
// recover the same bits. The longest results have 24 characters, as in -2.2250738585072014e-308,
// which fits the buffer with its terminator.
std::string seventeen_digits(double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

TEST(Doubles, SeventeenDigitTextIsReadExactly) {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 200000; ++i) {
        // Half uniform in (-1, 1), the other half arbitrary finite bit patterns.
        double d = unit(rng);
        if (i % 2 == 1) {
            const std::uint64_t b = rng();
            std::memcpy(&d, &b, sizeof d);
            // NaN and the infinities have no JSON number form, so those bit patterns can't make
            // the trip through text.
            if (!std::isfinite(d)) {
                continue;
            }
        }
        const std::string text = seventeen_digits(d);
        if (text.find_first_of(".e") == std::string::npos) {
            continue;  // an integer text: read as an integer, checked elsewhere
        }
        ASSERT_EQ(bits_of(read_double(text)), bits_of(d)) << text;
        // And the shortest form written back reads as the same value.
        const std::string shortest = written(d);
        ASSERT_EQ(bits_of(read_double(shortest)), bits_of(d)) << text << " -> " << shortest;
        // The shortest form has no more digits but may be laid out differently. With 17 digits
        // near 1e-5, d.dddde-05 style takes 22 characters, while the plain 0.0000 style takes 23.
        ASSERT_LE(shortest.size(), text.size() + 2) << text << " -> " << shortest;
    }
}

struct EdgeDouble {
    std::string_view text;
    double value;
    std::string_view written;
};

class DoubleEdges : public testing::TestWithParam<EdgeDouble> {};

TEST_P(DoubleEdges, ReadExactlyAndWrittenShortest) {
    const auto& c = GetParam();
    const double d = read_double(c.text);
    EXPECT_EQ(bits_of(d), bits_of(c.value)) << c.text;
    // The written form has its own column because many texts name one double:
    // 4.9406564584124654e-324 comes back as 5e-324.
    EXPECT_EQ(written(d), c.written);
}

constexpr double min_denormal = std::numeric_limits<double>::denorm_min();
constexpr double max_double = std::numeric_limits<double>::max();

// Several rows sit on rounding borders. 2.4703282292062328e-324 is just over half the smallest
// denormal, so it rounds up instead of to zero. 9007199254740993.0 is 2^53 + 1, halfway between
// two doubles, and goes to the even one, 9007199254740992.0.
INSTANTIATE_TEST_SUITE_P(
    Table, DoubleEdges,
    testing::Values(
        EdgeDouble{"5e-324", min_denormal, "5e-324"},
        EdgeDouble{"4.9406564584124654e-324", min_denormal, "5e-324"},
        EdgeDouble{"-5e-324", -min_denormal, "-5e-324"},
        EdgeDouble{"2.4703282292062328e-324", min_denormal, "5e-324"},
        EdgeDouble{"2.2250738585072011e-308", 2.2250738585072009e-308, "2.225073858507201e-308"},
        EdgeDouble{"2.2250738585072014e-308", std::numeric_limits<double>::min(),
                   "2.2250738585072014e-308"},
        EdgeDouble{"1.7976931348623157e308", max_double, "1.7976931348623157e308"},
        EdgeDouble{"-1.7976931348623157e308", -max_double, "-1.7976931348623157e308"},
        EdgeDouble{"-0.0", -0.0, "-0.0"}, EdgeDouble{"-0", -0.0, "-0.0"},
        EdgeDouble{"0.0", 0.0, "0.0"}, EdgeDouble{"0.1", 0.1, "0.1"},
        EdgeDouble{"1e23", 1e23, "1e23"},
        EdgeDouble{"9007199254740993.0", 9007199254740992.0, "9007199254740992.0"},
        EdgeDouble{"0.30000000000000004", 0.30000000000000004, "0.30000000000000004"},
        // Too small to represent: zero, with its sign.
        EdgeDouble{"1e-400", 0.0, "0.0"}, EdgeDouble{"-1e-400", -0.0, "-0.0"},
        EdgeDouble{"0e99999999999999999999", 0.0, "0.0"},
        // Integers beyond 64 bits become doubles.
        EdgeDouble{"18446744073709551616", 18446744073709551616.0, "1.8446744073709552e19"},
        EdgeDouble{"-9223372036854775809", -9223372036854775808.0, "-9.223372036854776e18"},
        EdgeDouble{"100000000000000000000000", 1e23, "1e23"}));

// The flag is_unsigned picks which of i and u holds the expected value; the other stays 0 and
// isn't compared.
struct IntegerCase {
    std::string_view text;
    bool is_unsigned;
    std::int64_t i;
    std::uint64_t u;
};

class Integers : public testing::TestWithParam<IntegerCase> {};

TEST_P(Integers, KeepTheirDigits) {
    const auto& c = GetParam();
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().text;
    if (c.is_unsigned) {
        ASSERT_TRUE(v->is_uint64()) << c.text;
        EXPECT_EQ(v->get_uint64(), c.u);
    } else {
        ASSERT_TRUE(v->is_int64()) << c.text;
        EXPECT_EQ(v->get_int64(), c.i);
    }
    EXPECT_EQ(vesk::json::to_sorted_string(*v), c.text);
}

// The rows meet at the signed limit: 9223372036854775807 must still be held as int64, and one
// more, 9223372036854775808, must be held as uint64.
INSTANTIATE_TEST_SUITE_P(
    Table, Integers,
    testing::Values(
        IntegerCase{"0", false, 0, 0}, IntegerCase{"1", false, 1, 0},
        IntegerCase{"-1", false, -1, 0},
        IntegerCase{"9223372036854775807", false, std::numeric_limits<std::int64_t>::max(), 0},
        IntegerCase{"-9223372036854775808", false, std::numeric_limits<std::int64_t>::min(), 0},
        IntegerCase{"9223372036854775808", true, 0, 9223372036854775808ULL},
        IntegerCase{"18446744073709551615", true, 0, std::numeric_limits<std::uint64_t>::max()}));

struct WrittenDouble {
    double value;
    std::string_view text;
};

class DoubleWriter : public testing::TestWithParam<WrittenDouble> {};

TEST_P(DoubleWriter, WritesShortestValidJson) {
    const auto& c = GetParam();
    const std::string text = written(c.value);
    EXPECT_EQ(text, c.text);
    // Non-finite values are written as null, which doesn't read back as a double, so only finite
    // ones make the return trip.
    if (std::isfinite(c.value)) {
        EXPECT_EQ(bits_of(read_double(text)), bits_of(c.value)) << text;
    }
}

// The rows fix where the layout changes: 1e15 is written out in full but 1e16 with an exponent,
// and 0.00001 in full but 1e-6 with an exponent. Whole values keep a ".0", without which 1.0 would
// read back as an integer.
INSTANTIATE_TEST_SUITE_P(
    Table, DoubleWriter,
    testing::Values(WrittenDouble{1.0, "1.0"}, WrittenDouble{0.5, "0.5"},
                    WrittenDouble{-2.0, "-2.0"}, WrittenDouble{123.456, "123.456"},
                    WrittenDouble{1e21, "1e21"}, WrittenDouble{1.5e-7, "1.5e-7"},
                    WrittenDouble{0.00001, "0.00001"}, WrittenDouble{0.000012345, "0.000012345"},
                    WrittenDouble{1e-6, "1e-6"}, WrittenDouble{1e15, "1000000000000000.0"},
                    WrittenDouble{1e16, "1e16"}, WrittenDouble{1.2345e16, "1.2345e16"},
                    WrittenDouble{123456789012345.6, "123456789012345.6"},
                    WrittenDouble{-1.5e300, "-1.5e300"}, WrittenDouble{0.0, "0.0"},
                    WrittenDouble{-0.0, "-0.0"},
                    WrittenDouble{std::numeric_limits<double>::quiet_NaN(), "null"},
                    WrittenDouble{std::numeric_limits<double>::infinity(), "null"},
                    WrittenDouble{-std::numeric_limits<double>::infinity(), "null"}));

TEST(DoubleWriter, AppendsToWhatIsThere) {
    std::string out = "[";
    write_double(2.5, out);
    out += ',';
    write_double(3.0, out);
    EXPECT_EQ(out, "[2.5,3.0");
}

}  // namespace
