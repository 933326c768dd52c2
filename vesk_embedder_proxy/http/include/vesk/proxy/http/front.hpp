#pragma once
// The request front's own refusals, decided before a handler runs: a /rpc
// request that is not JSON, and a body that is too large or cannot be read.
#include "vesk/proxy/http/message.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk::proxy {

// Largest request body either JSON-RPC endpoint reads (2 MiB).
inline constexpr std::size_t max_rpc_body_bytes = 2'097'152;

// The 415 answer of /rpc when Content-Type is missing or not JSON; nothing when
// the request may go on. Checked before the body is read.
std::optional<HttpResponse> reject_non_json(const HttpRequest& request);
// The 413 answer when a body is longer than max_rpc_body_bytes.
HttpResponse body_too_large();
// The 400 answer when reading the body fails.
HttpResponse body_read_failed(std::string_view error_text);

}  // namespace vesk::proxy
