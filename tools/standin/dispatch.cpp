/*
 * Turns one JSON-RPC request body into one answer body, and builds the OpenRPC description from
 * the same method table. A body passes through parsing, the object check, the id and the method
 * check before call_method runs it on the store; the first step that fails yields an error answer
 * instead.
 */
#include "dispatch.hpp"

#include "methods.hpp"
#include "rpc_error.hpp"

#include "vesk/core/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace vesk::standin {
namespace {

namespace json = boost::json;

// vesk::json is written out in full because plain json means boost::json here.
std::string error_answer(json::value id, const RpcError& e) {
    json::object error{{"code", e.code}, {"message", e.message}};
    return vesk::json::to_sorted_string(
        json::object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", std::move(error)}});
}

json::object param_description(const ParamInfo& p) {
    json::object schema;
    // "any" is not a JSON Schema type; leaving the schema empty is how a schema accepts every
    // value.
    if (p.type != "any")
        schema["type"] = p.type;
    return json::object{{"name", p.name},
                        {"summary", p.summary},
                        {"required", p.required},
                        {"schema", std::move(schema)}};
}

}  // namespace

std::string handle_rpc_body(Store& store, std::string_view body) {
    auto parsed = vesk::json::parse(body);
    if (!parsed) {
        return error_answer(nullptr,
                            RpcError{parse_error_code, "Parse error: " + parsed.error().text});
    }
    const json::object* request = parsed->if_object();
    if (request == nullptr) {
        return error_answer(
            nullptr, RpcError{invalid_request_code, "Invalid Request: the body must be an object"});
    }
    // Read before the method is checked, so that later errors can echo it: {"id":5} is refused
    // with id 5, while the two errors above can only answer null.
    json::value id = nullptr;
    if (const auto* v = request->if_contains("id"))
        id = *v;
    const auto* method = request->if_contains("method");
    if (method == nullptr || !method->is_string()) {
        return error_answer(std::move(id), RpcError{invalid_request_code,
                                                    "Invalid Request: `method` must be a string"});
    }
    // Absent params reach the method as null. Both sides of the conditional below are existing
    // values, so choosing between them copies nothing.
    static const json::value no_params;
    const auto* params = request->if_contains("params");
    RpcResult result = call_method(store, method->get_string(), params ? *params : no_params);
    if (!result)
        return error_answer(std::move(id), result.error());
    return vesk::json::to_sorted_string(
        json::object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(*result)}});
}

json::value openrpc_document() {
    json::array methods;
    // Descriptions follow served_methods(), so an entry added there shows up here without an edit.
    for (const MethodInfo& m : served_methods()) {
        json::array params;
        for (const ParamInfo& p : m.params)
            params.emplace_back(param_description(p));
        methods.emplace_back(
            json::object{{"name", m.name},
                         {"summary", m.summary},
                         {"paramStructure", "either"},
                         {"params", std::move(params)},
                         {"result", json::object{{"name", "result"}, {"schema", json::object{}}}}});
    }
    return json::object{
        {"openrpc", "1.2.6"},
        {"info",
         json::object{{"title", server_name},
                      {"version", server_version},
                      {"description",
                       "Stand-in embedding server: in-memory namespaces, hashed bag-of-words "
                       "embeddings, cosine search, key-value entries."}}},
        {"methods", std::move(methods)}};
}

}  // namespace vesk::standin
