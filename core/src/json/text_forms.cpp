/*
 * Turns doubles and strings into readable text. A double goes through std::to_chars for its
 * shortest digits, is taken apart into a digit buffer and a decimal exponent, and is laid out
 * again by helpers that each return the advanced write position. A string is walked one UTF-8
 * sequence at a time: the decoder gives length and code point, and the code point decides between
 * a copy of the original bytes and an escape. Neither path keeps state between calls.
 */
#include "text_forms.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cstring>
#include <system_error>

namespace vesk::json::detail {

namespace {

// Decimal exponents in [first_positional, last_positional) are written
// positionally; others in exponent form.
constexpr int first_positional = -5;
// Compared with the count of digits before the point, which is the exponent plus one: 1e15 has 16
// and stays positional, 1e16 has 17 and does not.
constexpr int last_positional = 16;

// Shortest round-trip text of a double never needs more than 17 significant digits.
constexpr std::size_t max_digits = 17;

char* fill_zeros(char* out, int n) {
    for (int i = 0; i < n; ++i) {
        *out++ = '0';
    }
    return out;
}

char* copy(char* out, const char* from, std::size_t n) {
    std::memcpy(out, from, n);
    return out + n;
}

// Characters shown escaped in messages besides ASCII control characters:
// the invisible ones (format, separators other than the plain space, private
// use, surrogates, unassigned).
bool shown_escaped(UChar32 c) {
    // ASCII is settled before the category switch, because the plain space is itself a space
    // separator and would be escaped there.
    if (c < 0x80) {
        return c < 0x20 || c == 0x7f;
    }
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return false;
    }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 if it is not
// valid UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, UChar32& out) {
    // Reads past the end give 0, which is no continuation byte, so a truncated sequence fails the
    // cont checks without bounds tests of its own.
    const auto b = [&](std::size_t k) -> unsigned {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    const auto cont = [&](std::size_t k) { return (b(k) & 0xc0u) == 0x80u; };
    const unsigned c = b(0);
    if (c < 0x80) {
        out = static_cast<UChar32>(c);
        return 1;
    }
    // Lead bytes 0xc0 and 0xc1 are left out since they could only encode values below 0x80, an
    // overlong form.
    if (c >= 0xc2 && c <= 0xdf && cont(1)) {
        out = static_cast<UChar32>(((c & 0x1f) << 6) | (b(1) & 0x3f));
        return 2;
    }
    if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
        const auto cp = ((c & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
        if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) {
            return 0;
        }
        out = static_cast<UChar32>(cp);
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
        const auto cp =
            ((c & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
        // The lead byte alone is not enough: f4 90 80 80 decodes to 0x110000 and is refused here.
        if (cp < 0x10000 || cp > 0x10ffff) {
            return 0;
        }
        out = static_cast<UChar32>(cp);
        return 4;
    }
    return 0;
}

}  // namespace

// The caller provides max_double_chars of room and gets no terminating zero. d must be finite, as
// the parsing below expects a digit, an optional fraction and an 'e'.
std::size_t format_finite_double(double d, char* out) noexcept {
    char sci[max_double_chars];
    const auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    char* o = out;
    if (*p == '-') {
        *o++ = '-';
        ++p;
    }
    // Shortest digits without the point, and the decimal exponent of the first.
    char digits[max_digits];
    std::size_t length = 0;
    digits[length++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e' && length < max_digits) {
            digits[length++] = *p++;
        }
    }
    ++p;  // 'e'
    // std::to_chars writes "1e+30", but std::from_chars does not accept a leading plus.
    if (*p == '+') {
        ++p;
    }
    int exponent = 0;
    std::from_chars(p, res.ptr, exponent);

    // Zero arrives as "0e+00"; the sign is already written, so negative zero becomes "-0.0".
    if (length == 1 && digits[0] == '0') {
        return static_cast<std::size_t>(copy(o, "0.0", 3) - out);
    }
    const int len = static_cast<int>(length);
    // For 12.34 the digits are 1234 and the exponent is 1, so point is 2.
    const int point = exponent + 1;  // digits before the decimal point
    if (point >= len && point <= last_positional) {
        // 1234e7 -> 12340000000.0
        o = copy(o, digits, length);
        o = fill_zeros(o, point - len);
        o = copy(o, ".0", 2);
    } else if (point > 0 && point <= last_positional) {
        // 1234e-2 -> 12.34
        o = copy(o, digits, static_cast<std::size_t>(point));
        *o++ = '.';
        o = copy(o, digits + point, length - static_cast<std::size_t>(point));
    } else if (point > first_positional && point <= 0) {
        // 1234e-6 -> 0.001234
        o = copy(o, "0.", 2);
        // For 0.001234 the exponent is -3 and point is -2, giving two zeros after "0.".
        o = fill_zeros(o, -point);
        o = copy(o, digits, length);
    } else {
        // 1e30, 1234e30 -> 1.234e33
        *o++ = digits[0];
        if (length > 1) {
            *o++ = '.';
            o = copy(o, digits + 1, length - 1);
        }
        *o++ = 'e';
        // At most 20 chars precede the exponent, so this limit stays inside the 32 of the buffer.
        // No plus or padding is written.
        o = std::to_chars(o, o + 8, exponent).ptr;
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace vesk::json::detail

namespace vesk {

using json::detail::decode_utf8;
using json::detail::shown_escaped;

std::string quote_for_message(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        UChar32 c = 0;
        std::size_t n = decode_utf8(s, i, c);
        if (n == 0) {
            // Not UTF-8: shown as the replacement character.
            out += "\xef\xbf\xbd";
            // Only one byte is skipped, so a truncated sequence such as e2 82 shows two
            // replacement characters.
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (shown_escaped(c)) {
                    out += "\\u{";
                    char buf[8];
                    std::size_t k = 0;
                    auto v = static_cast<unsigned>(c);
                    do {
                        buf[k++] = hex[v & 0xf];
                        v >>= 4;
                    } while (v != 0);
                    while (k > 0) {
                        out.push_back(buf[--k]);
                    }
                    out.push_back('}');
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

}  // namespace vesk
