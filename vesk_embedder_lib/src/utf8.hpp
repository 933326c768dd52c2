#pragma once
// Strict UTF-8 decoding shared by the filter (its variable must be valid
// UTF-8), the colour switch and the console escaper.
#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk::logging::detail {

struct DecodedChar {
    char32_t code_point;
    std::size_t length;  // bytes consumed
};

// Decodes the character starting at `pos`. Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are rejected (nullopt).
std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t pos) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace vesk::logging::detail
