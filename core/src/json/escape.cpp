/*
 * Decodes one JSON string escape into UTF-8. decode_escape() handles the single-character escapes
 * itself and hands `u` to unicode_escape(), which reads digits through hex4(), joins surrogate
 * pairs and writes through append_utf8(). The cursor is passed by reference all the way down, so
 * after a fault it tells the caller how far reading got. Output is appended only once an escape
 * has proved valid, so a fault leaves `out` as it was.
 */
#include "vesk/core/json_escape.hpp"

#include "vesk/core/ascii.hpp"

namespace vesk::json {
namespace {

constexpr unsigned lead_first = 0xd800;
constexpr unsigned lead_last = 0xdbff;
constexpr unsigned trail_first = 0xdc00;
constexpr unsigned trail_last = 0xdfff;
constexpr unsigned supplementary_base = 0x10000;

// Four hex digits. Too few left: `p` goes to the end (an EOF fault); a bad
// digit: `p` is past it.
std::optional<EscapeFault> hex4(const char*& p, const char* end, unsigned& out) noexcept {
    if (end - p < 4) {
        p = end;
        return EscapeFault::eof;
    }
    unsigned n = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = vesk::hex_value(*p++);
        // The digit is consumed before it is checked, which is what leaves `p` past a bad one;
        // `out` is set only after all four pass.
        if (v < 0)
            return EscapeFault::invalid;
        n = n * 16 + static_cast<unsigned>(v);
    }
    out = n;
    return std::nullopt;
}

// Picks the shortest UTF-8 form for `cp`. Callers must keep lone surrogates out: 0xd800 to 0xdfff
// would come out as three bytes, which UTF-8 forbids.
void append_utf8(unsigned cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// \uXXXX after its 'u'; a leading surrogate must be followed by an escaped
// trailing one.
std::optional<EscapeFault> unicode_escape(const char*& p, const char* end, std::string& out) {
    unsigned n = 0;
    if (auto fault = hex4(p, end, n))
        return fault;
    if (n >= trail_first && n <= trail_last)
        return EscapeFault::lone_surrogate;
    if (n < lead_first || n > lead_last) {
        append_utf8(n, out);
        return std::nullopt;
    }
    for (const char expected : {'\\', 'u'}) {
        if (p == end)
            return EscapeFault::eof;
        if (*p++ != expected)
            return EscapeFault::unexpected_end;
    }
    unsigned n2 = 0;
    if (auto fault = hex4(p, end, n2))
        return fault;
    if (n2 < trail_first || n2 > trail_last)
        return EscapeFault::lone_surrogate;
    append_utf8(supplementary_base + ((n - lead_first) << 10) + (n2 - trail_first), out);
    return std::nullopt;
}

}  // namespace

std::string_view describe(EscapeFault fault) noexcept {
    switch (fault) {
        case EscapeFault::eof:
            return "EOF while parsing a string";
        case EscapeFault::invalid:
            return "invalid escape";
        case EscapeFault::lone_surrogate:
            return "lone leading surrogate in hex escape";
        case EscapeFault::unexpected_end:
            return "unexpected end of hex escape";
    }
    return "invalid escape";
}

// Expects `p` just past the backslash; an unknown escape character is consumed before it is
// refused.
std::optional<EscapeFault> decode_escape(const char*& p, const char* end, std::string& out) {
    if (p == end)
        return EscapeFault::eof;
    const char c = *p++;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            out.push_back(c);
            return std::nullopt;
        case 'b':
            out.push_back('\b');
            return std::nullopt;
        case 'f':
            out.push_back('\f');
            return std::nullopt;
        case 'n':
            out.push_back('\n');
            return std::nullopt;
        case 'r':
            out.push_back('\r');
            return std::nullopt;
        case 't':
            out.push_back('\t');
            return std::nullopt;
        case 'u':
            return unicode_escape(p, end, out);
        default:
            return EscapeFault::invalid;
    }
}

}  // namespace vesk::json
