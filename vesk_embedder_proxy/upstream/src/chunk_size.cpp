// The chunk-size rule shared by the chunk decoder and the framing of
// kept-alive answers.
#include "chunk_size.hpp"

#include "vesk/core/ascii.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

namespace vesk::proxy::chunk_size {

// Leading and trailing Unicode white space (White_Space property) removed.
// A byte sequence that is not valid UTF-8 ends the trimming on its side.
std::string_view trim_unicode_space(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(p, next, n, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        begin = next;
    }
    std::int32_t end = n;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(p, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// A chunk-size line: an unsigned 64-bit hexadecimal number, optionally preceded
// by one "+". Nothing for anything else (empty, a sign alone, "-", extensions,
// inner spaces, overflow).
std::optional<std::uint64_t> parse(std::string_view line) {
    if (!line.empty() && line.front() == '+')
        line.remove_prefix(1);
    if (line.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : line) {
        const int digit = vesk::hex_value(c);
        if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4))
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace vesk::proxy::chunk_size
