#pragma once
// The stand-in manager's JSON-RPC 2.0 envelope: one request body in, one
// response body out.
#include "registry.hpp"

#include <string>
#include <string_view>

namespace vesk::procman {

inline constexpr std::int64_t parse_error_code = -32700;
inline constexpr std::int64_t invalid_request_code = -32600;

// {"jsonrpc":"2.0","result":...,"id":...} or {"jsonrpc":"2.0","error":{...},"id":...}.
std::string handle_rpc(std::string_view body, Registry& registry);

}  // namespace vesk::procman
