// UTF-8 faults and the lossy conversion, by the "maximal subpart" rule.
#include "vesk/core/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace vesk::json {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) {
    return b >= lo && b <= hi;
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

    std::size_t width = 0;
    std::uint8_t second_lo = 0x80;
    std::uint8_t second_hi = 0xBF;
    if (in(first, 0xC2, 0xDF)) {
        width = 2;
    } else if (in(first, 0xE0, 0xEF)) {
        width = 3;
        if (first == 0xE0)
            second_lo = 0xA0;  // no overlong forms
        if (first == 0xED)
            second_hi = 0x9F;  // no surrogates
    } else if (in(first, 0xF0, 0xF4)) {
        width = 4;
        if (first == 0xF0)
            second_lo = 0x90;  // no overlong forms
        if (first == 0xF4)
            second_hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, Utf8Fault{i, 1}};
    }

    for (std::size_t k = 1; k < width; ++k) {
        if (i + k >= s.size())
            return {0, Utf8Fault{i, std::nullopt}};
        const std::uint8_t lo = k == 1 ? second_lo : 0x80;
        const std::uint8_t hi = k == 1 ? second_hi : 0xBF;
        if (!in(byte(i + k), lo, hi))
            return {0, Utf8Fault{i, k}};
    }
    return {width, std::nullopt};
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = step_at(bytes, i);
        if (step.fault)
            return step.fault;
        i += step.length;
    }
    return std::nullopt;
}

std::string describe(const Utf8Fault& fault) {
    if (fault.error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len,
                           fault.valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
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
