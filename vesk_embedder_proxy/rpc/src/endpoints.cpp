// POST /rpc, POST / and GET /openrpc.json: decode, rewrite, forward, answer.
//
// On the hot path the request is decoded once, rewritten in place, and the
// upstream body written once into a string with room for the connector's
// request head; the client's answer is written in one pass over the upstream's
// answer text (client_answer.hpp).
#include "vesk/proxy/rpc/endpoints.hpp"

#include "vesk/core/json.hpp"
#include "vesk/logging/log.hpp"
#include "vesk/proxy/answer/client_answer.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"
#include "vesk/proxy/rpc/jsonrpc_request.hpp"
#include "vesk/proxy/upstream/connector.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "vesk_embedder_proxy";
constexpr std::string_view default_jsonrpc = "2.0";
constexpr std::string_view openrpc_path = "/openrpc.json";

// Spare room in the upstream body for the connector's request head and for the
// tenant prefixes the rewrite adds.
constexpr std::size_t upstream_body_slack = 256;

constexpr std::string_view syntax_rejection = "Failed to parse the request body as JSON: ";
constexpr std::string_view shape_rejection =
    "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view invalid_utf8_rejection = "Request body didn't contain valid UTF-8: ";

constexpr std::string_view upstream_error_prefix = "Proxy upstream error: ";
constexpr std::string_view parse_error_prefix = "Parse error: ";
constexpr std::string_view openrpc_error_prefix = "Failed to fetch upstream OpenRPC spec: ";

// Error objects, written by hand in key order: "code" < "message".
void write_error_object(std::string_view code, std::string_view prefix, std::string_view text,
                        std::string& out) {
    out += R"({"code":)";
    out += code;
    out += R"(,"message":)";
    std::string message;
    message.reserve(prefix.size() + text.size());
    message += prefix;
    message += text;
    vesk::json::write_string(message, out);
    out += '}';
}

void write_upstream_error(std::string_view text, std::string& out) {
    write_error_object("-32603", upstream_error_prefix, text, out);
}

// The /rpc envelope of an error: the client's id, left out when it sent none.
HttpResponse rpc_error_response(const JsonRpcRequest& request, const std::string& error_object) {
    std::string out = R"({"jsonrpc":"2.0")";
    if (!request.id.is_null()) {
        out += R"(,"id":)";
        vesk::json::write_sorted(request.id, out);
    }
    out += R"(,"error":)";
    out += error_object;
    out += '}';
    return json_response(200, std::move(out));
}

// The / envelope of an error, in key order, with the client's id or null.
HttpResponse raw_error_response(const JsonRpcRequest& request, const std::string& error_object) {
    std::string out = R"({"error":)";
    out += error_object;
    out += R"(,"id":)";
    vesk::json::write_sorted(request.id, out);
    out += R"(,"jsonrpc":"2.0"})";
    return json_response(200, std::move(out));
}

// A call strict mode answers itself: its error object, and one WARN line.
std::optional<std::string> refused_error(const ProxyState& state, const JsonRpcRequest& request) {
    const auto refusal = refusal_of(state.tenancy, request);
    if (!refusal)
        return std::nullopt;
    VESK_LOG_WARN(log_target, "{}", refusal->log_line);
    std::string error;
    write_error_object(std::to_string(refusal->code), {}, refusal->message, error);
    return error;
}

// The upstream request: four members written in key order (id, jsonrpc,
// method, params), the same bytes as a sorted write of that object.
std::string upstream_body(const JsonRpcRequest& request, std::size_t size_hint) {
    std::string out;
    out.reserve(size_hint + upstream_body_slack);
    out += R"({"id":)";
    vesk::json::write_sorted(request.id, out);
    out += R"(,"jsonrpc":)";
    vesk::json::write_string(request.jsonrpc ? std::string_view(*request.jsonrpc) : default_jsonrpc,
                             out);
    out += R"(,"method":)";
    vesk::json::write_string(request.method, out);
    out += R"(,"params":)";
    vesk::json::write_sorted(request.params, out);
    out += '}';
    return out;
}

// A request whose client has gone away, or that its caller cancelled, fails
// without a log line: nobody waits for its answer. (The cancellation is read
// through this_coro::cancellation_state directly: co_awaiting another
// awaitable after a cancellation would throw.)
bool abandoned(const vesk::Error& error, const asio::cancellation_state& state) {
    return is_client_gone(error) || state.cancelled() != asio::cancellation_type::none;
}

