// Numbers: the grammar, and exact values. Integers are read digit by digit;
// every other number goes through std::from_chars, which rounds correctly.
#include "chars.hpp"
#include "vesk/core/digits.hpp"
#include "vesk/core/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace vesk::json {

using detail::is_digit;

namespace {

// Whether a number the double conversion found out of range is too large
// (rather than too small): from the position of its first significant digit
// and its exponent. Out-of-range values lie hundreds of decades away from 1,
// so this estimate cannot pick the wrong side.
bool is_too_large(const char* first, const char* last) noexcept {
    const char* p = first;
    if (*p == '-') {
        ++p;
    }
    long long magnitude = 0;  // value lies in [10^(magnitude-1), 10^magnitude)
    bool significant = false;
    for (; p != last && is_digit(*p); ++p) {
        if (significant || *p != '0') {
            significant = true;
            ++magnitude;
        }
    }
    if (p != last && *p == '.') {
        for (++p; p != last && is_digit(*p); ++p) {
            if (significant) {
                continue;
            }
            if (*p != '0') {
                significant = true;
            } else {
                --magnitude;
            }
        }
    }
    long long exponent = 0;
    if (p != last && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (p != last && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        constexpr long long saturation = 1'000'000'000;
        for (; p != last && is_digit(*p); ++p) {
            if (exponent < saturation) {
                exponent = exponent * 10 + (*p - '0');
            }
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    return magnitude + exponent > 0;
}
bool has_nonzero_digit(const char* first, const char* last) noexcept {
    for (; first != last; ++first) {
        if (*first >= '1' && *first <= '9') {
            return true;
        }
    }
    return false;
}

}  // namespace

bool Reader::read_number(Number& out) {
    // The cursor is kept in a local in the digit loops and stored back before
    // every exit.
    const char* const first = p_;
    const char* const end = end_;
    const char* p = first;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    if (p == end) {
        p_ = p;
        return fail_here(ProblemKind::syntax, "EOF while parsing a value");
    }
    std::uint64_t magnitude = 0;
    bool too_long = false;  // more than 64 bits: read as a double
    const char lead = *p++;
    if (lead == '0') {
        if (p != end && is_digit(*p)) {
            p_ = p;
            return fail_at_next("invalid number");
        }
    } else if (is_digit(lead)) {
        magnitude = static_cast<std::uint64_t>(lead - '0');
        constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 10;
        constexpr std::uint64_t last_digit = std::numeric_limits<std::uint64_t>::max() % 10;
        for (; p != end && is_digit(*p); ++p) {
            const auto digit = static_cast<std::uint64_t>(*p - '0');
            if (magnitude >= limit && (magnitude > limit || digit > last_digit)) {
                too_long = true;
            } else {
                magnitude = magnitude * 10 + digit;
            }
        }
    } else {
        p_ = p;
        return fail_here(ProblemKind::syntax, "invalid number");
    }
    bool integer = true;
    if (p != end && *p == '.') {
        integer = false;
        ++p;
        const char* digits = p;
        p = skip_digits(p, end);
        if (p == digits) {
            p_ = p;
            return fail_at_next(p == end ? "EOF while parsing a value" : "invalid number");
        }
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        integer = false;
        const char* const mantissa_end = p;
        ++p;
        if (p != end && (*p == '+' || *p == '-')) {
            ++p;
        }
        if (p == end) {
            p_ = p;
            return fail_here(ProblemKind::syntax, "EOF while parsing a value");
        }
        if (!is_digit(*p)) {
            p_ = p + 1;
            return fail_here(ProblemKind::syntax, "invalid number");
        }
        // An exponent beyond the int32 range on a non-zero number is out of
        // range as soon as its digits say so.
        const bool positive_exponent = p[-1] != '-';
        constexpr std::int64_t exponent_limit = std::numeric_limits<std::int32_t>::max();
        std::int64_t exponent = 0;
        for (; p != end && is_digit(*p); ++p) {
            exponent = exponent * 10 + (*p - '0');
            if (exponent > exponent_limit) {
                if (positive_exponent && has_nonzero_digit(first, mantissa_end)) {
                    p_ = p + 1;
                    return fail_here(ProblemKind::syntax, "number out of range");
                }
                exponent = exponent_limit;
            }
        }
    }
    p_ = p;
    if (integer && !too_long) {
        constexpr auto int64_max =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!negative) {
            if (magnitude <= int64_max) {
                out.kind = Number::Kind::int64;
                out.i = static_cast<std::int64_t>(magnitude);
            } else {
                out.kind = Number::Kind::uint64;
                out.u = magnitude;
            }
            return true;
        }
        // "-0" keeps its sign as a double.
        if (magnitude != 0 && magnitude <= int64_max + 1) {
            out.kind = Number::Kind::int64;
            out.i = static_cast<std::int64_t>(0 - magnitude);
            return true;
        }
    }
    return to_double(first, out);
}

bool Reader::to_double(const char* first, Number& out) {
    double d = 0;
    const auto res = std::from_chars(first, p_, d);
    if (res.ec == std::errc::result_out_of_range) {
        if (is_too_large(first, p_)) {
            return fail_here(ProblemKind::syntax, "number out of range");
        }
        d = *first == '-' ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != p_) {
        return fail_here(ProblemKind::syntax, "invalid number");
    }
    out.kind = Number::Kind::double_;
    out.d = d;
    return true;
}
}  // namespace vesk::json
