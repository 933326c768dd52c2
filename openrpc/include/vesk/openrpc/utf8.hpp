#pragma once
// UTF-8 checks for bytes that arrive from a peer: the first ill-formed
// sequence with its position, and a lossy conversion that replaces each
// ill-formed sequence by U+FFFD. Both follow the "maximal subpart" rule: a
// truncated sequence counts as one fault, covering the bytes it got right.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::openrpc {

struct Utf8Fault {
    std::size_t valid_up_to = 0;           // bytes before the fault, all well formed
    std::optional<std::size_t> error_len;  // bytes of the bad sequence; absent when the
                                           // text ends in the middle of a sequence
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// "invalid utf-8 sequence of N bytes from index I", or
// "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Fault& fault);

std::string utf8_lossy(std::string_view bytes);

}  // namespace vesk::openrpc
