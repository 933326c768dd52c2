#pragma once
// Strings of JSON text for the text path of the answer: the fast run over
// bytes a string holds as they are, and decoding a string with escapes the
// way the JSON reader does (same escapes, same surrogate rules, same UTF-8
// check), failing wherever the reader reports a problem.
#include "vesk/core/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vesk::proxy::answer_text {

// Past the bytes from `p` that a string holds as they are and the writer
// writes unchanged: 0x20 to 0x7f except the quote and the backslash.
inline const char* skip_plain(const char* p, const char* end) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    while (end - p >= 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, p, sizeof v);
        const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        const std::uint64_t below_space = (v - ones * 0x20) & ~v & highs;
        const std::uint64_t special =
            below_space | zero_byte(v ^ (ones * '"')) | zero_byte(v ^ (ones * '\\')) | (v & highs);
        if (special != 0) {
            break;
        }
        p += 8;
    }
    while (p != end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            break;
        }
        ++p;
    }
    return p;
}

using vesk::json::utf8_length;  // the JSON reader's rule, shared

// Decodes the string whose contents start at `p` (after its opening quote)
// into `out` (appended). On success `p` is past the closing quote. False where
// the reader reports a problem: control characters, bad escapes, lone
// surrogates, invalid UTF-8, no closing quote.
bool decode_string(const char*& p, const char* end, std::string& out);

}  // namespace vesk::proxy::answer_text
