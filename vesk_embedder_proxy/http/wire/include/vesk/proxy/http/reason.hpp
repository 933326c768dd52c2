#pragma once
// The reason phrase of a status line.
#include <string_view>

namespace vesk::proxy {

// The registered phrase of `status` ("Not Found"), or "<unknown-status>" for
// a code without one.
std::string_view reason_phrase(unsigned status);

}  // namespace vesk::proxy
