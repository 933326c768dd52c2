/*
 * Builds the client's error values and turns them into text. The kind that a factory sets decides
 * later, in display(), which prefix and which fields are shown: code, message and data for an RPC
 * error, text for the rest. to_error and throw_exception_from_error both go through display(), so
 * a change of wording there reaches them too.
 */
#include "vesk/openrpc/error.hpp"

#include "vesk/core/json.hpp"

#include <stdexcept>
#include <utility>

namespace vesk::openrpc {
namespace {

// Leaves code, message and data at their defaults; display() reads those for RpcError only.
OpenRpcError with_text(OpenRpcError::Kind kind, std::string text) {
    OpenRpcError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

}  // namespace

OpenRpcError OpenRpcError::connection(std::string text) {
    return with_text(Kind::Connection, std::move(text));
}
OpenRpcError OpenRpcError::serialization(std::string text) {
    return with_text(Kind::Serialization, std::move(text));
}
OpenRpcError OpenRpcError::deserialization(std::string text) {
    return with_text(Kind::Deserialization, std::move(text));
}
OpenRpcError OpenRpcError::transport(std::string text) {
    return with_text(Kind::Transport, std::move(text));
}
OpenRpcError OpenRpcError::timeout(std::string text) {
    return with_text(Kind::Timeout, std::move(text));
}
OpenRpcError OpenRpcError::invalid_response(std::string text) {
    return with_text(Kind::InvalidResponse, std::move(text));
}

OpenRpcError OpenRpcError::rpc_error(std::int64_t code, std::string message,
                                     std::optional<boost::json::value> data) {
    OpenRpcError e;
    e.kind = Kind::RpcError;
    e.code = code;
    e.message = std::move(message);
    e.data = std::move(data);
    return e;
}

OpenRpcError OpenRpcError::from_writer_error(const vesk::Error& error) {
    return serialization(error.text);
}

std::string OpenRpcError::display() const {
    switch (kind) {
        case Kind::Connection:
            return "Connection error: " + text;
        case Kind::Serialization:
            return "Serialization error: " + text;
        case Kind::Deserialization:
            return "Deserialization error: " + text;
        case Kind::Transport:
            return "Transport error: " + text;
        case Kind::RpcError: {
            std::string out = "RPC error " + std::to_string(code) + ": " + message;
            // Tests whether data is set, not what it holds: a JSON null stored here would still
            // add the suffix.
            if (data) {
                out += " (data: ";
                vesk::json::write_sorted(*data, out);  // a generic document: keys in order
                out += ')';
            }
            return out;
        }
        case Kind::Timeout:
            return "Timeout: " + text;
        case Kind::InvalidResponse:
            return "Invalid response: " + text;
    }
    // Reached only when kind holds a value outside the cases above.
    return text;
}

vesk::Error to_error(const OpenRpcError& error) {
    return vesk::Error{error.display()};
}

// Boost.System's result finds this overload through the error's namespace and calls it when
// value() is asked of a failed result.
void throw_exception_from_error(const OpenRpcError& error, const boost::source_location&) {
    throw std::runtime_error(error.display());
}

}  // namespace vesk::openrpc
