// Runs of numbers: the loop that takes blocks (classified as
// block_classify.hpp does), then single numbers, and, with vectors, the check
// of four or eight blocks at once; each kernel's entries for runs, and the
// choice of a kernel.

#include "vesk/proxy/numbers/number_runs.hpp"
#include "vesk/proxy/numbers/number_kernel.hpp"

#include "block_classify.hpp"

#include <algorithm>
#include <array>

namespace vesk::proxy {
namespace number_runs {
namespace {

// Skips no block: for processors without a way to check several at once.
struct NoGroups {
    const char* operator()(const char* w, const char*, BlockCarry&) const { return w; }
};

// Takes whole blocks from `p` (a number's first byte) while they take
// numbers. Returns the first byte of the first number no block took, with
// `done` the end of the last number taken; nullptr when the run ended after a
// number a block took (what follows its comma starts no number).
//
// Blocks are `block_stride` bytes apart up to the end; the bytes left before
// it go to a last block whose masks are shifted down to start where the next
// block would. `skip_groups(w, end, carry)` may first skip blocks from `w`
// on that have no fault, returning the first block it did not skip and
// leaving `carry` to it; the blocks of a group (`group` blocks) it did not
// skip are then checked one by one. The loop only asks whether a block has a
// fault; where the last good comma is, is found once, after it.
template <int group, class Classify, class SkipGroups>
[[gnu::always_inline]] inline const char* take_blocks(const char* p, const char* end,
                                                      const char*& done, Classify classify,
                                                      SkipGroups skip_groups) {
    if (end - p < block) {
        return p;
    }
    // The faults of the block at `w`. The zeros after "0." rule is checked
    // only where it may be broken; for a block after the first also from a
    // block that starts at least 8 bytes earlier (and ends within the text).
    BlockCarry carry;
    const auto faults = [&](const char* w, const BlockMasks& m, bool run_start) {
        BlockFaults<std::uint64_t> f =
            run_start ? block_faults<true>(m, carry) : block_faults<false>(m, carry);
        if (f.five_zeros_may_end != 0) [[unlikely]] {
            f.bad |= five_zeros_after_zero_point(m, run_start);
            if (!run_start) {
                const char* const from = std::min(w - 8, end - block);
                const auto shift = static_cast<unsigned>(w - from);
                const std::uint64_t five =
                    five_zeros_after_zero_point(classify(from), false) >> shift;
                f.bad |= five & (~std::uint64_t{0} << block_context);
            }
        }
        carry = block_carry(m);
        return f.bad;
    };
    BlockMasks m = classify(p);
    std::uint64_t bad = faults(p, m, true);
    const char* w = p;
    std::uint64_t commas_before = 0;  // of the block before `w`
    // Where groups stop, at least a group's blocks are checked one by one.
    int until_groups = 1;
    while (bad == 0) {
        w += block_stride;
        if (--until_groups == 0) {
            w = skip_groups(w, end, carry);
            until_groups = group;
        }
        commas_before = carry.commas;
        if (end - w < block) {
            // The bytes left, in bits [0, left) of the masks; those above
            // count as faults.
            const auto left = static_cast<unsigned>(end - w);
            bad = ~std::uint64_t{0};
            m = BlockMasks{};
            if (left > block_context) {
                const BlockMasks whole = classify(end - block);
                const unsigned shift = static_cast<unsigned>(block) - left;
                m = {whole.digit >> shift, whole.zero >> shift, whole.comma >> shift,
                     whole.point >> shift, whole.minus >> shift};
                bad = faults(w, m, false) | (bad << left);
            }
            break;
        }
        m = classify(w);
        bad = faults(w, m, false);
    }
    // The last comma before the first fault: in this block, the one before
    // (which has none when a number is that long) or further back.
    const std::uint64_t commas = m.comma & ((bad & (0 - bad)) - 1);
    const char* last_comma = nullptr;
    if (commas != 0) {
        last_comma = w + 63 - __builtin_clzll(commas);
    } else if (w != p && commas_before != 0) {
        last_comma = w - block_stride + 63 - __builtin_clzll(commas_before);
    } else if (w != p) {
        last_comma = last_comma_in(p, w - block_stride);
    }
    if (last_comma == nullptr) {
        return p;
    }
    done = last_comma;
    return last_comma + 1 != end && starts_number(last_comma[1]) ? last_comma + 1 : nullptr;
}

#if defined(__x86_64__)
// A group of `Group::blocks` blocks is skipped when no block in it has a
// fault or may break the zeros after "0." rule; otherwise its blocks are
// checked one by one.
template <class Group>
[[gnu::always_inline]] inline const char* skip_groups(const char* w, const char* reach,
                                                      BlockCarry& carry) {
    constexpr std::size_t n = Group::blocks;
    constexpr std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n) * block_stride;
    constexpr std::ptrdiff_t bytes = stride - block_stride + block;
    if (reach - w < bytes) {
        return w;
    }
    // Only the top lane of the group before is looked at.
    BlockCarryOf<typename Group::Lanes> last{};
    last.commas[n - 1] = carry.commas;
    last.fraction[n - 1] = carry.fraction;
    // The next group is classified while the rules of this one are applied:
    // its masks, stored a block or a half at a time, are read back as lanes
    // one group later, as a load that covers several recent stores waits
    // until they have been written.
    typename Group::Masks groups[2];
    int current = 0;
    Group::classify(w, groups[current]);
    for (;;) {
        const char* const next = w + stride;
        const bool more = reach - next >= bytes;
        if (more) {
            Group::classify(next, groups[1 - current]);
        }
        BlockCarryOf<typename Group::Lanes> own;
        if (Group::any_unclear(Group::faults(groups[current], last, own))) {
            break;
        }
        last = own;
        w = next;
        if (!more) {
            break;
        }
        current = 1 - current;
    }
    carry = {last.commas[n - 1], last.fraction[n - 1]};
    return w;
}
#endif

// Blocks, then one number, then blocks again, while numbers are taken.
template <class TakeBlocks>
const char* skip_with(const char* p, const char* end, TakeBlocks take_blocks) noexcept {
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

}  // namespace

namespace portable {

BlockMasks classify_block(const char* p) noexcept {
    return classify_portable(p);
}

[[gnu::flatten]] const char* skip_kept_numbers(const char* p, const char* end) noexcept {
    return skip_with(p, end, [](const char* q, const char* e, const char*& done) {
        return take_blocks<group_blocks>(
            q, e, done, [](const char* w) { return classify_portable(w); }, NoGroups{});
    });
}

}  // namespace portable

#if defined(__x86_64__)
namespace avx2 {

__attribute__((target("avx2,bmi,bmi2"))) BlockMasks classify_block(const char* p) noexcept {
    return classify_avx2(p);
}

__attribute__((target("avx2,bmi,bmi2"), flatten)) const char* skip_kept_numbers(
    const char* p, const char* end) noexcept {
    return skip_with(p, end, [](const char* q, const char* e, const char*& done) VESK_AVX2_LAMBDA {
        return take_blocks<Group4::blocks>(
            q, e, done, [](const char* w) VESK_AVX2_LAMBDA { return classify_avx2(w); },
            [](const char* w, const char* reach, BlockCarry& carry)
                VESK_AVX2_LAMBDA { return skip_groups<Group4>(w, reach, carry); });
    });
}

}  // namespace avx2

namespace avx512 {

__attribute__((target(VESK_AVX512_TARGET))) BlockMasks classify_block(const char* p) noexcept {
    return classify_avx512(p);
}

__attribute__((target(VESK_AVX512_TARGET), flatten)) const char* skip_kept_numbers(
    const char* p, const char* end) noexcept {
    return skip_with(
        p, end, [](const char* q, const char* e, const char*& done) VESK_AVX512_LAMBDA {
            return take_blocks<Group8::blocks>(
                q, e, done, [](const char* w) VESK_AVX512_LAMBDA { return classify_avx512(w); },
                [](const char* w, const char* reach, BlockCarry& carry)
                    VESK_AVX512_LAMBDA { return skip_groups<Group8>(w, reach, carry); });
        });
}

}  // namespace avx512
#endif

namespace {

constexpr NumberKernel portable_kernel{"portable", portable::classify_block,
                                       portable::skip_kept_numbers,
                                       portable::skip_kept_numbers_over, portable::check_blocks};
#if defined(__x86_64__)
constexpr NumberKernel avx2_kernel{"avx2", avx2::classify_block, avx2::skip_kept_numbers,
                                   avx2::skip_kept_numbers_over, avx2::check_blocks};
constexpr NumberKernel avx512_kernel{"avx512", avx512::classify_block, avx512::skip_kept_numbers,
                                     avx512::skip_kept_numbers_over, avx512::check_blocks};
#endif

// The kernels this processor runs, in the order of `available_kernels()`.
struct Kernels {
    std::array<const NumberKernel*, 3> all{};
    std::size_t count = 0;
};

Kernels find_kernels() noexcept {
    Kernels found;
    found.all[found.count++] = &portable_kernel;
#if defined(__x86_64__)
    // May run before the constructors that fill in the features.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2");
    if (avx2) {
        found.all[found.count++] = &avx2_kernel;
    }
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl")) {
        found.all[found.count++] = &avx512_kernel;
    }
#endif
    return found;
}

}  // namespace
}  // namespace number_runs

std::span<const NumberKernel* const> available_kernels() noexcept {
    static const number_runs::Kernels kernels = number_runs::find_kernels();
    return {kernels.all.data(), kernels.count};
}

const NumberKernel& number_kernel() noexcept {
    static const NumberKernel& best = *available_kernels().back();
    return best;
}

namespace {
// Chosen as the program starts, not in the first answer's time.
[[maybe_unused]] const NumberKernel& chosen_at_start = number_kernel();
}  // namespace

}  // namespace vesk::proxy
