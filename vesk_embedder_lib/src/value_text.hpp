#pragma once
// The debug rendering of field values that are not strings, shared by the
// console layout and the file layer's message rule.
#include <string>

#include "vesk/logging/log.hpp"

namespace vesk::logging::detail {

// Numbers in decimal (reals in their shortest round-trip form, with ".0" when
// whole), booleans as true/false, a debug value's text as it is. Strings are
// not handled here: each user renders them its own way.
void append_plain_value(std::string& out, const FieldValue& value);

}  // namespace vesk::logging::detail
