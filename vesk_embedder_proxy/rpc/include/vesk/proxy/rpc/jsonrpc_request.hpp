#pragma once
// The JSON-RPC request a client sends to POST /rpc and POST /, decoded from
// the body text in one pass.
//
// Accepted forms: an object with the members `jsonrpc`, `id`, `method` and
// `params` in any order (unknown members are dropped, each of the four may
// occur once), or an array holding them in that order (`params` may be left
// out). A null `jsonrpc` or `id` counts as absent.
#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::proxy {

struct JsonRpcRequest {
    std::optional<std::string> jsonrpc;
    boost::json::value id;  // null when absent
    std::string method;
    boost::json::value params;  // null when absent
};

struct RequestError {
    // Syntax: the body is not JSON (answered 400). Shape: valid JSON that is not
    // a request (answered 422).
    enum class Kind { Syntax, Shape } kind = Kind::Syntax;
    // Where the problem lies: "" at the top level, else e.g. "method",
    // "params.items[2]", "[2]" for the third element of the array form.
    std::string path;
    // "<problem> at line <L> column <C>".
    std::string text;
};

// boost::system::result::value() on an error throws through this; the
// endpoints check has_value() first and never get here.
[[noreturn]] inline void throw_exception_from_error(const RequestError& e,
                                                    const boost::source_location&) {
    throw std::runtime_error(e.path.empty() ? e.text : e.path + ": " + e.text);
}

boost::system::result<JsonRpcRequest, RequestError> decode_request(std::string_view body);

}  // namespace vesk::proxy
