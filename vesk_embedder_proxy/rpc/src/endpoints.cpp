// POST /rpc, POST / and GET /openrpc.json: the I/O around the exchange's
// pure steps (exchange.hpp), and the log lines.
#include "vesk/proxy/rpc/endpoints.hpp"

#include "vesk/core/json.hpp"
#include "vesk/logging/log.hpp"
#include "vesk/proxy/rpc/exchange.hpp"
#include "vesk/proxy/upstream/connector.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "vesk_embedder_proxy";
constexpr std::string_view openrpc_path = "/openrpc.json";
constexpr std::string_view openrpc_error_prefix = "Failed to fetch upstream OpenRPC spec: ";

// A request whose client has gone away, or that its caller cancelled, fails
// without a log line: nobody waits for its answer. (The cancellation is read
// through this_coro::cancellation_state directly: co_awaiting another
// awaitable after a cancellation would throw.)
bool abandoned(const vesk::Error& error, const asio::cancellation_state& state) {
    // Either sign is enough: the error itself may say that the client hung up, or the calling
    // coroutine may have been cancelled while the upstream was awaited.
    return is_client_gone(error) || state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Whatever prepare settles by itself is returned without touching the upstream; otherwise the
// exchange's result, good or bad, goes through finish, which answers both with status 200.
asio::awaitable<HttpResponse> jsonrpc_handler(SharedState state, HttpRequest request,
                                              ClientConnection client) {
    Preparation p = prepare(*state, Endpoint::rpc, request.body);
    // Swapping with an empty string gives the buffer back now, where clear() could keep its
    // capacity for the whole upstream wait. It must come after prepare, whose result owns its
    // strings and JSON values.
    std::string().swap(request.body);
    if (p.decoded)
        VESK_LOG_DEBUG(log_target, "Proxying method={} vesk_os_id={}", p.prepared.request.method,
                       state->vesk_os_id);
    // A refusal also sets `answer`, so this line has to be logged before the return below.
    if (p.refusal)
        VESK_LOG_WARN(log_target, "{}", p.refusal->log_line);
    if (p.answer)
        co_return std::move(*p.answer);
    // A null rule gets this far only when refusal_of let the unknown method pass.
    if (p.prepared.rule == nullptr)
        VESK_LOG_DEBUG(log_target, "Unknown method '{}', forwarding as-is",
                       p.prepared.request.method);
    // Only the body is moved out; finish still needs the request's id and the rule from
    // `p.prepared`.
    auto exchanged = co_await post_to_upstream(state->upstream, std::move(p.prepared.upstream_body),
                                               client, state->upstream_limits);
    Finished finished = finish(*state, Endpoint::rpc, p.prepared, std::move(exchanged));
    // The cancellation state is awaited only when there is a failure to judge. The response is
    // returned either way.
    if (finished.failure &&
        !abandoned(*finished.failure, co_await asio::this_coro::cancellation_state))
        VESK_LOG_ERROR(log_target, "Upstream error: {}", finished.failure->text);
    co_return std::move(finished.response);
}

// Same path as jsonrpc_handler, but prepare also rejects invalid UTF-8 with a 400, and a failed
// exchange is reported only in the response, as `failure` is dropped here.
asio::awaitable<HttpResponse> raw_rpc_handler(SharedState state, HttpRequest request,
                                              ClientConnection client) {
    Preparation p = prepare(*state, Endpoint::raw, request.body);
    std::string().swap(request.body);
    if (p.refusal)
        VESK_LOG_WARN(log_target, "{}", p.refusal->log_line);
    if (p.answer)
        co_return std::move(*p.answer);
    auto exchanged = co_await post_to_upstream(state->upstream, std::move(p.prepared.upstream_body),
                                               client, state->upstream_limits);
    co_return finish(*state, Endpoint::raw, p.prepared, std::move(exchanged)).response;
}

// Passes the upstream's document on as it came; a failure becomes a 502 with a plain JSON error,
// not a JSON-RPC envelope.
asio::awaitable<HttpResponse> openrpc_handler(SharedState state, ClientConnection client) {
    auto document = co_await fetch_upstream_get(state->upstream, std::string(openrpc_path), client,
                                                state->upstream_limits);
    if (document)
        co_return json_response(200, std::move(*document));
    const std::string& text = document.error().text;
    if (!abandoned(document.error(), co_await asio::this_coro::cancellation_state))
        VESK_LOG_ERROR(log_target, "openrpc upstream fetch failed: {}", text);
    std::string out = R"({"error":{"code":"upstream_unavailable","message":)";
    std::string message(openrpc_error_prefix);
    message += text;
    // Prefix and error text are joined first so that they are escaped as one JSON string. The text
    // "refused" ends the message with "spec: refused", and the two braces then close the inner and
    // outer objects.
    vesk::json::write_string(message, out);
    out += "}}";
    co_return json_response(502, std::move(out));
}

}  // namespace vesk::proxy
