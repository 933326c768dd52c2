/*
 * Works out the default socket path from two directory settings, taking the first that is present
 * and well-formed. The environment wrapper passes getenv results straight on, since null already
 * means unset there, and keeps the choice itself testable without touching the environment.
 */
#include "socket_path.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace vesk::standin {
namespace {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // string is refused without reading past it.
        if (i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<std::uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point that needs each length. The bytes C0 80 decode to 0 with length 2,
        // and 0 is below 0x80, so this overlong form is refused.
        const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string default_upstream_path(const char* vesk_socket_dir, const char* home) {
    std::string dir;
    if (vesk_socket_dir != nullptr && is_valid_utf8(vesk_socket_dir)) {
        dir = vesk_socket_dir;
    } else if (home != nullptr && is_valid_utf8(home)) {
        dir = std::string(home) + "/vesk/var/sockets";
    } else {
        dir = "./vesk/var/sockets";
    }
    return dir + "/vesk_embedder/rpc.sock";
}

std::string default_upstream_path_from_env() {
    return default_upstream_path(std::getenv("VESK_SOCKET_DIR"), std::getenv("HOME"));
}

}  // namespace vesk::standin
