#pragma once
// JSON-RPC error values of the stand-in. Their messages never name a namespace:
// the proxy passes `error` through untouched, so a name in a message would show
// one tenant the prefixed form of its namespaces.
#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace vesk::standin {

inline constexpr std::int64_t parse_error_code = -32700;
inline constexpr std::int64_t invalid_request_code = -32600;
inline constexpr std::int64_t method_not_found_code = -32601;
inline constexpr std::int64_t invalid_params_code = -32602;

// Not an aggregate on purpose: result<std::size_t, RpcError> must not see an
// RpcError as constructible from a number.
struct RpcError {
    RpcError() = default;
    RpcError(std::int64_t c, std::string m) : code(c), message(std::move(m)) {}

    std::int64_t code = 0;
    std::string message;
};

template <class T>
using RpcResultOf = boost::system::result<T, RpcError>;
using RpcResult = RpcResultOf<boost::json::value>;

inline RpcError invalid_params(std::string detail) {
    return RpcError{invalid_params_code, "Invalid params: " + detail};
}

// Reached only if code calls value() on an error, which the dispatch never does.
[[noreturn]] inline void throw_exception_from_error(const RpcError& e,
                                                    const boost::source_location&) {
    throw std::runtime_error(e.message);
}

}  // namespace vesk::standin
