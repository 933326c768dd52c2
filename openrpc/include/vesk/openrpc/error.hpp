#pragma once
// The one error type of the JSON-RPC client transport. Every failure of a call
// is one of seven kinds; callers match on `kind` and show only `display()`.
#include "vesk/core/error.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::openrpc {

struct OpenRpcError {
    enum class Kind {
        Connection,
        Serialization,
        Deserialization,
        Transport,
        RpcError,
        Timeout,
        InvalidResponse,
    };

    Kind kind = Kind::Transport;
    std::string text;  // the payload of every kind but RpcError

    // RpcError only: the server's error object.
    std::int64_t code = 0;
    std::string message;
    std::optional<boost::json::value> data;

    static OpenRpcError connection(std::string text);
    static OpenRpcError serialization(std::string text);
    static OpenRpcError deserialization(std::string text);
    static OpenRpcError transport(std::string text);
    static OpenRpcError rpc_error(std::int64_t code, std::string message,
                                  std::optional<boost::json::value> data);
    static OpenRpcError timeout(std::string text);
    static OpenRpcError invalid_response(std::string text);

    // A failure of the JSON writer becomes Serialization with the writer's text.
    static OpenRpcError from_writer_error(const vesk::Error& error);

    // "Connection error: ...", "RPC error 7: boom (data: [1])", and so on.
    std::string display() const;
};

// The same display text as a plain error value, for callers that mix these
// failures with messages of their own.
vesk::Error to_error(const OpenRpcError& error);

template <class T>
using RpcResult = boost::system::result<T, OpenRpcError>;

// boost::system::result::value() on an error throws through this; callers
// check has_value() first.
[[noreturn]] void throw_exception_from_error(const OpenRpcError& error,
                                             const boost::source_location& location);

}  // namespace vesk::openrpc
