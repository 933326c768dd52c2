// UTF-8 faults and the lossy conversion, by the "maximal subpart" rule.
#include "vesk/core/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace vesk::json {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

constexpr bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) {
    return b >= lo && b <= hi;
}

// The one rule of a multi-byte sequence: its width by the first byte (0 for a
// byte that starts none) and the range of its second byte, narrowed to leave
// out overlong forms, surrogates and values above U+10FFFF.
struct Sequence {
    std::size_t width = 0;
    std::uint8_t second_lo = 0x80;
    std::uint8_t second_hi = 0xBF;
};

constexpr Sequence sequence_of(std::uint8_t first) {
    if (in(first, 0xC2, 0xDF))
        return {2};
    if (in(first, 0xE0, 0xEF))
        return {3, std::uint8_t(first == 0xE0 ? 0xA0 : 0x80),
                std::uint8_t(first == 0xED ? 0x9F : 0xBF)};
    if (in(first, 0xF0, 0xF4))
        return {4, std::uint8_t(first == 0xF0 ? 0x90 : 0x80),
                std::uint8_t(first == 0xF4 ? 0x8F : 0xBF)};
    return {};
}

// Length of the well-formed sequence at `i` (> 0), or the fault it starts.
struct Step {
    std::size_t length = 0;
    std::optional<Utf8Fault> fault;
};

Step step_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t first = byte(i);
    if (first < 0x80)
        return {1, std::nullopt};
    const Sequence seq = sequence_of(first);
    if (seq.width == 0)
        return {0, Utf8Fault{i, 1}};
    for (std::size_t k = 1; k < seq.width; ++k) {
        if (i + k >= s.size())
            return {0, Utf8Fault{i, std::nullopt}};
        const std::uint8_t lo = k == 1 ? seq.second_lo : 0x80;
        const std::uint8_t hi = k == 1 ? seq.second_hi : 0xBF;
        if (!in(byte(i + k), lo, hi))
            return {0, Utf8Fault{i, k}};
    }
    return {seq.width, std::nullopt};
}

// Where the first byte at or after `i` that is not ASCII lies. Most texts
// are mostly ASCII: 32, then 8 bytes at a time.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    const char* p = s.data();
    const std::size_t n = s.size();
    while (i + 32 <= n) {
        std::uint64_t words[4];
        std::memcpy(words, p + i, sizeof words);
        if ((words[0] | words[1] | words[2] | words[3]) & high_bits)
            break;
        i += 32;
    }
    while (i + 8 <= n) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, sizeof word);
        if (word & high_bits)
            break;
        i += 8;
    }
    while (i < n && static_cast<std::uint8_t>(p[i]) < 0x80)
        ++i;
    return i;
}

}  // namespace

std::size_t utf8_length(const char* p, const char* end) noexcept {
    if (p >= end)
        return 0;
    const Step step = step_at(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
    return step.fault ? 0 : step.length;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
    for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
        const Step step = step_at(bytes, i);
        if (step.fault)
            return step.fault;
        i += step.length;
    }
    return std::nullopt;
}

std::string describe(const Utf8Fault& fault, std::size_t first_index) {
    const std::size_t at = first_index + fault.valid_up_to;
    if (fault.error_len)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len,
                           at);
    return fmt::format("incomplete utf-8 byte sequence from index {}", at);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = step_at(bytes, i);
        if (!step.fault) {
            out.append(bytes.substr(i, step.length));
            i += step.length;
            continue;
        }
        out.append(replacement_character);
        if (!step.fault->error_len)
            break;  // the rest is one truncated sequence
        i += *step.fault->error_len;
    }
    return out;
}

}  // namespace vesk::json
