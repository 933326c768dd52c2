// The upstream exchange over a Unix socket: connect, write the request whole,
// read to end of stream. What the answer means is decided in upstream_answer.cpp.
//
// Each call owns its socket, and the socket closes with the call's frame: no
// upstream connection outlives the request that opened it. The socket is
// non-blocking and read and written with plain system calls; only a call that
// would block waits, on the reactor. With a client connection given, that wait
// also ends when the client hangs up, and the call then fails with
// client_gone_text. Without one, a cancelled caller ends the wait with
// operation_aborted.
#include "vesk/proxy/upstream/connector.hpp"

#include "vesk/proxy/upstream/client_connection.hpp"
#include "vesk/proxy/upstream/ready_or_gone.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Socket = stream_protocol::socket;

// A fresh buffer reads in pieces this large; it doubles when full, since the
// answer has no size limit (a large embedding batch is megabytes).
constexpr std::size_t initial_read_capacity = 4 * 1024;

// The I/O library's description of a write that accepted no bytes.
constexpr std::string_view write_zero_text = "failed to write whole buffer";

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::optional<stream_protocol::endpoint> endpoint_of(const std::string& path) {
    try {
        return stream_protocol::endpoint(path);
    } catch (const std::exception&) {
        return std::nullopt;  // longer than a socket address holds
    }
}

vesk::Error system_error(int code) {
    return vesk::Error{boost::system::error_code(code, boost::system::system_category()).message()};
}

bool would_block(int code) {
    return code == EAGAIN || code == EWOULDBLOCK;
}

// Waits until `socket` is ready for `what`; with a client, also until that
// client hangs up.
asio::awaitable<vesk::Result<void>> wait_ready(Socket& socket, Socket::wait_type what,
                                               ClientConnection client) {
    boost::system::error_code ec;
    if (client.socket) {
        for (;;) {
            auto [wait_ec, gone] =
                co_await async_ready_or_gone(socket, what, *client.socket, tuple_awaitable);
            if (!gone) {
                ec = wait_ec;
                break;
            }
            if (client_hung_up(*client.socket))
                co_return vesk::make_error(std::string(client_gone_text), ErrorKind::client_gone);
            // A stale report: the client is still there; wait again.
        }
    } else {
        std::tie(ec) = co_await socket.async_wait(what, tuple_awaitable);
    }
    if (ec)
        co_return vesk::make_error(ec.message());
    co_return vesk::Result<void>();
}

// What one step of sending or receiving left to do.
enum class Step { done, wait, failed };

// Sends what the socket takes of `request` from `written` on.
Step send_some(Socket& socket, const std::string& request, std::size_t& written,
               vesk::Error& error) {
    while (written < request.size()) {
        const auto n = ::send(socket.native_handle(), request.data() + written,
                              request.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0) {
            error = vesk::Error{std::string(write_zero_text)};
            return Step::failed;
        } else if (would_block(errno)) {
            return Step::wait;
        } else if (errno != EINTR) {
            error = system_error(errno);
            return Step::failed;
        }
    }
    return Step::done;
}

// The answer as it is read to the end of the stream.
struct Reading {
    AnswerBuffer answer;
    NumberBlocks* blocks;  // checked as the bytes come in, when given
    std::size_t length = 0;
    bool sized = false;  // the buffer has been sized for the announced length
};

// Receives what the socket holds; done at the end of the stream.
Step receive_some(Socket& socket, Reading& r, vesk::Error& error) {
    for (;;) {
        if (r.length == r.answer.size())
            r.answer.resize(std::max(initial_read_capacity, r.answer.size() * 2));
        const auto n = ::recv(socket.native_handle(), r.answer.data() + r.length,
                              r.answer.size() - r.length, 0);
        if (n == 0)
            return Step::done;  // end of stream: the whole answer is in
        if (n < 0) {
            if (would_block(errno))
                return Step::wait;
            if (errno != EINTR) {
                error = system_error(errno);
                return Step::failed;
            }
            continue;
        }
        r.length += static_cast<std::size_t>(n);
        if (r.blocks)
            r.blocks->check(r.answer.data(), r.length);  // while the bytes are in the cache
        if (!r.sized) {
            // Once the head is in, make room for the whole answer at once
            // (plus one byte, so the read that sees the end needs no growth).
            const auto hint = answer_size_hint(std::string_view(r.answer.data(), r.length));
            r.sized = hint.has_value() || r.length >= initial_read_capacity;
            if (hint && *hint + 1 > r.answer.size())
                r.answer.resize(*hint + 1);
        }
    }
}

