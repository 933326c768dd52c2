#pragma once
// The escapes of JSON strings, decoded by one rule for the reader and for the
// proxy's one-pass answer: the same escapes, the same surrogate pairs, the
// same place for every fault.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::json {

enum class EscapeFault : std::uint8_t {
    eof,             // the text ends inside the escape
    invalid,         // not an escape, or not four hex digits
    lone_surrogate,  // a trailing surrogate first, or a leading one without its pair
    unexpected_end,  // a leading surrogate followed by something other than "\u"
};

// The reader's description of a fault.
std::string_view describe(EscapeFault fault) noexcept;

// Decodes the escape at `p` (just after its backslash) and appends it to `out`
// as UTF-8; `p` moves past it. On a fault `p` is where the reader reports it.
std::optional<EscapeFault> decode_escape(const char*& p, const char* end, std::string& out);

}  // namespace vesk::json