std::string with_path(const RequestError& error) {
    if (error.path.empty())
        return error.text;
    std::string text = error.path;
    text += ": ";
    text += error.text;
    return text;
}

// The client's answer to what the exchange gave: its error, or the answer
// client_answer writes from the verified body, made to own the body its
// splices point into. The answer must carry the id sent upstream.
vesk::Result<SplicedText> answer_of(const ProxyState& state, const JsonRpcRequest& request,
                                    vesk::Result<UpstreamBody> exchanged, AnswerForm form) {
    if (!exchanged)
        return exchanged.error();
    const UpstreamBody& body = *exchanged;
    auto answer =
        client_answer(state.vesk_os_id, request.method,
                      AnswerText{body.text(), body.offset, body.blocks(), &request.id}, form);
    if (answer && !answer->splices.empty())
        answer->owner = std::make_shared<const UpstreamBody>(std::move(*exchanged));
    return answer;
}

}  // namespace

asio::awaitable<HttpResponse> jsonrpc_handler(SharedState state, HttpRequest request,
                                              ClientConnection client) {
    auto decoded = decode_request(request.body);
    if (!decoded) {
        const RequestError& error = decoded.error();
        const bool syntax = error.kind == RequestError::Kind::Syntax;
        std::string body(syntax ? syntax_rejection : shape_rejection);
        body += with_path(error);
        co_return text_response(syntax ? 400 : 422, std::move(body));
    }
    JsonRpcRequest& rpc = *decoded;
    VESK_LOG_DEBUG(log_target, "Proxying method={} vesk_os_id={}", rpc.method, state->vesk_os_id);
    if (auto refused = refused_error(*state, rpc))
        co_return rpc_error_response(rpc, *refused);
    if (!rewrite_request(state->vesk_os_id, rpc.method, rpc.params))
        VESK_LOG_DEBUG(log_target, "Unknown method '{}', forwarding as-is", rpc.method);

    std::string body = upstream_body(rpc, request.body.size());
    std::string().swap(request.body);
    auto answer = answer_of(
        *state, rpc,
        co_await post_to_upstream(state->upstream, std::move(body), client, state->upstream_limits),
        AnswerForm::rewrapped);
    if (!answer) {
        const std::string& text = answer.error().text;
        if (!abandoned(answer.error(), co_await asio::this_coro::cancellation_state))
            VESK_LOG_ERROR(log_target, "Upstream error: {}", text);
        std::string error;
        write_upstream_error(text, error);
        co_return rpc_error_response(rpc, error);
    }
    co_return json_response(200, std::move(*answer));
}

asio::awaitable<HttpResponse> raw_rpc_handler(SharedState state, HttpRequest request,
                                              ClientConnection client) {
    if (auto error = utf8_error(request.body)) {
        std::string body(invalid_utf8_rejection);
        body += *error;
        co_return text_response(400, std::move(body));
    }
    auto decoded = decode_request(request.body);
    if (!decoded) {
        // The raw endpoint reports the reader's text without the member path.
        std::string out = R"({"error":)";
        write_error_object("-32700", parse_error_prefix, decoded.error().text, out);
        out += R"(,"id":null,"jsonrpc":"2.0"})";
        co_return json_response(200, std::move(out));
    }
    JsonRpcRequest& rpc = *decoded;
    if (auto refused = refused_error(*state, rpc))
        co_return raw_error_response(rpc, *refused);
    rewrite_request(state->vesk_os_id, rpc.method, rpc.params);

    std::string body = upstream_body(rpc, request.body.size());
    std::string().swap(request.body);
    auto answer = answer_of(
        *state, rpc,
        co_await post_to_upstream(state->upstream, std::move(body), client, state->upstream_limits),
        AnswerForm::whole);
    if (!answer) {
        std::string error;
        write_upstream_error(answer.error().text, error);
        co_return raw_error_response(rpc, error);
    }
    co_return json_response(200, std::move(*answer));
}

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
    vesk::json::write_string(message, out);
    out += "}}";
    co_return json_response(502, std::move(out));
}

}  // namespace vesk::proxy
