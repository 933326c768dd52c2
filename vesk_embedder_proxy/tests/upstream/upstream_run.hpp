#pragma once
// Runs the connector's and the handlers' coroutines to completion on a fresh
// io_context, so the test files that use them need no Asio headers. The POST
// exchange's result is given as post_outcome gives it (post_outcome.hpp).
#include "vesk/core/error.hpp"
#include "vesk/proxy/http/message.hpp"
#include "vesk/proxy/rpc/proxy_state.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vesk::proxy::testing {

vesk::Result<std::string> run_forward(std::string socket_path, std::string body);
vesk::Result<std::string> run_get(std::string socket_path, std::string path);
HttpResponse run_jsonrpc(SharedState state, HttpRequest request);
HttpResponse run_raw(SharedState state, HttpRequest request);
HttpResponse run_openrpc(SharedState state);

// Starts the operation; on another thread waits for `started`, then emits a
// terminal cancellation and
// waits for `settled`. Returns the operation's result, or nothing when it did
// not complete after `settled` returned false (the io_context is then stopped).
using Probe = std::function<bool()>;
std::optional<vesk::Result<std::string>> run_forward_cancelled(std::string socket_path,
                                                               std::string body, Probe started,
                                                               Probe settled);
std::optional<HttpResponse> run_jsonrpc_cancelled(SharedState state, HttpRequest request,
                                                  Probe started, Probe settled);

// Runs the operation with the client's connection given (one end of a socket
// pair); on another thread waits for `started`, then closes the client's end,
// as a client that goes away does, and waits for `settled`. Returns the
// operation's result, or nothing as above.
std::optional<vesk::Result<std::string>> run_forward_client_leaves(std::string socket_path,
                                                                   std::string body, Probe started,
                                                                   Probe settled);
std::optional<HttpResponse> run_jsonrpc_client_leaves(SharedState state, HttpRequest request,
                                                      Probe started, Probe settled);
// The same exchange with a client that stays (and sends more meanwhile).
vesk::Result<std::string> run_forward_client_stays(std::string socket_path, std::string body);

}  // namespace vesk::proxy::testing
