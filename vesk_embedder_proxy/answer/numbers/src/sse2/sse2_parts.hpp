#pragma once
// With 16-byte vectors (SSE2, on every x86-64 processor): a block's masks
// four vectors at a time, and one short number checked within one vector,
// which the kernels with wider vectors use too.
#include "vesk/proxy/numbers/number_runs.hpp"

#include <cstdint>

#include <emmintrin.h>

namespace vesk::proxy::number_runs::sse2_parts {

// Digits moved to the lowest signed byte values ('0' to -128) are the bytes
// below -118: one addition and one comparison.
inline constexpr char digits_to_lowest = static_cast<char>(0x80 - '0');
inline constexpr char above_lowest_digits = static_cast<char>(-128 + 10);

[[gnu::always_inline]] inline BlockMasks classify(const char* p) noexcept {
    BlockMasks m;
    const auto mask = [](__m128i x) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x)));
    };
    for (unsigned i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(digits_to_lowest));
        const unsigned shift = 16u * i;
        m.digit |= mask(_mm_cmpgt_epi8(_mm_set1_epi8(above_lowest_digits), moved)) << shift;
        m.zero |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('0'))) << shift;
        m.comma |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))) << shift;
        m.point |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))) << shift;
        m.minus |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))) << shift;
    }
    return m;
}

// The end of the number at `p` when it is short (no exponent; its digits and
// the byte after them lie within `short_window` bytes of its first digit),
// kept as it is and more than `short_window` bytes before `end`; nullptr
// otherwise. Within the window every digit-count rule holds by itself, so
// only the layout is checked.
[[gnu::always_inline]] inline const char* short_number(const char* p, const char* end) noexcept {
    static_assert(short_window == 16, "one vector");
    if (end - p <= short_window) {
        return nullptr;  // the sign and the window
    }
    const bool negative = *p == '-';
    const char* const q = p + negative;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    // One bit per byte that is not a digit, and one past the window.
    const unsigned other = (~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFFu) | 0x10000u;
    const auto int_size = static_cast<unsigned>(__builtin_ctz(other));
    if (int_size == 0 || int_size == short_window || (q[0] == '0' && int_size > 1)) {
        return nullptr;
    }
    const char c = q[int_size];
    if (c == '.') {
        const auto frac_size = static_cast<unsigned>(__builtin_ctz(other >> (int_size + 1)));
        const unsigned size = int_size + 1 + frac_size;
        if (frac_size == 0 || size >= short_window || q[size] == 'e' || q[size] == 'E') {
            return nullptr;
        }
        if (q[size - 1] == '0') {
            // A trailing zero only in "<whole number>.0" (zero too).
            return frac_size == 1 ? q + size : nullptr;
        }
        if (q[0] == '0') {
            // 0.000ddd: not five zeros after the point.
            const auto zeros =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('0'))));
            if (((zeros >> 2) & 0x1Fu) == 0x1Fu) {
                return nullptr;
            }
        }
        return q + size;
    }
    if (c == 'e' || c == 'E' || (negative && q[0] == '0')) {
        return nullptr;  // an exponent, or -0
    }
    return q + int_size;
}

}  // namespace vesk::proxy::number_runs::sse2_parts
