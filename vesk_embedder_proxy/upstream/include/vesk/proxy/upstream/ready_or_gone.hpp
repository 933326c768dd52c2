#pragma once
// Waits until an upstream socket is ready, or the client's connection has hung
// up, whichever comes first. Completes with (error of the upstream wait,
// client gone).
//
// Like any readiness wait on the reactor, either report can be stale (an event
// meant for a descriptor since closed, whose number was reused): the caller
// checks what it was told, with client_hung_up or with the operation it
// wanted to do, and waits again when nothing is there.
//
// A connection task runs on the io_context without a strand, so the two waits
// may complete on two threads at once. Each completion touches only the shared
// state below. The first one to complete cancels the other wait, once both
// have been started (a cancel issued before the other wait is queued would be
// lost); if it completes before that, the initiation does the cancel instead.
// Whoever finishes last (either wait or the initiation) resumes the caller, so
// the sockets outlive everything that uses them. Socket cancellation is safe
// against a concurrent completion: the reactor locks the descriptor for both.
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <poll.h>

#include <atomic>
#include <memory>
#include <utility>

namespace vesk::proxy {

namespace ready_or_gone_detail {

using Socket = boost::asio::local::stream_protocol::socket;

enum : unsigned {
    started = 1,         // both waits are queued
    upstream_first = 2,  // the upstream wait completed first
    client_first = 4,    // the client wait completed first
};

template <class Handler>
struct Race {
    Race(Handler h, Socket& u, Socket& c) : handler(std::move(h)), upstream(u), client(c) {}

    Handler handler;
    Socket& upstream;
    Socket& client;
    std::atomic<unsigned> state{0};
    // Both waits and the initiation; the last one to finish completes.
    std::atomic<int> pending{3};
    boost::system::error_code upstream_error;
    bool client_gone = false;

    void cancel_loser(unsigned first) {
        boost::system::error_code ignored;
        (first == upstream_first ? client : upstream).cancel(ignored);
    }

    // Records that `self` finished; the last one resumes the caller.
    template <class Finisher>
    static void finish(std::shared_ptr<Race> self, Finisher&& resume) {
        if (self->pending.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        auto handler = std::move(self->handler);
        const auto error = self->upstream_error;
        const bool gone = self->client_gone;
        self.reset();
        resume(std::move(handler), error, gone);
    }

    static void dispatch_to(Handler handler, boost::system::error_code error, bool gone) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::dispatch(executor, [h = std::move(handler), error, gone]() mutable {
            std::move(h)(error, gone);
        });
    }

    static void post_to(Handler handler, boost::system::error_code error, bool gone) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(executor, [h = std::move(handler), error, gone]() mutable {
            std::move(h)(error, gone);
        });
    }
};

template <class Handler>
struct Leg {
    std::shared_ptr<Race<Handler>> race;
    unsigned mark;  // upstream_first or client_first

    void operator()(const boost::system::error_code& ec) {
        auto& r = *race;
        const unsigned before = r.state.fetch_or(mark, std::memory_order_acq_rel);
        const bool first = (before & (upstream_first | client_first)) == 0;
        if (mark == upstream_first) {
            r.upstream_error = ec;
        } else if (first && ec != boost::asio::error::operation_aborted) {
            r.client_gone = true;  // hung up, or its socket failed
        }
        if (first && (before & started))
            r.cancel_loser(mark);
        Race<Handler>::finish(std::move(race), &Race<Handler>::dispatch_to);
    }
};

}  // namespace ready_or_gone_detail

// Whether the client's connection has really hung up (both directions closed)
// or failed, as of now.
inline bool client_hung_up(boost::asio::local::stream_protocol::socket& client) {
    pollfd state{client.native_handle(), POLLOUT, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// `ready` is the wait on the upstream socket (wait_read or wait_write). The
// client wait is for an error or hang-up only: a client sending its next
// request early is still there.
template <class Token>
auto async_ready_or_gone(boost::asio::local::stream_protocol::socket& upstream,
                         boost::asio::socket_base::wait_type ready,
                         boost::asio::local::stream_protocol::socket& client, Token&& token) {
    namespace d = ready_or_gone_detail;
    auto initiation = [&upstream, &client, ready](auto handler) {
        using Handler = decltype(handler);
        auto race = std::make_shared<d::Race<Handler>>(std::move(handler), upstream, client);
        upstream.async_wait(ready, d::Leg<Handler>{race, d::upstream_first});
        client.async_wait(boost::asio::socket_base::wait_error,
                          d::Leg<Handler>{race, d::client_first});
        const unsigned before = race->state.fetch_or(d::started, std::memory_order_acq_rel);
        if (const unsigned first = before & (d::upstream_first | d::client_first))
            race->cancel_loser(first);
        // Completing from inside the initiation would resume the caller before
        // it has suspended: post instead.
        d::Race<Handler>::finish(std::move(race), &d::Race<Handler>::post_to);
    };
    return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        std::move(initiation), token);
}

}  // namespace vesk::proxy
