// Runs of numbers: classifying blocks with the widest vectors available, and
// the loop that takes blocks, then single numbers.
#include "vesk/proxy/number_runs.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk::proxy {
namespace number_runs {
namespace {

#if defined(__x86_64__)
__attribute__((target("avx2,bmi,bmi2"), always_inline)) inline std::uint64_t mask_of(__m256i x) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(x)));
}

__attribute__((target("avx2,bmi,bmi2"), always_inline)) inline std::uint64_t equal_mask(__m256i lo,
                                                                                        __m256i hi,
                                                                                        char c) {
    const __m256i wanted = _mm256_set1_epi8(c);
    return mask_of(_mm256_cmpeq_epi8(lo, wanted)) | (mask_of(_mm256_cmpeq_epi8(hi, wanted)) << 32);
}

__attribute__((target("avx2,bmi,bmi2"), always_inline)) inline BlockMasks classify_avx2(
    const char* p) noexcept {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i below_digits = _mm256_set1_epi8('0' - 1);
    const __m256i above_digits = _mm256_set1_epi8('9' + 1);
    BlockMasks m;
    m.digit = mask_of(_mm256_and_si256(_mm256_cmpgt_epi8(lo, below_digits),
                                       _mm256_cmpgt_epi8(above_digits, lo))) |
              (mask_of(_mm256_and_si256(_mm256_cmpgt_epi8(hi, below_digits),
                                        _mm256_cmpgt_epi8(above_digits, hi)))
               << 32);
    m.zero = equal_mask(lo, hi, '0');
    m.comma = equal_mask(lo, hi, ',');
    m.point = equal_mask(lo, hi, '.');
    m.minus = equal_mask(lo, hi, '-');
    return m;
}

// For callers without the vector extensions.
__attribute__((target("avx2,bmi,bmi2"))) BlockMasks classify_avx2_outlined(const char* p) noexcept {
    return classify_avx2(p);
}

// Every processor with these vectors also has the bit instructions (and-not,
// shifts without flags) the block rules are made of; both are asked for.
const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2");
#endif

[[gnu::always_inline]] inline BlockMasks classify_portable(const char* p) noexcept {
    BlockMasks m;
#if defined(__SSE2__)
    const __m128i below_digits = _mm_set1_epi8('0' - 1);
    const __m128i above_digits = _mm_set1_epi8('9' + 1);
    const auto mask = [](__m128i x) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x)));
    };
    for (unsigned i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const unsigned shift = 16u * i;
        m.digit |=
            mask(_mm_and_si128(_mm_cmpgt_epi8(v, below_digits), _mm_cmplt_epi8(v, above_digits)))
            << shift;
        m.zero |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('0'))) << shift;
        m.comma |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))) << shift;
        m.point |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))) << shift;
        m.minus |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))) << shift;
    }
#else
    for (unsigned i = 0; i < static_cast<unsigned>(block); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        const char ch = p[i];
        m.digit |= number_text::is_digit(ch) ? bit : 0;
        m.zero |= ch == '0' ? bit : 0;
        m.comma |= ch == ',' ? bit : 0;
        m.point |= ch == '.' ? bit : 0;
        m.minus |= ch == '-' ? bit : 0;
    }
#endif
    return m;
}

// Takes whole blocks from `p` (a number's first byte) while they take
// numbers. Returns the first byte of the first number no block took, with
// `done` the end of the last number taken; nullptr when the run ended after a
// number a block took (what follows its comma starts no number).
//
// Blocks are a fixed stride apart, so that one block's checks do not wait for
// the previous block's outcome: the processor works on several at once. The
// first block owns all its bytes; every later one owns those after its
// context, which only serve its rules' backward looks.
template <class Classify>
[[gnu::always_inline]] inline const char* take_blocks(const char* p, const char* end,
                                                      const char*& done, Classify classify) {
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

#if defined(__x86_64__)
__attribute__((target("avx2,bmi,bmi2"))) const char* take_blocks_avx2(const char* p,
                                                                      const char* end,
                                                                      const char*& done) {
    return take_blocks(
        p, end, done,
        [](const char* q) __attribute__((target("avx2,bmi,bmi2"))) { return classify_avx2(q); });
}
#endif

const char* take_blocks_portable(const char* p, const char* end, const char*& done) {
    return take_blocks(p, end, done, [](const char* q) { return classify_portable(q); });
}

const char* take_blocks_best(const char* p, const char* end, const char*& done) {
#if defined(__x86_64__)
    if (has_avx2) {
        return take_blocks_avx2(p, end, done);
    }
#endif
    return take_blocks_portable(p, end, done);
}

}  // namespace

BlockMasks classify_block_without_avx2(const char* p) noexcept {
    return classify_portable(p);
}

BlockMasks classify_block(const char* p) noexcept {
#if defined(__x86_64__)
    if (has_avx2) {
        return classify_avx2_outlined(p);
    }
#endif
    return classify_portable(p);
}

}  // namespace number_runs

const char* skip_kept_numbers(const char* p, const char* end) noexcept {
    using namespace number_runs;
    const char* done = p;
    if (p == end || !starts_number(*p)) {
        return p;
    }
    for (;;) {
        p = take_blocks_best(p, end, done);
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

}  // namespace vesk::proxy
