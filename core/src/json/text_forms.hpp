#pragma once
// Text forms shared by the writers and the error messages.
#include "vesk/core/quoted.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::json::detail {

// Longest text `format_finite_double` writes ("-1.2345678901234567e-308" and
// "-0.00001234567890123456" are the long cases).
inline constexpr std::size_t max_double_chars = 32;

// Writes a finite double in its shortest round-trip digits, laid out as
// positional text with at least one fractional digit ("1.0", "0.001234",
// "123.5") when its decimal exponent lies in [-5, 16), and in exponent form
// otherwise ("1e21", "1.5e-7", "5e-324"). Returns the number of chars written.
std::size_t format_finite_double(double d, char* out) noexcept;

using vesk::quote_for_message;

}  // namespace vesk::json::detail
