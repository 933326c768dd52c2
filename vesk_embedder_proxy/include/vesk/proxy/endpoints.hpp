#pragma once
// POST /rpc, POST / and GET /openrpc.json.
#include "vesk/proxy/http.hpp"
#include "vesk/proxy/proxy_state.hpp"

#include <boost/asio/awaitable.hpp>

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

struct ClientConnection;

// The request's body has been read in full (at most max_rpc_body_bytes). The
// client's connection, when given, is watched while the upstream is awaited
// (upstream.hpp); a request whose client hung up logs no error.
boost::asio::awaitable<HttpResponse> jsonrpc_handler(SharedState state, HttpRequest request,
                                                     ClientConnection* client = nullptr);
boost::asio::awaitable<HttpResponse> raw_rpc_handler(SharedState state, HttpRequest request,
                                                     ClientConnection* client = nullptr);
boost::asio::awaitable<HttpResponse> openrpc_handler(SharedState state,
                                                     ClientConnection* client = nullptr);

}  // namespace vesk::proxy
