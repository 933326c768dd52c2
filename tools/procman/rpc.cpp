/*
 * Turns one request body into one registry call and wraps the Reply as a JSON-RPC response. Bodies
 * that do not parse, are not an object or lack a string method are answered here and never reach
 * the registry.
 */
#include "rpc.hpp"

#include "vesk/core/json.hpp"

#include <boost/json/object.hpp>

namespace vesk::procman {
namespace {

namespace json = boost::json;

std::string answer(const json::value& id, const Reply& reply) {
    json::object out;
    out.emplace("jsonrpc", "2.0");
    // Exactly one of result and error is written, chosen by whether the result is filled.
    if (reply.result) {
        out.emplace("result", *reply.result);
    } else {
        json::object error;
        error.emplace("code", reply.code);
        error.emplace("message", reply.message);
        out.emplace("error", std::move(error));
    }
    out.emplace("id", id);
    return vesk::json::to_ordered_string(out);
}

Reply failure(std::int64_t code, std::string message) {
    return Reply{std::nullopt, code, std::move(message)};
}

}  // namespace

std::string handle_rpc(std::string_view body, Registry& registry) {
    const vesk::Result<json::value> document = vesk::json::parse(body);
    if (!document)
        return answer(nullptr, failure(parse_error_code, "Parse error"));
    const json::object* request = document->if_object();
    if (request == nullptr) {
        return answer(nullptr, failure(invalid_request_code, "Invalid Request"));
    }
    const json::value* id = request->if_contains("id");
    const json::value null_id;
    // A request without an id is answered as well, with id null.
    const json::value& reply_id = id != nullptr ? *id : null_id;
    const json::value* method = request->if_contains("method");
    if (method == nullptr || !method->is_string()) {
        return answer(reply_id, failure(invalid_request_code, "Invalid Request"));
    }
    const json::value* params = request->if_contains("params");
    // Missing params are passed on as null, which leaves it to the called method to judge them.
    return answer(reply_id,
                  registry.call(method->get_string(), params != nullptr ? *params : null_id));
}

}  // namespace vesk::procman
