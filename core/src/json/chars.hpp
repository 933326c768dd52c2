#pragma once
// Byte classes shared by the parts of the reader.

namespace vesk::json::detail {

constexpr bool is_digit(char c) noexcept {
    return static_cast<unsigned char>(c - '0') < 10u;
}

}  // namespace vesk::json::detail
