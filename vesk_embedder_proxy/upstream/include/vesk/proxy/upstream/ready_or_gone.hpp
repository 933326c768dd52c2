#pragma once
// Waits until an upstream socket is ready, or the client's connection has hung
// up, whichever comes first. Completes with (error of the upstream wait,
// client gone). The race itself, and what the caller must check afterwards,
// are async_wait_or_gone's.
#include "vesk/proxy/budget/wait_or_gone.hpp"

#include <boost/asio/local/stream_protocol.hpp>

namespace vesk::proxy {

namespace ready_or_gone_detail {

struct SocketReady {
    boost::asio::local::stream_protocol::socket& socket;
    boost::asio::socket_base::wait_type ready;

    template <class Handler>
    void start(Handler handler) {
        socket.async_wait(ready, std::move(handler));
    }
    void cancel() {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }
};

}  // namespace ready_or_gone_detail

// `ready` is the wait on the upstream socket (wait_read or wait_write).
template <class Token>
auto async_ready_or_gone(boost::asio::local::stream_protocol::socket& upstream,
                         boost::asio::socket_base::wait_type ready,
                         boost::asio::local::stream_protocol::socket& client, Token&& token) {
    return async_wait_or_gone(ready_or_gone_detail::SocketReady{upstream, ready}, client,
                              std::forward<Token>(token));
}

}  // namespace vesk::proxy
