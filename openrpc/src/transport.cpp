// The HTTP/1.1 exchange of the JSON-RPC client, on Boost.Beast. Beast's client
// is driven by the exchange's coroutine itself, so there is no separate
// connection task: every failure during the exchange surfaces here and maps
// onto the error kinds below. An exchange given a deadline ends with Timeout
// once it passes, whichever step it is waiting in.
#include "vesk/openrpc/transport.hpp"

#include "vesk/openrpc/status_line.hpp"
#include "vesk/openrpc/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
#include <memory>
#include <optional>
#include <string>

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
// A peer that streams header lines forever is cut off.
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

// The socket of one exchange and whether its deadline cut it short. The
// deadline's timer shares it, since its handler may still be queued when the
// exchange has ended. Both run on one strand, so the handler only ever closes
// the socket while the exchange waits on it.
struct Exchange {
    explicit Exchange(const asio::any_io_executor& executor) : socket(executor) {}
    local::socket socket;
    bool expired = false;
};
using ExchangePtr = std::shared_ptr<Exchange>;

void close_quietly(local::socket& socket) {
    error_code ignored;
    socket.shutdown(local::socket::shutdown_both, ignored);
    socket.close(ignored);
}

OpenRpcError deadline_passed(const std::string& socket_path) {
    return OpenRpcError::timeout("Deadline passed before " + socket_path + " answered");
}

// Closes the exchange's socket when the deadline passes: whatever step is
// waiting then fails, and the exchange reports the deadline instead.
class DeadlineWatch {
  public:
    DeadlineWatch(const asio::any_io_executor& executor, const CallDeadline& until,
                  const ExchangePtr& exchange)
        : timer_(executor) {
        if (!until)
            return;
        timer_.expires_at(*until);
        timer_.async_wait([exchange](const error_code& ec) {
            if (ec)
                return;  // cancelled: the exchange ended in time
            exchange->expired = true;
            close_quietly(exchange->socket);
        });
    }

  private:
    asio::steady_timer timer_;  // cancelled when the watch goes
};

asio::awaitable<RpcResult<void>> connect(ExchangePtr x, std::string socket_path) {
    const auto failed = [&](const error_code& ec) {
        if (x->expired)
            return deadline_passed(socket_path);
        return OpenRpcError::connection("Failed to connect to " + socket_path + ": " +
                                        ec.message());
    };
    local::endpoint endpoint;
    try {
        endpoint = local::endpoint(socket_path);
    } catch (const boost::system::system_error& e) {  // the path does not fit sun_path
        co_return failed(e.code());
    }
    auto [ec] = co_await x->socket.async_connect(endpoint, use_tuple);
    if (ec)
        co_return failed(ec);
    co_return RpcResult<void>();
}

OpenRpcError answer_too_large() {
    return OpenRpcError::transport("Failed to read response body: the answer is larger than the " +
                                   std::to_string(max_answer_body_bytes) + " bytes accepted");
}

// 1xx answers other than 101 are interim: the final answer follows them on
// the same connection.
bool is_interim(unsigned status) {
    return status >= 100 && status <= 199 && status != 101;
}

asio::awaitable<RpcResult<void>> probe_on(ExchangePtr x, std::string socket_path) {
    RpcResult<void> connected = co_await connect(x, socket_path);
    close_quietly(x->socket);
    co_return connected;
}

