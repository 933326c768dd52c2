#pragma once
// Connecting to the upstream for the connector, its one user: a fresh
// connection, retried while the upstream's backlog is full.
#include "vesk/core/error.hpp"
#include "vesk/proxy/budget/memory_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace vesk::proxy::upstream_connect {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Socket = stream_protocol::socket;
using Clock = std::chrono::steady_clock;

// While the upstream's backlog is full, connecting is retried after a pause
// that starts at the first and doubles up to the longest.
inline constexpr std::chrono::milliseconds first_connect_backoff{1};
inline constexpr std::chrono::milliseconds longest_connect_backoff{32};

inline std::optional<stream_protocol::endpoint> endpoint_of(const std::string& path) {
    try {
        return stream_protocol::endpoint(path);
    } catch (const std::exception&) {
        return std::nullopt;  // longer than a socket address holds
    }
}

// Called after a connect that failed with EAGAIN: the upstream's backlog is
// full, which is back-pressure, not a dead upstream. Connecting is retried
// after short pauses until it is taken or `limit` has passed (zero: no
// limit). True once connected.
inline asio::awaitable<bool> connect_when_room(Socket& socket,
                                               const stream_protocol::endpoint& endpoint,
                                               std::chrono::milliseconds limit,
                                               MemoryShare* memory) {
    // Waiting for the upstream to take the connection.
    const MemoryShare::Stall stall(memory);
    const auto deadline = limit.count() == 0 ? Clock::time_point::max() : Clock::now() + limit;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto backoff = first_connect_backoff;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            co_return false;
        pause.expires_at(std::min(deadline, now + backoff));
        auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return false;
        if (::connect(socket.native_handle(), endpoint.data(),
                      static_cast<socklen_t>(endpoint.size())) == 0)
            co_return true;
        if (errno != EAGAIN && errno != EINTR)
            co_return false;
        backoff = std::min(backoff * 2, longest_connect_backoff);
    }
}

// A fresh connection to the upstream, or the error every failed connect gives.
inline asio::awaitable<vesk::Result<void>> connect_fresh(Socket& socket,
                                                         const std::string& socket_path,
                                                         std::chrono::milliseconds connect_timeout,
                                                         MemoryShare* memory) {
    const auto failed = [&] {
        return vesk::make_error("Failed to connect to upstream: " + socket_path);
    };
    const auto endpoint = endpoint_of(socket_path);
    if (!endpoint)
        co_return failed();
    // A Unix-socket connect completes or fails at once; its EAGAIN means
    // the server's backlog is full, which an asynchronous connect would
    // take for "in progress" and then report as connected.
    boost::system::error_code open_ec;
    socket.open(stream_protocol(), open_ec);
    if (!open_ec)
        socket.non_blocking(true, open_ec);
    if (open_ec)
        co_return failed();
    if (::connect(socket.native_handle(), endpoint->data(),
                  static_cast<socklen_t>(endpoint->size())) != 0 &&
        (errno != EAGAIN ||
         !co_await connect_when_room(socket, *endpoint, connect_timeout, memory)))
        co_return failed();
    co_return vesk::Result<void>();
}

}  // namespace vesk::proxy::upstream_connect
