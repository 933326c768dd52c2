#pragma once
// Generated texts of numbers, mostly the floats of an embedding answer, with
// the pieces that break or end a run of them, for the tests of the checks
// that take such runs many bytes at a time.
#include "answer/answer_generator.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy::testing {

// Pieces whose place in the blocks matters, separated by spaces: every rule's
// edge cases, and numbers around the longest each check takes (15 bytes in a
// block, 16 digits after a sign alone).
inline constexpr std::string_view edge_lines[] = {
    "0 -0 -0.0 0.0 00 01 -01 0.00",                                       // zeros, signs
    "1.0 10.0 100.00 1.50 1.05 10.00000 0.000010",                        // trailing zeros
    "0.00001 0.000001 0.0000 -0.00001 -0.000012345 10.000001",            // after "0."
    "1e5 1E5 1.5e-7 1e+21 - .5 5. 1..2 1.2.3 --1 +1 1-2",                 // not kept
    "123456789012345 1234567890123456 -123456789012345 -12345678901234",  // lengths
    "0.12345678901234 0.1234567890123 -0.1234567890123 -0.123456789012",
    "12345678901234.5 1234567890123.5 -1234567890123.5 123456789012345.0",
    "-0.0511060237 0.492081198 18446744073709551615 9.99999999999999 1.000000000000001",
};

inline const std::vector<std::string>& edge_numbers() {
    static const std::vector<std::string> numbers = [] {
        std::vector<std::string> all;
        for (const std::string_view line : edge_lines) {
            for (std::size_t at = 0; at < line.size();) {
                const std::size_t space = std::min(line.find(' ', at), line.size());
                all.emplace_back(line.substr(at, space - at));
                at = space + 1;
            }
        }
        return all;
    }();
    return numbers;
}

inline constexpr std::array<std::string_view, 9> separators = {",",  ",",  ",", ",", ", ",
                                                               " ,", ",,", "]", "\n"};

// One float of nine significant digits as an embedding answer has them.
inline void float9(Generator& gen, std::string& out) {
    if (gen.one_in(2)) {
        out += '-';
    }
    out += gen.one_in(4) ? "0.0" : "0.";
    gen.digits(out, 8, true);
    out += static_cast<char>('1' + gen.below(9));
}

// A number of exactly `bytes` bytes (at least 3), sign and point included:
// kept or not depending on its digits.
inline void sized_number(Generator& gen, std::string& out, std::size_t bytes) {
    std::size_t left = bytes;
    if (gen.one_in(2)) {
        out += '-';
        --left;
    }
    if (left < 3 || gen.one_in(4)) {
        gen.digits(out, left, true);  // an integer
        return;
    }
    const std::size_t int_digits = 1 + gen.below(left - 2);
    if (gen.one_in(2)) {
        out += '0';
        out.append(std::string(int_digits - 1, '0'));
    } else {
        gen.digits(out, int_digits, true);
    }
    out += '.';
    gen.digits(out, left - int_digits - 2, false);
    out += static_cast<char>('0' + gen.below(10));
}

// A text that is mostly a run of numbers: kept floats with, about one in
// `odd_one_in`, a piece that breaks or ends a run.
inline std::string number_text(Generator& gen, std::size_t size, std::size_t odd_one_in) {
    std::string text;
    while (text.size() < size) {
        if (!text.empty()) {
            text += gen.one_in(odd_one_in) ? gen.pick(separators) : ",";
        }
        if (!gen.one_in(odd_one_in)) {
            float9(gen, text);
            continue;
        }
        switch (gen.below(5)) {
            case 0:
                text += edge_numbers()[gen.below(edge_numbers().size())];
                break;
            case 1:
                gen.number(text);
                break;
            case 2:
                sized_number(gen, text, 3 + gen.below(16));
                break;
            case 3:
                // A number longer than a block, or nearly.
                gen.digits(text, 20 + gen.below(150), true);
                break;
            default:
                text += static_cast<char>(gen.below(128));
                break;
        }
    }
    return text;
}

// The text in a buffer of its own, so that reading past its end is seen by a
// sanitizer.
struct Exact {
    explicit Exact(std::string_view text)
        : bytes(std::make_unique<char[]>(text.size())), size(text.size()) {
        text.copy(bytes.get(), text.size());
    }
    std::unique_ptr<char[]> bytes;
    std::size_t size;
};

// Kept numbers and their commas, exactly `bytes` bytes (not 1) of them.
inline std::string kept_prefix(Generator& gen, std::size_t bytes) {
    std::string out;
    while (bytes - out.size() >= 17) {
        float9(gen, out);
        out += ',';
    }
    if (out.size() < bytes) {
        // 2 to 16 bytes: an integer of at most 15 digits.
        gen.digits(out, bytes - out.size() - 1, true);
        out += ',';
    }
    return out;
}

}  // namespace vesk::proxy::testing
