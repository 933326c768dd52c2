// The real clock of the lifecycle waits; the only file of this library that
// needs asio's timers.
#include "vesk/proc_sdk/lifecycle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::proc_sdk {
namespace {

class SteadyPollClock final : public PollClock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }

    boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
        // Cancellation only cuts the pause short; the next poll decides.
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    std::chrono::steady_clock::time_point call_deadline(
        std::chrono::steady_clock::time_point deadline) const override {
        return deadline;
    }
};

}  // namespace

const PollClock& steady_poll_clock() {
    static const SteadyPollClock clock;
    return clock;
}

}  // namespace vesk::proc_sdk
