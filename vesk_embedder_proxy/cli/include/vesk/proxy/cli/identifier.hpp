#pragma once
#include "vesk/core/error.hpp"

#include <string_view>

namespace vesk::proxy {

// The Vesk-OS identifier must be non-empty and hold only alphanumeric
// characters (Unicode: Alphabetic, or general category Nd, Nl, No), `_` and `-`.
// Text that is not valid UTF-8 fails like any other bad character.
vesk::Result<void> validate_vesk_os_id(std::string_view id);

}  // namespace vesk::proxy
