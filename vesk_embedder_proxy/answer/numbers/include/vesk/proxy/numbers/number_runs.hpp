#pragma once
// Runs of numbers separated by single commas ("0.12,-0.5,3,..."), the bulk of
// an embedding answer, taken many bytes at a time. A run ends before the first
// number that is not short or not kept as it is (number_text.hpp); the text
// from there on is read number by number with `scan_number`.
//
// Two ways, both exact:
// - a block of 64 bytes is classified at once into bit masks (digits, zeros,
//   commas, points, minus signs), and every rule for the numbers in it is
//   checked with a few operations on those masks (with vectors, on the masks
//   of four or eight blocks at once, one in each 64-bit lane);
// - a single number is checked within `short_window` bytes.
// The blocks of a run are laid out from its first byte to the end of the
// text, the last one moved back to end there. The rules on masks are here,
// written once for every kernel; how bytes become masks and which vectors
// apply the rules is each kernel's part (number_kernel.hpp).
#include "vesk/proxy/numbers/number_text.hpp"

#include <cstddef>
#include <cstdint>

namespace vesk::proxy {
namespace number_runs {

// Bytes of one number checked at once: a short number's digits and the byte
// after them lie within this many bytes of its first digit.
inline constexpr std::ptrdiff_t short_window = 16;
// Bytes of a block; a number of a block is at most `block_number_bytes` long,
// sign included, which keeps every digit-count rule true by itself. Blocks
// after a run's first overlap the one before by `block_context` bytes, which
// the rules of their own bytes look back into, and are `block_stride` bytes
// apart. The two rules that look further back (the length of a number, and
// what follows a fraction) take what they need from the block before; the
// rare one (zeros after "0.") reads the bytes again.
inline constexpr std::ptrdiff_t block = 64;
inline constexpr unsigned block_number_bytes = 15;
inline constexpr std::ptrdiff_t block_context = 2;
inline constexpr std::ptrdiff_t block_stride = block - block_context;

// Masks of one block, bit i for byte i: a `std::uint64_t`, or lanes of them
// (one block each) when several blocks are checked at once. The rules below
// are written for both.
template <class Mask>
struct BlockMasksOf {
    Mask digit{};
    Mask zero{};
    Mask comma{};
    Mask point{};
    Mask minus{};
};
using BlockMasks = BlockMasksOf<std::uint64_t>;

// What a block leaves to the next one, for the rules that look back further
// than `block_context` bytes.
template <class Mask>
struct BlockCarryOf {
    // Its commas.
    Mask commas{};
    // Adding a fraction's first digit to the digits carries through the
    // fraction to the byte after it. This is whether that sum carries into
    // the block's last byte, the next block's byte 1 (0 or 1), leaving out
    // what carries into the block itself: such a carry reaches its last byte
    // only through 62 digits in a row, which break the length rule first.
    Mask fraction{};
};
using BlockCarry = BlockCarryOf<std::uint64_t>;

// What the block of masks `m` leaves to the next one.
template <class Mask>
[[gnu::always_inline]] constexpr BlockCarryOf<Mask> block_carry(
    const BlockMasksOf<Mask>& m) noexcept {
    const Mask firsts = m.digit & (m.point << 1);
    return {m.comma, ((m.digit + firsts) ^ m.digit ^ firsts) >> 63};
}

template <class Mask>
struct BlockFaults {
    // The bytes the block owns that break a rule, but for the zeros after
    // "0." rule...
    Mask bad;
    // ...which only these bytes may break (the last of four zeros in a row,
    // or the third of three at the block's start): they are to be checked
    // with `five_zeros_after_zero_point`, rarely.
    Mask five_zeros_may_end;
};

// The faults of a block: one that starts a run (`run_start`) owns all its
// bytes, one after it those from byte `block_context` on, `before` coming
// from the block before (`block_carry`).
//
// Every rule looks only backwards from the byte it flags, and flags a byte of
// the number it concerns or the comma after it (a number here is what lies
// between two commas); so the numbers whose comma lies before the first
// flagged byte are exactly the good ones.
template <bool run_start, class Mask>
[[gnu::always_inline]] constexpr BlockFaults<Mask> block_faults(
    const BlockMasksOf<Mask>& m, const BlockCarryOf<Mask>& before) noexcept {
    const Mask d = m.digit;
    const Mask z = m.zero;
    const Mask c = m.comma;
    const Mask p = m.point;
    const Mask n = m.minus;
    constexpr std::uint64_t start_1 = run_start ? 1 : 0;  // a run follows commas
    constexpr std::uint64_t start_2 = run_start ? 3 : 0;
    // What the bytes 1 and 2 before each byte are.
    const Mask comma_1 = (c << 1) | start_1;  // a number's first byte
    const Mask digit_1 = d << 1;
    const Mask zero_1 = z << 1;
    const Mask point_1 = p << 1;
    const Mask comma_or_minus_2 = ((c | n) << 2) | start_2;
    const Mask point_or_comma = p | c;
    Mask bad = ~(d | n | point_or_comma);  // exponents, spaces, brackets
    bad |= n & ~comma_1;                   // a sign only in front
    bad |= point_or_comma & ~digit_1;      // a point after a digit, a number ends in one
    // (So after a comma, a sign or a point comes a digit, or a sign after a
    // comma: a comma or point there follows no digit, a sign no comma.)
    bad |= zero_1 & comma_or_minus_2 & d;  // no leading zero
    bad |= c & zero_1 & (n << 2);          // -0 is a double
    // The byte after each fraction (see `BlockCarryOf`); in a block after the
    // first, the fraction of byte 0, if any, is the block before's.
    const Mask fraction_firsts = d & point_1;
    const Mask added = fraction_firsts | (before.fraction << 1);
    const Mask after_fractions = (d + added) & ~d;
    // One point per number; no trailing zero but in x.0 (a zero 1 byte
    // before that is not the fraction's first digit).
    bad |= after_fractions & (p | (zero_1 & ~(p << 2)));
    // At most block_number_bytes bytes per number: no 16 bytes in a row
    // without a comma (the 16th is flagged). Bytes before the block count as
    // commas here...
    Mask run = ~(c | comma_1 | 1);
    run &= run << 2;
    run &= run << 4;
    run &= run << (block_number_bytes + 1 - 8);
    bad |= run;
    if constexpr (!run_start) {
        // ...so a number that goes on from the block before is too long when
        // its bytes there (after the last comma) and here from byte 2 (before
        // the first comma, i bytes) are 16 or more: when the block before has
        // no comma in its last 16 - i bytes, that is when those as a number
        // are below 1 << i. Byte 2 is flagged, one of its bytes or its comma.
        const Mask own_commas = (c >> block_context) | (std::uint64_t{1} << 62);
        const Mask first_comma = own_commas & (0 - own_commas);  // 1 << i
        const Mask last_bytes_before = before.commas >> (64 - (block_number_bytes + 1));
        bad |= ((last_bytes_before - first_comma) >> 63) << block_context;
        bad &= ~std::uint64_t{0} << block_context;
    }
    // Five zeros after "0." end at the last of four zeros in a row, in the
    // block, or of three at its start after two in the block before.
    const Mask zero_pairs = z & zero_1;
    return {bad, zero_pairs & ((zero_pairs << 2) | ((zero_pairs << 1) & 4))};
}

// 0.00000: five zeros after the point of a number that starts with 0, at the
// last zero. Exact from byte 7 on; before, bytes before the block count as
// commas when it starts a run, and nothing is flagged otherwise.
constexpr std::uint64_t five_zeros_after_zero_point(const BlockMasks& m, bool run_start) noexcept {
    const std::uint64_t z = m.zero;
    const std::uint64_t sign_or_start_7 = ((m.comma | m.minus) << 7) | (run_start ? 0x7F : 0);
    const std::uint64_t leading_zeros_6 = (z << 6) & sign_or_start_7;
    return z & (z << 1) & (z << 2) & (z << 3) & (z << 4) & (m.point << 5) & leading_zeros_6;
}

constexpr bool starts_number(char c) noexcept {
    return c == '-' || number_text::is_digit(c);
}

}  // namespace number_runs

// A run is taken by a kernel's `skip_kept_numbers` (number_kernel.hpp), and
// by `skip_kept_numbers` with the kernel chosen for this processor
// (number_blocks.hpp): past a run of numbers kept as they are, separated by
// single commas, starting at `p`, it gives the end of the last number taken
// (its comma not taken), or `p` when the first is not taken. Only short
// numbers without exponent are taken (at least every number of at most
// `short_window` bytes after its sign that is kept as it is, in a row, more
// than `short_window` bytes before the end); the rest is for `scan_number`.
// Every kernel takes the same numbers.

}  // namespace vesk::proxy
