/*
 * Accepts or refuses a Vesk-OS identifier by decoding it as UTF-8, one code point at a time; the
 * first ill-formed sequence or disallowed character refuses the whole value.
 */
#include "vesk/proxy/cli/identifier.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vesk::proxy {
namespace {

bool is_allowed(UChar32 c) {
    if (c == '_' || c == '-')
        return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    // Numeric characters need their own test because they are not alphabetic: '7' passes as a
    // decimal digit, '½' as another number.
    const auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

}  // namespace

vesk::Result<void> validate_vesk_os_id(std::string_view id) {
    if (id.empty())
        return make_error("--vesk-os-id must not be empty");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(id.data());
    const auto length = static_cast<std::int32_t>(id.size());
    // U8_NEXT itself moves i past the bytes it reads.
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);  // c < 0 for an ill-formed sequence
        if (c < 0 || !is_allowed(c)) {
            return make_error(
                "--vesk-os-id may only contain alphanumeric characters, underscores, and hyphens");
        }
    }
    return {};
}

}  // namespace vesk::proxy
