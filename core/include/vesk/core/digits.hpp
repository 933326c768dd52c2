#pragma once
// Runs of decimal digits, eight bytes at a time: numbers are most of the bytes
// of an embedding answer.
#include <cstdint>
#include <cstring>

namespace vesk::json {

// Whether the 8 bytes at p are all decimal digits.
inline bool eight_digits(const char* p) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    constexpr std::uint64_t high_nibbles = 0xF0F0F0F0F0F0F0F0;
    constexpr std::uint64_t nudge = 0x0606060606060606;
    constexpr std::uint64_t digit_pattern = 0x3333333333333333;
    return ((v & high_nibbles) | (((v + nudge) & high_nibbles) >> 4)) == digit_pattern;
}

// Past the digits starting at p; eight at a time while they last.
inline const char* skip_digits(const char* p, const char* end) noexcept {
    while (end - p >= 8 && eight_digits(p)) {
        p += 8;
    }
    while (p != end && static_cast<unsigned char>(*p - '0') < 10u) {
        ++p;
    }
    return p;
}

}  // namespace vesk::json
