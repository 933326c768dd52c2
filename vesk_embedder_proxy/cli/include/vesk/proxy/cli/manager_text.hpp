#pragma once
// What --start and --stop print of a text that may come from the manager (an
// error's message, a state, an answer's body): one line on the terminal,
// whatever it holds, and of bounded length.
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::proxy {

// The longest text printed, in bytes after escaping; the rest is cut off.
inline constexpr std::size_t max_printed_text_bytes = 4096;

// `text` with every control character escaped as the daemon's console
// escapes it (\n, \r, \t, \xNN; bytes that are not UTF-8 as \xNN), so it can
// neither end the line nor move or clear the terminal. Longer than
// max_printed_text_bytes, it is cut at a character boundary and ends in a
// visible mark: " [... cut: N bytes in all]", N the length of `text`.
std::string one_bounded_line(std::string_view text);

}  // namespace vesk::proxy
