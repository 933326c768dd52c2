// The HTTP/1.1 exchange of the JSON-RPC client, on Boost.Beast. Beast's client
// is driven by the calling coroutine itself, so there is no separate connection
// task: every failure during the exchange surfaces here and maps onto the
// error kinds below.
#include "vesk/openrpc/transport.hpp"

#include "vesk/openrpc/status_line.hpp"
#include "vesk/openrpc/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
// Beast's parser trips a false maybe-uninitialized warning in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#pragma GCC diagnostic pop

#include <cstddef>

namespace vesk::openrpc {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Room for a whole typical answer in one read; a fresh buffer would grow from
// a few hundred bytes, one read each.
constexpr std::size_t read_buffer_reserve = 64 * 1024;
// Bounds the response head only: a peer that streams header lines forever is
// cut off. The body has no limit, since results may be of any size.
constexpr std::uint32_t response_header_limit = 64 * 1024;
constexpr unsigned http_version = 11;

// Origin form: "/" and then visible ASCII only, so nothing can split the
// request line.
bool is_origin_form(std::string_view target) {
    if (target.empty() || target.front() != '/')
        return false;
    for (const char c : target) {
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    return true;
}

asio::awaitable<RpcResult<local::socket>> connect(const std::string& socket_path) {
    const auto failed = [&](const error_code& ec) {
        return OpenRpcError::connection("Failed to connect to " + socket_path + ": " +
                                        ec.message());
    };
    local::socket socket(co_await asio::this_coro::executor);
    local::endpoint endpoint;
    try {
        endpoint = local::endpoint(socket_path);
    } catch (const boost::system::system_error& e) {  // the path does not fit sun_path
        co_return failed(e.code());
    }
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (ec)
        co_return failed(ec);
    co_return std::move(socket);
}

void close_quietly(local::socket& socket) {
    error_code ignored;
    socket.shutdown(local::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

OpenRpcTransport::OpenRpcTransport(std::string socket_path)
    : socket_path_(std::move(socket_path)), rpc_path_("/rpc") {}

asio::awaitable<RpcResult<boost::json::value>> OpenRpcTransport::call_unix_http(
    std::string method, boost::json::value params) {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    std::string body = write_request(method, params, id);
    RpcResult<std::string> answer =
        co_await http_post_unix(socket_path_, rpc_path_, std::move(body));
    if (!answer)
        co_return RpcResult<boost::json::value>(boost::system::in_place_error, answer.error());
    co_return decode_rpc_answer(*answer);
}

asio::awaitable<RpcResult<void>> probe_unix_socket(std::string socket_path) {
    RpcResult<local::socket> socket = co_await connect(socket_path);
    if (!socket)
        co_return RpcResult<void>(boost::system::in_place_error, socket.error());
    close_quietly(*socket);
    co_return RpcResult<void>();
}

asio::awaitable<RpcResult<std::string>> http_post_unix(std::string socket_path,
                                                       std::string rpc_path, std::string body) {
    using Out = RpcResult<std::string>;
    RpcResult<local::socket> connected = co_await connect(socket_path);
    if (!connected)
        co_return Out(boost::system::in_place_error, connected.error());
    local::socket socket = std::move(*connected);

    if (!is_origin_form(rpc_path)) {
        close_quietly(socket);
        co_return OpenRpcError::transport("Failed to build request: invalid request target");
    }
    http::request<http::string_body> request{http::verb::post, rpc_path, http_version};
    request.set(http::field::content_type, "application/json");
    request.set(http::field::host, "localhost");
    request.body() = std::move(body);
    request.prepare_payload();  // Content-Length, never chunked

    auto [write_ec, written] = co_await http::async_write(socket, request, use_tuple);
    if (write_ec) {
        close_quietly(socket);
        co_return OpenRpcError::transport("Request failed: " + write_ec.message());
    }

    boost::beast::flat_buffer buffer;
    buffer.reserve(read_buffer_reserve);
    http::response_parser<http::string_body> parser;
    parser.header_limit(response_header_limit);
    parser.body_limit(boost::none);
    auto [head_ec, head_read] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
    if (head_ec) {
        close_quietly(socket);
        co_return OpenRpcError::transport("Request failed: " + head_ec.message());
    }
    auto [body_ec, body_read] = co_await http::async_read(socket, buffer, parser, use_tuple);
    close_quietly(socket);
    if (body_ec) {
        co_return OpenRpcError::transport("Failed to read response body: " + body_ec.message());
    }

    http::response<http::string_body> response = parser.release();
    const unsigned status = response.result_int();
    if (status >= 200 && status <= 299)
        co_return std::move(response.body());
    co_return OpenRpcError::transport("HTTP " + status_line(status) + " from " + rpc_path + ": " +
                                      utf8_lossy(response.body()));
}

}  // namespace vesk::openrpc
