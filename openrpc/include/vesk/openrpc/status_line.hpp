#pragma once
#include <string>

namespace vesk::openrpc {

// "404 Not Found": the code and its standard reason phrase, or the code and
// "<unknown status code>" for a code that has none.
std::string status_line(unsigned code);

}  // namespace vesk::openrpc
