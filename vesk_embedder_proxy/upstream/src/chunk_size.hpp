#pragma once
// The chunk-size rule the answer's chunk decoder reads by, shared with the
// framing of kept-alive answers so that both find the same chunks.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::proxy::chunk_size {

// Leading and trailing Unicode white space (White_Space property) removed.
// A byte sequence that is not valid UTF-8 ends the trimming on its side.
std::string_view trim_unicode_space(std::string_view s);

// A chunk-size line: an unsigned 64-bit hexadecimal number, optionally preceded
// by one "+". Nothing for anything else (empty, a sign alone, "-", extensions,
// inner spaces, overflow).
std::optional<std::uint64_t> parse(std::string_view line);

}  // namespace vesk::proxy::chunk_size
