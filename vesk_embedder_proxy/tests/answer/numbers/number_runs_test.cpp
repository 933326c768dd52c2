// Runs of numbers taken many bytes at a time: `skip_kept_numbers` (with and
// without 32-byte vectors) against the previous reference, a copy of the
// implementation it replaced, on generated texts that put every kind of number
// at every place relative to the blocks, with the text ending at every byte.
#include "vesk/proxy/numbers/number_runs.hpp"

#include "answer/numbers/number_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk::proxy {
namespace {

// The previous reference: `skip_kept_numbers` as it was when blocks were
// classified on their own, 48 bytes apart and overlapping by 16 bytes that
// their rules looked back into. Kept unchanged so that every later version is
// checked against the same answers.
namespace previous_reference {

constexpr std::ptrdiff_t short_window = 16;
constexpr std::ptrdiff_t block = 64;
constexpr unsigned block_number_bytes = 15;
constexpr std::ptrdiff_t block_context = 16;
constexpr std::ptrdiff_t block_stride = block - block_context;

struct BlockMasks {
    std::uint64_t digit = 0;
    std::uint64_t zero = 0;
    std::uint64_t comma = 0;
    std::uint64_t point = 0;
    std::uint64_t minus = 0;
};

BlockMasks classify(const char* p) {
    BlockMasks m;
    for (unsigned i = 0; i < static_cast<unsigned>(block); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        const char ch = p[i];
        m.digit |= number_text::is_digit(ch) ? bit : 0;
        m.zero |= ch == '0' ? bit : 0;
        m.comma |= ch == ',' ? bit : 0;
        m.point |= ch == '.' ? bit : 0;
        m.minus |= ch == '-' ? bit : 0;
    }
    return m;
}

std::uint64_t block_faults(const BlockMasks& m, bool at_run_start) {
    const std::uint64_t d = m.digit;
    const std::uint64_t z = m.zero;
    const std::uint64_t c = m.comma;
    const std::uint64_t p = m.point;
    const std::uint64_t n = m.minus;
    const std::uint64_t starts = (c << 1) | (at_run_start ? 1u : 0u);
    const std::uint64_t first_digits = (starts & ~n) | (n << 1);
    const std::uint64_t leading_zeros = first_digits & z;
    std::uint64_t bad = ~(d | c | p | n);
    bad |= n & ~starts;
    bad |= first_digits & ~d;
    bad |= (leading_zeros << 1) & d;
    bad |= c & (z << 1) & (n << 2);
    bad |= p & ~(d << 1);
    bad |= (p << 1) & ~d;
    bad |= c & ~(d << 1);
    const std::uint64_t fraction_firsts = d & (p << 1);
    const std::uint64_t after_fractions = (d + fraction_firsts) & ~d;
    bad |= after_fractions & p;
    bad |= after_fractions & ((z & ~fraction_firsts) << 1);
    bad |= z & (z << 1) & (z << 2) & (z << 3) & (z << 4) & (p << 5) & (leading_zeros << 6);
    const std::uint64_t others = ~c;
    std::uint64_t run = others & (others << 1);
    run &= run << 2;
    run &= run << 4;
    run &= run << (block_number_bytes + 1 - 8);
    bad |= c & (run << 1);
    return bad;
}

const char* short_number_as_is(const char* p, const char* end) {
#if defined(__SSE2__)
    if (end - p <= short_window) {
        return nullptr;
    }
    const bool negative = *p == '-';
    const char* const q = p + negative;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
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
            return frac_size == 1 ? q + size : nullptr;
        }
        if (q[0] == '0') {
            const auto zeros =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('0'))));
            if (((zeros >> 2) & 0x1Fu) == 0x1Fu) {
                return nullptr;
            }
        }
        return q + size;
    }
    if (c == 'e' || c == 'E' || (negative && q[0] == '0')) {
        return nullptr;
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

bool starts_number(char c) {
    return c == '-' || number_text::is_digit(c);
}

const char* take_blocks(const char* p, const char* end, const char*& done) {
    constexpr std::uint64_t after_context = ~((std::uint64_t{1} << block_context) - 1);
    const char* last_comma = nullptr;
    bool first = true;
    for (const char* w = p; end - w >= block; w += block_stride) {
        const BlockMasks m = classify(w);
        const std::uint64_t owned = first ? ~std::uint64_t{0} : after_context;
        const std::uint64_t bad = block_faults(m, first) & owned;
        std::uint64_t commas = m.comma & owned;
        first = false;
        if (bad != 0) {
            commas &= (std::uint64_t{1} << __builtin_ctzll(bad)) - 1;
            if (commas != 0) {
                last_comma = w + 63 - __builtin_clzll(commas);
            }
            break;
        }
        if (commas != 0) {
            last_comma = w + 63 - __builtin_clzll(commas);
        }
    }
    if (last_comma == nullptr) {
        return p;
    }
    done = last_comma;
    return last_comma + 1 != end && starts_number(last_comma[1]) ? last_comma + 1 : nullptr;
}

const char* skip_kept_numbers(const char* p, const char* end) {
    const char* done = p;
    if (p == end || !starts_number(*p)) {
        return p;
    }
    for (;;) {
        p = take_blocks(p, end, done);
        if (p == nullptr) {
            return done;
        }
        const char* const after = short_number_as_is(p, end);
        if (after == nullptr) {
            return done;
        }
        done = after;
        if (after == end || *after != ',') {
            return done;
        }
        p = after + 1;
        if (p == end || !starts_number(*p)) {
            return done;
        }
    }
}

}  // namespace previous_reference

