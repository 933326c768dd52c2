#pragma once
// Reading one JSON number from text, and telling whether the JSON writer would
// write the value read from it as exactly the same bytes. Such a number is
// copied from an upstream answer as it is; any other is parsed and formatted.
//
// How the reader and the writer treat numbers (vesk/core/json.hpp):
// - an integer (no fraction, no exponent) is held as a 64-bit signed or
//   unsigned integer when it fits, and written in plain decimal; "-0" and
//   integers beyond the 64-bit range become doubles;
// - everything else is held as the nearest double and written in its shortest
//   round-trip digits: positionally with at least one fractional digit when
//   the decimal exponent lies in [-5, 16) ("1.0", "100.0", "0.00012"), else in
//   exponent form ("1e21", "1.5e-7").
//
// A text is kept as it is only when it has that layout and at most 15
// significant digits: any decimal of up to 15 digits in the normal range of
// doubles comes back from its double as the same digits, and no shorter ones,
// so the writer's digits are the text's own. Longer texts are always
// reformatted, even when they happen to be shortest already.
#include "vesk/core/digits.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk::proxy {

struct NumberScan {
    // Past the number; nullptr when the text at the start is not a JSON number.
    const char* end = nullptr;
    // The writer writes the value the reader takes from the text as these bytes.
    bool as_is = false;
};

namespace number_text {

// Most significant digits a text kept as it is may have.
inline constexpr std::size_t max_kept_digits = 15;
// Decimal exponents written positionally: [first_positional, last_positional].
inline constexpr int first_positional = -5;
inline constexpr int last_positional = 15;
// Exponents of kept texts in exponent form stay well inside the normal range.
inline constexpr int max_kept_exponent = 300;
inline constexpr std::size_t max_exponent_digits = 3;
// 2^63 and 2^64 - 1: the largest magnitudes of negative and positive integers.
inline constexpr char int64_min_digits[] = "9223372036854775808";
inline constexpr char uint64_max_digits[] = "18446744073709551615";

constexpr bool is_digit(char c) noexcept {
    return static_cast<unsigned char>(c - '0') < 10u;
}

using vesk::json::eight_digits;
using vesk::json::skip_digits;

// Digits no larger than `limit` (a digit string of the same length, or longer).
inline bool digits_at_most(const char* first, std::size_t n, const char* limit,
                           std::size_t limit_size) noexcept {
    return n < limit_size || (n == limit_size && std::memcmp(first, limit, n) <= 0);
}

inline bool integer_as_is(bool negative, const char* first, const char* last) noexcept {
    const auto n = static_cast<std::size_t>(last - first);
    if (negative) {
        if (n == 1 && *first == '0') {
            return false;  // -0 is the double -0.0
        }
        return digits_at_most(first, n, int64_min_digits, sizeof int64_min_digits - 1);
    }
    return digits_at_most(first, n, uint64_max_digits, sizeof uint64_max_digits - 1);
}

// Without exponent: [int_first, int_last) "." [frac_first, frac_last).
inline bool positional_as_is(const char* int_first, const char* int_last, const char* frac_first,
                             const char* frac_last) noexcept {
    const auto int_size = static_cast<std::size_t>(int_last - int_first);
    const auto frac_size = static_cast<std::size_t>(frac_last - frac_first);
    if (*int_first == '0') {
        // 0.000ddd: at most four zeros after the point, no trailing zero.
        std::size_t zeros = 0;
        while (zeros < frac_size && frac_first[zeros] == '0') {
            ++zeros;
        }
        if (zeros == frac_size) {
            return frac_size == 1;  // zero is written "0.0"
        }
        return frac_last[-1] != '0' && zeros <= static_cast<std::size_t>(-first_positional - 1) &&
               frac_size - zeros <= max_kept_digits;
    }
    if (int_size > static_cast<std::size_t>(last_positional + 1)) {
        return false;
    }
    if (frac_size == 1 && *frac_first == '0') {
        // A whole number: its significant digits end at its last non-zero one.
        const char* last = int_last;
        while (last[-1] == '0') {
            --last;
        }
        return static_cast<std::size_t>(last - int_first) <= max_kept_digits;
    }
    return frac_last[-1] != '0' && int_size + frac_size <= max_kept_digits;
}

// d[.ddd]e[-]x: one non-zero digit before the point, no trailing zero after
// it, an exponent without sign "+" or leading zeros, outside the positional range.
inline bool exponent_as_is(const char* int_first, const char* int_last, const char* frac_first,
                           const char* frac_last, bool exponent_negative, const char* exp_first,
                           const char* exp_last) noexcept {
    const auto frac_size = static_cast<std::size_t>(frac_last - frac_first);
    const auto exp_size = static_cast<std::size_t>(exp_last - exp_first);
    if (int_last - int_first != 1 || *int_first == '0') {
        return false;
    }
    if (frac_size != 0 && (frac_last[-1] == '0' || 1 + frac_size > max_kept_digits)) {
        return false;
    }
    if (*exp_first == '0' || exp_size > max_exponent_digits) {
        return false;
    }
    int exponent = 0;
    for (const char* p = exp_first; p != exp_last; ++p) {
        exponent = exponent * 10 + (*p - '0');
    }
    if (exponent_negative) {
        exponent = -exponent;
    }
    const bool outside = exponent > last_positional || exponent < first_positional;
    return outside && exponent <= max_kept_exponent && exponent >= -max_kept_exponent;
}

}  // namespace number_text

// Reads the number starting at `first` (before `end`) by the JSON grammar.
inline NumberScan scan_number(const char* const first, const char* const end) noexcept {
    using namespace number_text;
    const char* p = first;
    const bool negative = p != end && *p == '-';
    if (negative) {
        ++p;
    }
    if (p == end) {
        return {};
    }
    const char* const int_first = p;
    if (*p == '0') {
        ++p;
        if (p != end && is_digit(*p)) {
            return {};
        }
    } else if (is_digit(*p)) {
        p = skip_digits(p + 1, end);
    } else {
        return {};
    }
    const char* const int_last = p;
    const char* frac_first = p;
    const char* frac_last = p;
    const bool has_fraction = p != end && *p == '.';
    if (has_fraction) {
        frac_first = ++p;
        p = skip_digits(p, end);
        frac_last = p;
        if (frac_first == frac_last) {
            return {};
        }
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        const bool lower = *p == 'e';
        ++p;
        bool exponent_negative = false;
        bool plus = false;
        if (p != end && (*p == '+' || *p == '-')) {
            exponent_negative = *p == '-';
            plus = *p == '+';
            ++p;
        }
        const char* const exp_first = p;
        p = skip_digits(p, end);
        if (p == exp_first) {
            return {};
        }
        return {p, lower && !plus &&
                       exponent_as_is(int_first, int_last, frac_first, frac_last, exponent_negative,
                                      exp_first, p)};
    }
    if (!has_fraction) {
        return {p, integer_as_is(negative, int_first, int_last)};
    }
    return {p, positional_as_is(int_first, int_last, frac_first, frac_last)};
}

}  // namespace vesk::proxy