// One exchange; the whole answer as read, or the error of the step that failed.
// With `blocks`, the answer's blocks are checked for numbers as they are read.
asio::awaitable<vesk::Result<AnswerBuffer>> exchange(std::string socket_path, std::string request,
                                                     ClientConnection client,
                                                     NumberBlocks* blocks) {
    try {
        Socket socket(co_await asio::this_coro::executor);
        const auto endpoint = endpoint_of(socket_path);
        if (!endpoint)
            co_return vesk::make_error("Failed to connect to upstream: " + socket_path);
        // A Unix-socket connect completes or fails at once; its EAGAIN means
        // the server's backlog is full, which an asynchronous connect would
        // take for "in progress" and then report as connected.
        boost::system::error_code open_ec;
        socket.open(stream_protocol(), open_ec);
        if (!open_ec)
            socket.non_blocking(true, open_ec);
        if (open_ec || ::connect(socket.native_handle(), endpoint->data(),
                                 static_cast<socklen_t>(endpoint->size())) != 0)
            co_return vesk::make_error("Failed to connect to upstream: " + socket_path);
        // Plain calls on the non-blocking socket; the reactor only when one
        // would block. The upstream has only just been sent the request, so
        // reading starts with a wait.
        vesk::Error error;
        std::size_t written = 0;
        for (;;) {
            const Step step = send_some(socket, request, written, error);
            if (step == Step::failed)
                co_return error;
            if (step == Step::done)
                break;
            if (auto ready = co_await wait_ready(socket, Socket::wait_write, client); !ready)
                co_return ready.error();
        }
        // The request is no longer needed while the answer may be large.
        std::string().swap(request);
        Reading reading{{}, blocks};
        for (;;) {
            if (auto ready = co_await wait_ready(socket, Socket::wait_read, client); !ready)
                co_return ready.error();
            const Step step = receive_some(socket, reading, error);
            if (step == Step::failed)
                co_return error;
            if (step == Step::done)
                break;
        }
        reading.answer.resize(reading.length);
        if (blocks)
            blocks->check(reading.answer.data(), reading.length);  // where the bytes now lie
        co_return vesk::Result<AnswerBuffer>(boost::system::in_place_value,
                                             std::move(reading.answer));
    } catch (const std::exception& e) {
        // Only a cancellation noticed between two operations (Asio throws it at
        // the next co_await) or memory exhaustion gets here; either way the
        // request fails as a value and the socket is already closed.
        co_return vesk::make_error(e.what());
    }
}

}  // namespace

bool is_client_gone(const vesk::Error& error) {
    return error.kind == ErrorKind::client_gone;
}

asio::awaitable<vesk::Result<UpstreamBody>> post_to_upstream(std::string socket_path,
                                                             std::string body,
                                                             ClientConnection client) {
    // The head goes in front of the body in the body's own buffer: a caller
    // that leaves a little spare capacity pays for no second allocation.
    std::string head = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    head += "Content-Length: ";
    head += std::to_string(body.size());
    head += "\r\nConnection: close\r\n\r\n";
    body.insert(0, head);
    NumberBlocks blocks;
    auto answer = co_await exchange(std::move(socket_path), std::move(body), client, &blocks);
    if (!answer)
        co_return answer.error();
    auto verified = verify_answer(std::move(*answer));
    if (!verified)
        co_return post_answer_error(verified.error());
    verified->number_blocks = std::move(blocks);
    co_return vesk::Result<UpstreamBody>(boost::system::in_place_value, std::move(*verified));
}

asio::awaitable<vesk::Result<std::string>> fetch_upstream_get(std::string socket_path,
                                                              std::string path,
                                                              ClientConnection client) {
    std::string request = "GET ";
    request += path;
    request += " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    auto answer = co_await exchange(std::move(socket_path), std::move(request), client, nullptr);
    if (!answer)
        co_return answer.error();
    co_return get_answer(std::move(*answer));
}

}  // namespace vesk::proxy
