#pragma once
// POST /rpc, POST / and GET /openrpc.json.
#include "vesk/proxy/http/message.hpp"
#include "vesk/proxy/rpc/proxy_state.hpp"
#include "vesk/proxy/upstream/client_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace vesk::proxy {

// The request's body has been read in full (at most max_rpc_body_bytes). The
// client's connection, when given, is watched while the upstream is awaited
// (upstream.hpp); a request whose client hung up logs no error.
boost::asio::awaitable<HttpResponse> jsonrpc_handler(SharedState state, HttpRequest request,
                                                     ClientConnection client = {});
boost::asio::awaitable<HttpResponse> raw_rpc_handler(SharedState state, HttpRequest request,
                                                     ClientConnection client = {});
boost::asio::awaitable<HttpResponse> openrpc_handler(SharedState state,
                                                     ClientConnection client = {});

}  // namespace vesk::proxy
