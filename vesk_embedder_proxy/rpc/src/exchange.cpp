// The exchange's pure steps. The upstream request is written once into a
// string with room for the connector's request head; the client's answer is
// written in one pass over the upstream's answer text (client_answer.hpp).
#include "vesk/proxy/rpc/exchange.hpp"

#include "vesk/core/json.hpp"
#include "vesk/proxy/answer/client_answer.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"

#include <memory>
#include <utility>

namespace vesk::proxy {
namespace {

constexpr std::string_view default_jsonrpc = "2.0";

// Spare room in the upstream body for the connector's request head and for the
// tenant prefixes the rewrite adds.
constexpr std::size_t upstream_body_slack = 256;

constexpr std::string_view syntax_rejection = "Failed to parse the request body as JSON: ";
constexpr std::string_view shape_rejection =
    "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view invalid_utf8_rejection = "Request body didn't contain valid UTF-8: ";

constexpr std::string_view upstream_error_prefix = "Proxy upstream error: ";
constexpr std::string_view parse_error_prefix = "Parse error: ";

// Error objects, written by hand in key order: "code" < "message".
std::string error_object(std::string_view code, std::string_view prefix, std::string_view text) {
    std::string out = R"({"code":)";
    out += code;
    out += R"(,"message":)";
    std::string message;
    message.reserve(prefix.size() + text.size());
    message += prefix;
    message += text;
    vesk::json::write_string(message, out);
    out += '}';
    return out;
}

// The endpoint's envelope of an error: on /rpc the client's id, left out when
// it sent none; on / in key order, with the client's id or null.
HttpResponse error_response(Endpoint endpoint, const JsonRpcRequest& request,
                            const std::string& error) {
    std::string out;
    if (endpoint == Endpoint::rpc) {
        out = R"({"jsonrpc":"2.0")";
        if (!request.id.is_null()) {
            out += R"(,"id":)";
            vesk::json::write_sorted(request.id, out);
        }
        out += R"(,"error":)";
        out += error;
        out += '}';
    } else {
        out = R"({"error":)";
        out += error;
        out += R"(,"id":)";
        vesk::json::write_sorted(request.id, out);
        out += R"(,"jsonrpc":"2.0"})";
    }
    return json_response(200, std::move(out));
}

std::string with_path(const RequestError& error) {
    if (error.path.empty())
        return error.text;
    std::string text = error.path;
    text += ": ";
    text += error.text;
    return text;
}

// A body that is not a request: 400 or 422 text on /rpc; on / the -32700
// error with the reader's text, without the member path.
HttpResponse undecoded(Endpoint endpoint, const RequestError& error) {
    if (endpoint == Endpoint::rpc) {
        const bool syntax = error.kind == RequestError::Kind::Syntax;
        std::string body(syntax ? syntax_rejection : shape_rejection);
        body += with_path(error);
        return text_response(syntax ? 400 : 422, std::move(body));
    }
    std::string out = R"({"error":)";
    out += error_object("-32700", parse_error_prefix, error.text);
    out += R"(,"id":null,"jsonrpc":"2.0"})";
    return json_response(200, std::move(out));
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

}  // namespace

Preparation prepare(const ProxyState& state, Endpoint endpoint, std::string_view body) {
    Preparation p;
    if (endpoint == Endpoint::raw) {
        if (auto error = utf8_error(body)) {
            std::string text(invalid_utf8_rejection);
            text += *error;
            p.answer = text_response(400, std::move(text));
            return p;
        }
    }
    auto decoded = decode_request(body);
    if (!decoded) {
        p.answer = undecoded(endpoint, decoded.error());
        return p;
    }
    p.decoded = true;
    Prepared& prepared = p.prepared;
    prepared.request = std::move(*decoded);
    prepared.rule = find_method(prepared.request.method);
    p.refusal = refusal_of(state.tenancy, prepared.request, prepared.rule);
    if (p.refusal) {
        p.answer =
            error_response(endpoint, prepared.request,
                           error_object(std::to_string(p.refusal->code), {}, p.refusal->message));
        return p;
    }
    rewrite_request(state.vesk_os_id, prepared.rule, prepared.request.params);
    prepared.upstream_body = upstream_body(prepared.request, body.size());
    return p;
}

Finished finish(const ProxyState& state, Endpoint endpoint, const Prepared& prepared,
                vesk::Result<UpstreamBody> exchanged) {
    const auto failed = [&](vesk::Error error) {
        HttpResponse response = error_response(
            endpoint, prepared.request, error_object("-32603", upstream_error_prefix, error.text));
        return Finished{std::move(response), std::move(error)};
    };
    if (!exchanged)
        return failed(exchanged.error());
    const UpstreamBody& body = *exchanged;
    auto answer =
        client_answer(state.vesk_os_id, prepared.rule,
                      AnswerText{body.text(), body.offset, body.blocks(), &prepared.request.id},
                      endpoint == Endpoint::rpc ? AnswerForm::rewrapped : AnswerForm::whole);
    if (!answer)
        return failed(answer.error());
    // A kept-alive upstream connection carries the next exchange only after
    // an answer that reached the client whole; any other (an answer of
    // another request among them) is closed with it.
    exchanged->connection.keep();
    if (!answer->splices.empty())
        answer->owner = std::make_shared<const UpstreamBody>(std::move(*exchanged));
    return Finished{json_response(200, std::move(*answer)), std::nullopt};
}

}  // namespace vesk::proxy
