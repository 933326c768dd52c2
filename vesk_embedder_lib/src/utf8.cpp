/*
 * Decodes single UTF-8 characters and validates whole texts, leaving the rules of well-formedness
 * to the shared core code.
 */
#include "utf8.hpp"

#include "vesk/core/utf8.hpp"

namespace vesk::logging::detail {

// `pos` must be below text.size(), since the lead byte is read unchecked.
std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t pos) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80U)
        return DecodedChar{lead, 1};
    // Well-formedness is the shared rule's; only the code point is computed here.
    const std::size_t length =
        vesk::json::utf8_length(text.data() + pos, text.data() + text.size());
    if (length == 0)
        return std::nullopt;
    // Indexed by sequence length. For E2 82 AC the length is 3: 0x02, then 0x82, then 0x20AC.
    constexpr unsigned char lead_bits[] = {0, 0, 0x1FU, 0x0FU, 0x07U};
    char32_t code_point = lead & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i)
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3FU);
    return DecodedChar{code_point, length};
}

bool is_valid_utf8(std::string_view text) noexcept {
    return !vesk::json::find_utf8_fault(text).has_value();
}

}  // namespace vesk::logging::detail
