#pragma once
// The HTTP/1.1 client of the upstream embedding server: one fresh Unix-socket
// connection per exchange, `Connection: close`, the answer read to end of stream.
#include "vesk/core/error.hpp"
#include "vesk/proxy/upstream/client_connection.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"
#include "vesk/proxy/upstream/upstream_limits.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace vesk::proxy {

// Both exchanges run on the caller's executor and never block its thread. Every
// failure is a value whose text is the one shown to clients and logs. Given the
// client's connection, an exchange waiting on the upstream ends as soon as the
// client hangs up, with the error client_gone_text, and closes the upstream
// connection. A cancelled caller ends the call at its pending wait too.
//
// `limits` bound the exchange: an answer larger than max_answer_bytes ends
// the read at once (the upstream connection is closed with the call); the
// answer's buffer grows only by what the client's memory share is granted,
// waiting meanwhile; a full upstream backlog is retried for connect_timeout;
// an upstream silent for idle_timeout (when set) ends the call.

// The error of an exchange whose client hung up while it waited.
inline constexpr std::string_view client_gone_text = "client closed the connection";
bool is_client_gone(const vesk::Error& error);

// Posts one JSON-RPC request body and returns the answer's body, verified
// (verify_answer) but not parsed: its UTF-8 is checked by whoever reads it
// (client_answer). The request head is put in front of the body in the body's
// own buffer, so a body with ~128 bytes of spare capacity costs no second
// allocation.
boost::asio::awaitable<vesk::Result<UpstreamBody>> post_to_upstream(std::string socket_path,
                                                                    std::string body,
                                                                    ClientConnection client = {},
                                                                    UpstreamLimits limits = {});
// GETs `path` and returns the answer's body as text (chunk-decoded, unparsed).
boost::asio::awaitable<vesk::Result<std::string>> fetch_upstream_get(std::string socket_path,
                                                                     std::string path,
                                                                     ClientConnection client = {},
                                                                     UpstreamLimits limits = {});

}  // namespace vesk::proxy