using testing::edge_numbers;
using testing::Exact;
using testing::float9;
using testing::Generator;
using testing::kept_prefix;
using testing::number_text;
using testing::sized_number;

// Both versions of `skip_kept_numbers` take what the previous reference takes
// from [from, to) of `text`.
void expect_same(std::string_view text, std::size_t from, std::size_t to) {
    const Exact exact(text.substr(from, to - from));
    const char* const first = exact.bytes.get();
    const char* const last = first + exact.size;
    const auto expected = previous_reference::skip_kept_numbers(first, last) - first;
    ASSERT_EQ(skip_kept_numbers(first, last) - first, expected)
        << "from " << from << " to " << to << " of " << text;
    ASSERT_EQ(number_runs::skip_kept_numbers_without_avx2(first, last) - first, expected)
        << "from " << from << " to " << to << " of " << text;
}

TEST(NumberRuns, TakesWhatThePreviousReferenceTakesWithTheEndAnywhere) {
    Generator gen(0x5eed);
    for (int i = 0; i < 400; ++i) {
        const std::string text = number_text(gen, 1 + gen.below(400), 2 + gen.below(40));
        for (std::size_t to = 0; to <= text.size(); ++to) {
            expect_same(text, 0, to);
        }
    }
}

TEST(NumberRuns, TakesWhatThePreviousReferenceTakesFromAnywhere) {
    Generator gen(0xf00d);
    for (int i = 0; i < 200; ++i) {
        const std::string text = number_text(gen, 1 + gen.below(300), 2 + gen.below(40));
        for (std::size_t from = 0; from <= text.size(); ++from) {
            expect_same(text, from, text.size());
            expect_same(text, from, from + gen.below(text.size() - from + 1));
        }
    }
}

TEST(NumberRuns, TakesWhatThePreviousReferenceTakesFromLongRuns) {
    Generator gen(0x10e6);
    std::size_t long_runs = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = number_text(gen, 64 + gen.below(4000), 20 + gen.below(400));
        expect_same(text, 0, text.size());
        long_runs += previous_reference::skip_kept_numbers(text.data(), text.data() + text.size()) -
                         text.data() >
                     1000;
    }
    // Most texts break their run early; enough of them do not.
    EXPECT_GT(long_runs, 100u);
}

// One piece after kept numbers, at every offset over the first blocks (past
// the first two groups of blocks checked at once), and kept numbers after it:
// every rule at every place in a block and across each boundary between
// blocks.
TEST(NumberRuns, TakesWhatThePreviousReferenceTakesWithEachPieceAtEveryOffset) {
    Generator gen(0xb0b);
    std::vector<std::string> pieces = edge_numbers();
    for (std::size_t bytes = 3; bytes <= 18; ++bytes) {
        for (int k = 0; k < 4; ++k) {
            std::string piece;
            sized_number(gen, piece, bytes);
            pieces.push_back(piece);
        }
    }
    pieces.push_back(std::string(70, '7'));
    pieces.push_back(std::string(140, '7'));
    pieces.push_back("1," + std::string(140, '7'));
    pieces.push_back(" ");
    pieces.push_back(",");
    // Zeros that make blocks look again without breaking a rule.
    pieces.push_back("1000000000");
    pieces.push_back("-0.0001234");
    pieces.push_back("0.00001,0.00001,0.00001");
    for (const std::string& piece : pieces) {
        for (std::size_t at = 0; at < 11 * number_runs::block; ++at) {
            if (at == 1) {
                continue;  // no kept prefix is one byte long
            }
            std::string text = kept_prefix(gen, at) + piece;
            while (text.size() < at + 300) {
                text += ',';
                float9(gen, text);
            }
            expect_same(text, 0, text.size());
            expect_same(text, 0, text.size() - gen.below(300));
        }
    }
}

}  // namespace
}  // namespace vesk::proxy
