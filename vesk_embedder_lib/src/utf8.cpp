#include "utf8.hpp"

namespace vesk::logging::detail {

namespace {

constexpr bool is_continuation(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

}  // namespace

std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t pos) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80U)
        return DecodedChar{lead, 1};

    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t smallest = 0;  // below this the form is overlong
    if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
        code_point = lead & 0x1FU;
        smallest = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
        code_point = lead & 0x0FU;
        smallest = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
        code_point = lead & 0x07U;
        smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - pos < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(byte))
            return std::nullopt;
        code_point = (code_point << 6) | (byte & 0x3FU);
    }
    if (code_point < smallest || code_point > 0x10FFFF)
        return std::nullopt;
    if (code_point >= 0xD800 && code_point <= 0xDFFF)
        return std::nullopt;
    return DecodedChar{code_point, length};
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto decoded = decode_utf8_at(text, pos);
        if (!decoded)
            return false;
        pos += decoded->length;
    }
    return true;
}

}  // namespace vesk::logging::detail
