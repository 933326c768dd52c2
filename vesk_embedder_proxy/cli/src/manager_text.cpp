#include "vesk/proxy/cli/manager_text.hpp"

#include "vesk/logging/console.hpp"

#include <fmt/format.h>

namespace vesk::proxy {
namespace {

// The longest UTF-8 character, in bytes.
constexpr std::size_t max_char_bytes = 4;

}  // namespace

std::string one_bounded_line(std::string_view text) {
    // Every byte escapes to at least one, so a prefix a character longer than
    // the bound gives all of the printed part: only escapes of a character
    // split at the prefix's end can differ, and they lie past the bound.
    const std::string_view head = text.substr(0, max_printed_text_bytes + max_char_bytes);
    std::string escaped;
    escaped.reserve(head.size());
    logging::append_escaped(escaped, head);
    if (escaped.size() <= max_printed_text_bytes)
        return escaped;
    // The escaped text is printable UTF-8: a cut before a continuation byte
    // would split a character.
    std::size_t cut = max_printed_text_bytes;
    while (cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xC0U) == 0x80U)
        --cut;
    escaped.resize(cut);
    escaped += fmt::format(" [... cut: {} bytes in all]", text.size());
    return escaped;
}

}  // namespace vesk::proxy