asio::awaitable<RpcResult<std::string>> post_on(ExchangePtr x, std::string socket_path,
                                                std::string rpc_path, std::string body) {
    using Out = RpcResult<std::string>;
    RpcResult<void> connected = co_await connect(x, socket_path);
    if (!connected)
        co_return Out(boost::system::in_place_error, connected.error());
    local::socket& socket = x->socket;
    // Every failure below may be the deadline closing the socket.
    const auto fail = [&](OpenRpcError e) {
        close_quietly(socket);
        return x->expired ? deadline_passed(socket_path) : std::move(e);
    };

    if (!is_origin_form(rpc_path))
        co_return fail(OpenRpcError::transport("Failed to build request: invalid request target"));
    http::request<http::string_body> request{http::verb::post, rpc_path, http_version};
    request.set(http::field::content_type, "application/json");
    request.set(http::field::host, "localhost");
    request.body() = std::move(body);
    request.prepare_payload();  // Content-Length, never chunked

    auto [write_ec, written] = co_await http::async_write(socket, request, use_tuple);
    if (write_ec)
        co_return fail(OpenRpcError::transport("Request failed: " + write_ec.message()));

    boost::beast::flat_buffer buffer;
    buffer.reserve(read_buffer_reserve);
    // A parser reads one message; each interim answer takes a fresh one, and
    // the bytes after it stay in the buffer for the next.
    std::optional<http::response_parser<http::string_body>> parser;
    do {
        parser.emplace();
        parser->header_limit(response_header_limit);
        // Checked against a Content-Length before anything is read, and
        // against the bytes read in the other framings.
        parser->body_limit(max_answer_body_bytes);
        auto [head_ec, head_read] =
            co_await http::async_read_header(socket, buffer, *parser, use_tuple);
        // A Content-Length over the bound is refused with the head.
        if (head_ec == http::error::body_limit)
            co_return fail(answer_too_large());
        if (head_ec)
            co_return fail(OpenRpcError::transport("Request failed: " + head_ec.message()));
    } while (is_interim(parser->get().result_int()));
    auto [body_ec, body_read] = co_await http::async_read(socket, buffer, *parser, use_tuple);
    if (body_ec == http::error::body_limit)
        co_return fail(answer_too_large());
    if (body_ec) {
        co_return fail(
            OpenRpcError::transport("Failed to read response body: " + body_ec.message()));
    }
    close_quietly(socket);
    if (x->expired)
        co_return deadline_passed(socket_path);

    http::response<http::string_body> response = parser->release();
    const unsigned status = response.result_int();
    if (status >= 200 && status <= 299)
        co_return std::move(response.body());
    co_return OpenRpcError::transport("HTTP " + status_line(status) + " from " + rpc_path + ": " +
                                      utf8_lossy(response.body()));
}

}  // namespace

OpenRpcTransport::OpenRpcTransport(std::string socket_path)
    : socket_path_(std::move(socket_path)), rpc_path_("/rpc") {}

asio::awaitable<RpcResult<boost::json::value>> OpenRpcTransport::call_unix_http(
    std::string method, boost::json::value params, CallDeadline until) {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    std::string body = write_request(method, params, id);
    RpcResult<std::string> answer =
        co_await http_post_unix(socket_path_, rpc_path_, std::move(body), until);
    if (!answer)
        co_return RpcResult<boost::json::value>(boost::system::in_place_error, answer.error());
    co_return decode_rpc_answer(*answer);
}

// Each exchange runs on a strand of its own, shared with its deadline's timer.

asio::awaitable<RpcResult<void>> probe_unix_socket(std::string socket_path, CallDeadline until) {
    const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
    auto exchange = std::make_shared<Exchange>(strand);
    const DeadlineWatch watch(strand, until, exchange);
    co_return co_await asio::co_spawn(strand, probe_on(exchange, std::move(socket_path)),
                                      asio::use_awaitable);
}

asio::awaitable<RpcResult<std::string>> http_post_unix(std::string socket_path,
                                                       std::string rpc_path, std::string body,
                                                       CallDeadline until) {
    const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
    auto exchange = std::make_shared<Exchange>(strand);
    const DeadlineWatch watch(strand, until, exchange);
    co_return co_await asio::co_spawn(
        strand, post_on(exchange, std::move(socket_path), std::move(rpc_path), std::move(body)),
        asio::use_awaitable);
}

}  // namespace vesk::openrpc
