#pragma once
// Waits for one thing (an upstream socket to be ready, a budget grant's
// timer to be woken), or the client's connection to hang up, whichever comes
// first. Completes with (error of the first wait, client gone).
//
// Like any readiness wait on the reactor, a hang-up report can be stale (an
// event meant for a descriptor since closed, whose number was reused): the
// caller checks what it was told, with client_hung_up or with the operation
// it wanted to do, and waits again when nothing is there.
//
// The two waits may complete on two threads at once (a context run by several
// threads, without a strand). Each completion touches only the shared state
// below. The first one to complete cancels the other wait, once both have
// been started (a cancel issued before the other wait is queued would be
// lost); if it completes before that, the initiation does the cancel instead.
// Whoever finishes last (either wait or the initiation) resumes the caller, so
// what is waited on outlives everything that uses it. Cancelling a socket or
// a timer is safe against a concurrent completion: the reactor locks the
// descriptor, the timer queue its timers.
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

namespace wait_or_gone_detail {

using Socket = boost::asio::local::stream_protocol::socket;

enum : unsigned {
    started = 1,      // both waits are queued
    first_done = 2,   // the first wait completed first
    client_done = 4,  // the client wait completed first
};

template <class Handler, class First>
struct Race {
    Race(Handler h, First f, Socket& c) : handler(std::move(h)), first(std::move(f)), client(c) {}

    Handler handler;
    First first;
    Socket& client;
    std::atomic<unsigned> state{0};
    // Both waits and the initiation; the last one to finish completes.
    std::atomic<int> pending{3};
    boost::system::error_code first_error;
    bool client_gone = false;

    void cancel_loser(unsigned winner) {
        if (winner == first_done) {
            boost::system::error_code ignored;
            client.cancel(ignored);
        } else {
            first.cancel();
        }
    }

    // Records that `self` finished; the last one resumes the caller.
    template <class Finisher>
    static void finish(std::shared_ptr<Race> self, Finisher&& resume) {
        if (self->pending.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        auto handler = std::move(self->handler);
        const auto error = self->first_error;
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

template <class Handler, class First>
struct Leg {
    std::shared_ptr<Race<Handler, First>> race;
    unsigned mark;  // first_done or client_done

    void operator()(const boost::system::error_code& ec) {
        auto& r = *race;
        const unsigned before = r.state.fetch_or(mark, std::memory_order_acq_rel);
        const bool won = (before & (first_done | client_done)) == 0;
        if (mark == first_done) {
            r.first_error = ec;
        } else if (won && ec != boost::asio::error::operation_aborted) {
            r.client_gone = true;  // hung up, or its socket failed
        }
        if (won && (before & started))
            r.cancel_loser(mark);
        Race<Handler, First>::finish(std::move(race), &Race<Handler, First>::dispatch_to);
    }
};

}  // namespace wait_or_gone_detail

// Whether the client's connection has really hung up (both directions closed)
// or failed, as of now.
inline bool client_hung_up(boost::asio::local::stream_protocol::socket& client) {
    pollfd state{client.native_handle(), POLLOUT, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// `first` starts the first wait with start(handler), whose handler takes an
// error code, and cancels it with cancel(). The client wait is for an error
// or hang-up only: a client sending its next request early is still there.
template <class First, class Token>
auto async_wait_or_gone(First first, boost::asio::local::stream_protocol::socket& client,
                        Token&& token) {
    namespace d = wait_or_gone_detail;
    auto initiation = [&client](auto handler, First first) {
        using Handler = decltype(handler);
        using R = d::Race<Handler, First>;
        auto race = std::make_shared<R>(std::move(handler), std::move(first), client);
        race->first.start(d::Leg<Handler, First>{race, d::first_done});
        client.async_wait(boost::asio::socket_base::wait_error,
                          d::Leg<Handler, First>{race, d::client_done});
        const unsigned before = race->state.fetch_or(d::started, std::memory_order_acq_rel);
        if (const unsigned winner = before & (d::first_done | d::client_done))
            race->cancel_loser(winner);
        // Completing from inside the initiation would resume the caller before
        // it has suspended: post instead.
        R::finish(std::move(race), &R::post_to);
    };
    return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        std::move(initiation), token, std::move(first));
}

}  // namespace vesk::proxy
