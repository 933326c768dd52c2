#pragma once
// The one UTF-8 rule of the code base, shared by the JSON reader, the proxy's
// answer checks, the logging facility, the file logger and the clients of
// peers: the length of one well-formed sequence, the first ill-formed
// sequence of a text with its position, and a lossy conversion that replaces
// each ill-formed sequence by U+FFFD. Faults follow the "maximal subpart"
// rule: a truncated sequence counts as one fault, covering the bytes it got
// right.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::json {

// Length of the valid UTF-8 sequence starting at p (a byte >= 0x80), or 0
// when the bytes there are not one (overlong, surrogate, beyond U+10FFFF or
// cut off by `end`).
std::size_t utf8_length(const char* p, const char* end) noexcept;

struct Utf8Fault {
    std::size_t valid_up_to = 0;           // bytes before the fault, all well formed
    std::optional<std::size_t> error_len;  // bytes of the bad sequence; absent when the
                                           // text ends in the middle of a sequence
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// "invalid utf-8 sequence of N bytes from index I", or
// "incomplete utf-8 byte sequence from index I"; I counts from `first_index`
// (the text's place in a larger one).
std::string describe(const Utf8Fault& fault, std::size_t first_index = 0);

std::string utf8_lossy(std::string_view bytes);

}  // namespace vesk::json
