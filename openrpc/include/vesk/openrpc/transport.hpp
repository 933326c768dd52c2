#pragma once
// JSON-RPC 2.0 client over HTTP/1.1 on a Unix-domain socket: one POST to the
// request path on a fresh connection per call, the whole answer read, the
// response envelope decoded into the caller's result record or an OpenRpcError.
//
// Records travel through `call` by two functions found by argument-dependent
// lookup:
//   boost::json::value to_json(const P&)                        parameter records
//   vesk::Result<R>    from_json(const boost::json::value&, JsonTag<R>)   results
// A parameter record's object keeps its members in the record's own order.
#include "vesk/core/error.hpp"
#include "vesk/openrpc/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::openrpc {

template <class T>
struct JsonTag {};

// The largest answer body read, in bytes. A manager's answers are a few
// hundred bytes; one that is larger than this is refused with Transport
// rather than held in memory whole.
inline constexpr std::size_t max_answer_body_bytes = 16 * 1024 * 1024;

// The instant by which a call must be over: connecting, sending and reading
// all count. Once it passes the call ends with Timeout. Empty: no limit.
using CallDeadline = std::optional<std::chrono::steady_clock::time_point>;

// A plain JSON document passes through unchanged, both ways.
inline boost::json::value to_json(const boost::json::value& v) {
    return v;
}
inline vesk::Result<boost::json::value> from_json(const boost::json::value& v,
                                                  JsonTag<boost::json::value>) {
    return v;
}

// {"jsonrpc":"2.0","method":...,"params":...,"id":N}, compact, in that order.
std::string write_request(std::string_view method, const boost::json::value& params,
                          std::uint64_t id);

// Decodes a response envelope and returns its `result`. `error` wins over
// `result`; a member holding null counts as absent.
RpcResult<boost::json::value> parse_rpc_response(std::string_view text);

// The answer's body bytes: checked to be UTF-8, then parse_rpc_response.
RpcResult<boost::json::value> decode_rpc_answer(std::string_view body);

// Converts a response's `result` into the caller's record.
template <class R>
RpcResult<R> decode_result(const boost::json::value& result) {
    vesk::Result<R> decoded = from_json(result, JsonTag<R>{});
    if (!decoded) {
        return OpenRpcError::deserialization("Failed to deserialize result: " +
                                             decoded.error().text);
    }
    return std::move(*decoded);
}

// One HTTP/1.1 exchange: POST `body` to `rpc_path` on a fresh connection to
// `socket_path`; returns the body of the final 2xx answer (interim 1xx
// answers before it are read past). A body over max_answer_body_bytes, in
// any framing, ends the exchange with Transport.
boost::asio::awaitable<RpcResult<std::string>> http_post_unix(std::string socket_path,
                                                              std::string rpc_path,
                                                              std::string body,
                                                              CallDeadline until = std::nullopt);

// Connects to `socket_path` and closes the connection at once, only to learn
// that something listens there.
boost::asio::awaitable<RpcResult<void>> probe_unix_socket(std::string socket_path,
                                                          CallDeadline until = std::nullopt);

class OpenRpcTransport {
  public:
    // Does not touch the socket.
    explicit OpenRpcTransport(std::string socket_path);
    OpenRpcTransport(const OpenRpcTransport&) = delete;
    OpenRpcTransport& operator=(const OpenRpcTransport&) = delete;

    const std::string& socket_path() const noexcept { return socket_path_; }
    const std::string& rpc_path() const noexcept { return rpc_path_; }

    // Calls `method` with `params` and decodes the result as R. Concurrent calls
    // are fine; each gets its own id and its own connection. The transport must
    // outlive the returned awaitable.
    template <class R, class P>
    boost::asio::awaitable<RpcResult<R>> call(std::string method, P params,
                                              CallDeadline until = std::nullopt) {
        RpcResult<boost::json::value> result =
            co_await call_unix_http(std::move(method), to_json(params), until);
        if (!result)
            co_return RpcResult<R>(boost::system::in_place_error, result.error());
        co_return decode_result<R>(*result);
    }

    // Serialises the envelope, posts it and returns the response's `result`.
    boost::asio::awaitable<RpcResult<boost::json::value>> call_unix_http(
        std::string method, boost::json::value params, CallDeadline until = std::nullopt);

  private:
    std::string socket_path_;
    std::string rpc_path_;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vesk::openrpc
