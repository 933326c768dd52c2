// The JSON-RPC envelopes: the request written in fixed member order, the
// response decoded with null counting as absent.
#include "vesk/core/json.hpp"
#include "vesk/core/json_decode.hpp"
#include "vesk/openrpc/transport.hpp"
#include "vesk/openrpc/utf8.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

namespace vesk::openrpc {
namespace {

namespace json = boost::json;

// Requests are small; one allocation covers most of them.
constexpr std::size_t request_buffer_reserve = 128;

using vesk::json::MemberSpec;
using vesk::json::MemberType;
using vesk::json::RecordReader;

// Both result and error are optional here, so an envelope with both or neither still decodes.
// parse_rpc_response settles which one counts.
constexpr MemberSpec response_members[] = {
    {"jsonrpc", MemberType::string, true},
    {"result", MemberType::value, false},
    {"error", MemberType::value, false},
    {"id", MemberType::value, true},
};
constexpr MemberSpec error_members[] = {
    {"code", MemberType::int64, true},
    {"message", MemberType::string, true},
    {"data", MemberType::value, false},
};

struct ErrorObject {
    std::int64_t code = 0;
    std::string message;
    std::optional<json::value> data;
};

struct Envelope {
    std::optional<json::value> result;
    std::optional<ErrorObject> error;
};

// The id is an unsigned integer; its value is not compared with the request's.
std::optional<vesk::Error> check_id(const json::value& id) {
    // An integer can be held as either the unsigned or the signed kind, so both are tried. A 7
    // held as int64 passes, while -1 is refused with "invalid value: integer `-1`, expected u64".
    // Strings and doubles fall through to the type error.
    if (id.is_uint64())
        return std::nullopt;
    if (id.is_int64()) {
        if (id.get_int64() >= 0)
            return std::nullopt;
        return vesk::Error{
            fmt::format("invalid value: integer `{}`, expected u64", id.get_int64())};
    }
    return vesk::json::invalid_type(id, "u64");
}

vesk::Result<ErrorObject> decode_error_object(const json::value& v) {
    auto r = RecordReader::read(v, "JsonRpcError", error_members);
    if (!r)
        return r.error();
    // The getters are used without a check of their own because read has already held the object
    // against error_members.
    ErrorObject out{r->get_int64("code"), r->get_string("message"), std::nullopt};
    if (const json::value* data = r->get_value("data"))
        out.data = *data;
    return out;
}

vesk::Result<Envelope> decode_envelope(const json::value& v) {
    auto r = RecordReader::read(v, "JsonRpcResponse", response_members);
    if (!r)
        return r.error();
    // The id is checked before the payload, so a bad id fails the whole envelope even when the
    // result or error in it is well formed.
    if (auto bad_id = check_id(*r->get_value("id")))
        return *bad_id;
    Envelope out;
    if (const json::value* result = r->get_value("result"))
        out.result = *result;
    if (const json::value* error = r->get_value("error")) {
        // A malformed error object fails the decoding even if a result stands beside it; the
        // caller then gets a Deserialization failure, not an RpcError.
        auto decoded = decode_error_object(*error);
        if (!decoded)
            return decoded.error();
        out.error = std::move(*decoded);
    }
    return out;
}

}  // namespace

// The envelope is assembled as text, which fixes the member order. Method "stats" with params [1]
// and id 7 gives {"jsonrpc":"2.0","method":"stats","params":[1],"id":7}. The literals put no
// quotes around the method, so write_string has to supply them.
std::string write_request(std::string_view method, const json::value& params, std::uint64_t id) {
    std::string out;
    out.reserve(request_buffer_reserve);
    out += R"({"jsonrpc":"2.0","method":)";
    vesk::json::write_string(method, out);
    out += R"(,"params":)";
    vesk::json::write_ordered(params, out);
    out += R"(,"id":)";
    out += std::to_string(id);
    out += '}';
    return out;
}

RpcResult<json::value> parse_rpc_response(std::string_view text) {
    const auto fail = [](const vesk::Error& e) {
        return OpenRpcError::deserialization("Failed to parse response: " + e.text);
    };
    vesk::Result<json::value> document = vesk::json::parse(text);
    if (!document)
        return fail(document.error());
    vesk::Result<Envelope> envelope = decode_envelope(*document);
    if (!envelope)
        return fail(envelope.error());
    if (envelope->error) {
        ErrorObject& e = *envelope->error;
        return OpenRpcError::rpc_error(e.code, std::move(e.message), std::move(e.data));
    }
    // An answer with "result":null and no error ends here too, since null counts as absent.
    if (!envelope->result) {
        return OpenRpcError::invalid_response("Response contains neither result nor error");
    }
    return std::move(*envelope->result);
}

RpcResult<json::value> decode_rpc_answer(std::string_view body) {
    // Checked ahead of parsing so that bad bytes are reported under their own message, not as a
    // parse failure; the error kind is the same.
    if (auto fault = find_utf8_fault(body)) {
        return OpenRpcError::deserialization("Response is not valid UTF-8: " + describe(*fault));
    }
    return parse_rpc_response(body);
}

}  // namespace vesk::openrpc
