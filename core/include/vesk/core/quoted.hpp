#pragma once
#include <string>
#include <string_view>

namespace vesk {

// A string as error messages and debug renderings quote it: in double quotes,
// with backslash escapes for quotes, backslashes, \t \r \n \0, and \u{..} for
// other control and invisible characters; bytes that are not UTF-8 show as
// U+FFFD.
std::string quote_for_message(std::string_view s);

}  // namespace vesk
