// Decoding the JSON-RPC request of POST /rpc and POST /. Oracles: a decoded
// request holds exactly what the generic reader finds in the same text (object
// or array form); a text the reader accepts is refused only for its shape (or
// for a fifth element of the array form), and a text it refuses is decoded
// only for what an ignored member is not checked for (bad UTF-8 or surrogates,
// numbers out of range, deep nesting); every refusal is positioned;
// the request written back as an object is valid UTF-8 and decodes to the
// same request. Strict mode: nothing is refused without it; with it, a method
// the table does not know is refused as unknown, and a request it lets
// through names only namespace text that a restatement of the namespace rule
// accepts; a refusal's log line is bounded whatever the method's length; an
// allow-list entry lifts every refusal but the namespace rule's.
#include "fuzz_check.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"
#include "vesk/proxy/rpc/jsonrpc_request.hpp"
#include "vesk/proxy/rpc/tenancy.hpp"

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

// The namespace rule, restated: at most 255 bytes; no byte below 0x20, no
// 0x7f, `/` or `\`; no empty, "." or ".." piece between full stops.
bool namespace_text_ok(std::string_view ns) {
    if (ns.size() > 255)
        return false;
    std::string piece;
    for (std::size_t i = 0; i <= ns.size(); ++i) {
        if (i == ns.size() || ns[i] == '.') {
            if (piece.empty() || piece == "." || piece == "..")
                return false;
            piece.clear();
            continue;
        }
        const auto c = static_cast<unsigned char>(ns[i]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
        piece += ns[i];
    }
    return true;
}

// The namespace text the method's rule takes, when it is a non-empty string.
const boost::json::value* namespace_slot(const vesk::proxy::MethodRule& rule,
                                         const boost::json::value& params) {
    using vesk::proxy::RequestRule;
    const boost::json::value* slot = nullptr;
    if (rule.request == RequestRule::positional && params.is_array() &&
        params.get_array().size() > rule.index)
        slot = &params.get_array()[rule.index];
    if ((rule.request == RequestRule::named || rule.request == RequestRule::named_if_present) &&
        params.is_object())
        slot = params.get_object().if_contains("namespace");
    if (slot == nullptr || !slot->is_string() || slot->get_string().empty())
        return nullptr;
    return slot;
}

void check_strict_mode(const JsonRpcRequest& request) {
    using vesk::proxy::RefusalKind;
    VESK_FUZZ_CHECK(!vesk::proxy::refusal_of(vesk::proxy::TenancyPolicy{}, request));
    const vesk::proxy::TenancyPolicy strict{true, {}};
    const auto refusal = vesk::proxy::refusal_of(strict, request);
    const vesk::proxy::MethodRule* rule = vesk::proxy::find_method(request.method);
    if (rule == nullptr) {
        VESK_FUZZ_CHECK(refusal && refusal->kind == RefusalKind::unknown_method &&
                        refusal->code == -32601 && refusal->message == "Method not found");
    }
    if (refusal) {
        // The method as a JSON string (at most 6 bytes a byte, and the cut
        // mark) and the longest fixed words around it.
        VESK_FUZZ_CHECK(refusal->log_line.size() <= 6 * 128 + 200);
    } else {
        // Forwarded: a known method that reaches shared state only when it
        // carries a namespace to prefix.
        VESK_FUZZ_CHECK(rule != nullptr);
        VESK_FUZZ_CHECK(rule->reach != vesk::proxy::Reach::shared ||
                        (rule->request == vesk::proxy::RequestRule::named_if_present &&
                         request.params.is_object() &&
                         request.params.get_object().contains("namespace")));
        if (const auto* ns = namespace_slot(*rule, request.params))
            VESK_FUZZ_CHECK(namespace_text_ok(ns->get_string()));
    }
    // Allowed, only the namespace rule may still refuse it.
    const vesk::proxy::TenancyPolicy allowing{true, {request.method}};
    const auto still = vesk::proxy::refusal_of(allowing, request);
    VESK_FUZZ_CHECK(!still || still->kind == RefusalKind::invalid_namespace);
    if (still)
        VESK_FUZZ_CHECK(refusal && refusal->code == -32602 && still->message == refusal->message);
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
    check_strict_mode(request);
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
