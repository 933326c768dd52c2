#pragma once
#include <cstddef>

namespace vesk::json {

// Length of the valid UTF-8 sequence starting at p (a byte >= 0x80), or 0
// when the bytes there are not one (overlong, surrogate, beyond U+10FFFF or
// cut off by `end`).
std::size_t utf8_length(const char* p, const char* end) noexcept;

}  // namespace vesk::json
