// Decoding the JSON-RPC request of POST /rpc and POST /. Oracles: a decoded
// request holds exactly what the generic reader finds in the same text (object
// or array form); a text the reader accepts is refused only for its shape (or
// for a fifth element of the array form), and a text it refuses is decoded
// only for what an ignored member is not checked for (bad UTF-8 or surrogates,
// numbers out of range, deep nesting); every refusal is positioned;
// the request written back as an object is valid UTF-8 and decodes to the
// same request.
#include "fuzz_check.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/rpc/jsonrpc_request.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using vesk::fuzz::same_json;
using vesk::proxy::JsonRpcRequest;

// What the request's members must be, read from the generic document.
struct Expected {
    std::optional<std::string> jsonrpc;
    boost::json::value id;
    const boost::json::value* method = nullptr;
    boost::json::value params;
};

Expected expected_from(const boost::json::value& doc) {
    Expected e;
    auto take = [&](const boost::json::value* jsonrpc, const boost::json::value* id,
                    const boost::json::value* method, const boost::json::value* params) {
        if (jsonrpc && jsonrpc->is_string())
            e.jsonrpc = std::string(jsonrpc->get_string());
        if (id)
            e.id = *id;
        e.method = method;
        if (params)
            e.params = *params;
    };
    if (const auto* o = doc.if_object()) {
        take(o->if_contains("jsonrpc"), o->if_contains("id"), o->if_contains("method"),
             o->if_contains("params"));
    } else if (const auto* a = doc.if_array()) {
        auto at = [&](std::size_t i) { return i < a->size() ? &(*a)[i] : nullptr; };
        take(at(0), at(1), at(2), at(3));
    }
    return e;
}

bool same_request(const JsonRpcRequest& a, const JsonRpcRequest& b) {
    return a.jsonrpc == b.jsonrpc && same_json(a.id, b.id) && a.method == b.method &&
           same_json(a.params, b.params);
}

bool positioned(std::string_view text) {
    const auto at = text.rfind(" at line ");
    return at != std::string_view::npos && text.find(" column ", at) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto decoded = vesk::proxy::decode_request(body);
    const auto doc = vesk::json::parse(body);

    if (!decoded) {
        VESK_FUZZ_CHECK(positioned(decoded.error().text));
        // Valid JSON is only ever refused for its shape; a refused length is
        // the array's own (fewer than three elements, or more than four).
        if (doc) {
            VESK_FUZZ_CHECK(decoded.error().kind == vesk::proxy::RequestError::Kind::Shape);
            if (decoded.error().text.starts_with("invalid length ")) {
                VESK_FUZZ_CHECK(doc->is_array());
                const std::size_t n = doc->get_array().size();
                VESK_FUZZ_CHECK(n < 3 || n > 4);
                VESK_FUZZ_CHECK(decoded.error().text.starts_with(
                    "invalid length " + std::to_string(n) + ", expected struct JsonRpcRequest"));
            }
        }
        return 0;
    }
    const auto& request = *decoded;
    if (doc) {
        const Expected want = expected_from(*doc);
        VESK_FUZZ_CHECK(want.method != nullptr && want.method->is_string());
        VESK_FUZZ_CHECK(request.method == std::string_view(want.method->get_string()));
        VESK_FUZZ_CHECK(request.jsonrpc == want.jsonrpc);
        VESK_FUZZ_CHECK(same_json(request.id, want.id));
        VESK_FUZZ_CHECK(same_json(request.params, want.params));
    } else {
        // An ignored member is skipped without checking its strings' UTF-8 or
        // surrogate escapes, without converting its numbers and without a
        // nesting limit; nothing else may let a text through that the reader
        // refuses.
        const std::string why = doc.error().text;  // error() returns a copy
        VESK_FUZZ_CHECK(why.starts_with("invalid unicode code point") ||
                        why.starts_with("lone leading surrogate in hex escape") ||
                        why.starts_with("unexpected end of hex escape") ||
                        why.starts_with("number out of range") ||
                        why.starts_with("recursion limit exceeded"));
    }

    boost::json::object again;
    if (request.jsonrpc)
        again["jsonrpc"] = *request.jsonrpc;
    again["id"] = request.id;
    again["method"] = request.method;
    again["params"] = request.params;
    // What is forwarded is always valid UTF-8, whatever was skipped.
    const std::string forwarded = vesk::json::to_sorted_string(again);
    VESK_FUZZ_CHECK(vesk::fuzz::valid_utf8(forwarded));
    const auto redecoded = vesk::proxy::decode_request(forwarded);
    VESK_FUZZ_CHECK(redecoded.has_value());
    VESK_FUZZ_CHECK(same_request(*redecoded, request));
    return 0;
}
