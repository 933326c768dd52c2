#pragma once
// Runs of numbers separated by single commas ("0.12,-0.5,3,..."), the bulk of
// an embedding answer, taken many bytes at a time. A run ends before the first
// number that is not short or not kept as it is (number_text.hpp); the text
// from there on is read number by number with `scan_number`.
//
// Two ways, both exact:
// - a block of 64 bytes is classified at once into bit masks (digits, zeros,
//   commas, points, minus signs), and every rule for the numbers in it is
//   checked with a few operations on those masks;
// - a single number is checked within 16 bytes.
#include "vesk/proxy/number_text.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk::proxy {
namespace number_runs {

// Bytes of one number checked at once by `short_number_as_is`.
inline constexpr std::ptrdiff_t short_window = 16;
// Bytes of a block; a number of a block is at most `block_number_bytes` long,
// sign included, which keeps every digit-count rule true by itself. Blocks
// after a run's first overlap the one before by `block_context` bytes, which
// their rules look back into, and are `block_stride` bytes apart.
inline constexpr std::ptrdiff_t block = 64;
inline constexpr unsigned block_number_bytes = 15;
inline constexpr std::ptrdiff_t block_context = 16;
inline constexpr std::ptrdiff_t block_stride = block - block_context;

// Masks of one block, bit i for byte i.
struct BlockMasks {
    std::uint64_t digit = 0;
    std::uint64_t zero = 0;
    std::uint64_t comma = 0;
    std::uint64_t point = 0;
    std::uint64_t minus = 0;
};

// The masks of the 64 bytes at p, with the widest vectors the processor has.
BlockMasks classify_block(const char* p) noexcept;
// The same as processors without 32-byte vectors compute it.
BlockMasks classify_block_without_avx2(const char* p) noexcept;

// The bytes of a block that break a rule for the numbers in it, when the
// block starts at a number's first byte (`at_run_start`) or anywhere in a run.
// Every rule looks only backwards from the byte it flags, and flags a byte no
// later than the comma after the number it concerns; so the numbers whose
// comma lies before the first flagged byte are exactly the good ones, and a
// rule that needs up to 16 bytes before a byte is exact from byte 16 on in a
// block that starts anywhere.
[[gnu::always_inline]] constexpr std::uint64_t block_faults(const BlockMasks& m,
                                                            bool at_run_start) noexcept {
    const std::uint64_t d = m.digit;
    const std::uint64_t z = m.zero;
    const std::uint64_t c = m.comma;
    const std::uint64_t p = m.point;
    const std::uint64_t n = m.minus;
    const std::uint64_t starts = (c << 1) | (at_run_start ? 1u : 0u);  // a number's first byte
    const std::uint64_t first_digits = (starts & ~n) | (n << 1);       // after the sign
    const std::uint64_t leading_zeros = first_digits & z;
    std::uint64_t bad = ~(d | c | p | n);  // exponents, spaces, brackets
    bad |= n & ~starts;                    // a sign only in front
    bad |= first_digits & ~d;              // then a digit
    bad |= (leading_zeros << 1) & d;       // no leading zero
    bad |= c & (z << 1) & (n << 2);        // -0 is a double
    bad |= p & ~(d << 1);                  // a point after a digit...
    bad |= (p << 1) & ~d;                  // ...and before one
    bad |= c & ~(d << 1);                  // a number ends in a digit
    const std::uint64_t fraction_firsts = d & (p << 1);
    const std::uint64_t after_fractions = (d + fraction_firsts) & ~d;
    bad |= after_fractions & p;                              // one point per number
    bad |= after_fractions & ((z & ~fraction_firsts) << 1);  // no trailing zero but in x.0
    // 0.00000: five zeros after the point of a number that starts with 0.
    bad |= z & (z << 1) & (z << 2) & (z << 3) & (z << 4) & (p << 5) & (leading_zeros << 6);
    // At most block_number_bytes bytes per number: a comma after 16 others is bad.
    const std::uint64_t others = ~c;
    std::uint64_t run = others & (others << 1);
    run &= run << 2;
    run &= run << 4;
    run &= run << (block_number_bytes + 1 - 8);
    bad |= c & (run << 1);
    return bad;
}

// The offset of the last comma in a block that starts a run and follows a
// number kept as it is, all numbers before it being kept as well; 0 when the
// block's first number is not one.
constexpr unsigned kept_numbers_in_block(const BlockMasks& m) noexcept {
    const std::uint64_t bad = block_faults(m, true);
    const std::uint64_t good =
        bad == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << __builtin_ctzll(bad)) - 1;
    const std::uint64_t commas = m.comma & good;
    return commas == 0 ? 0u : 63u - static_cast<unsigned>(__builtin_clzll(commas));
}

// The end of the number at `p` when it is short (no exponent; its digits and
// the byte after them lie within `short_window` bytes of its first digit) and
// kept as it is; nullptr otherwise. Within the window every digit-count rule
// holds by itself, so only the layout is checked.
inline const char* short_number_as_is(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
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
#else
    const NumberScan scan = scan_number(p, end);
    if (!scan.as_is || scan.end - p - (*p == '-') >= short_window) {
        return nullptr;
    }
    for (const char* q = p; q != scan.end; ++q) {
        if (*q == 'e' || *q == 'E') {
            return nullptr;
        }
    }
    return end - p > short_window ? scan.end : nullptr;
#endif
}

constexpr bool starts_number(char c) noexcept {
    return c == '-' || number_text::is_digit(c);
}

}  // namespace number_runs

// Past a run of numbers kept as they are, separated by single commas, starting
// at `p`: the end of the last number taken (its comma not taken), or `p` when
// the first is not taken. Only short numbers without exponent are taken (at
// least every number `short_number_as_is` takes, in a row); the rest is for
// `scan_number`.
const char* skip_kept_numbers(const char* p, const char* end) noexcept;

}  // namespace vesk::proxy
