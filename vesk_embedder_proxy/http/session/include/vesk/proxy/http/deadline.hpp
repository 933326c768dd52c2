#pragma once
// One time limit at a time for whatever owns it: the step a connection is in
// (reading a head, a body, waiting for the next request, writing, lingering)
// must end by the deadline, or the owner is told. Any owner with an
// on_deadline() member and a single-threaded executor can use it. Setting a deadline later costs a
// clock read: the timer, woken too early, waits again, so a deadline moved on
// every read re-arms the timer rarely.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace vesk::proxy {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto never = Clock::time_point::max();

    explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    // The step must end within `limit` from now; zero is no limit. Once it
    // has passed, `owner->on_deadline()` is called on the executor; the wait
    // keeps `owner` alive.
    template <class Owner>
    void set(std::chrono::milliseconds limit, const std::shared_ptr<Owner>& owner) {
        if (limit.count() == 0) {
            at_ = never;
            return;
        }
        set_at(Clock::now() + limit, owner);
    }

    // The step must end by `at` (never: no limit).
    template <class Owner>
    void set_at(Clock::time_point at, const std::shared_ptr<Owner>& owner) {
        at_ = at;
        if (at_ < armed_)
            arm(owner);
    }

    // No limit until the next set().
    void clear() noexcept { at_ = never; }
    // Ends the timer's wait for good (the owner is ending).
    void cancel() {
        at_ = never;
        timer_.cancel();
    }

  private:
    template <class Owner>
    struct Wake {
        Deadline* deadline;
        std::shared_ptr<Owner> owner;
        void operator()(const boost::system::error_code& ec) const {
            if (ec)
                return;  // re-armed, or cancelled
            Deadline& d = *deadline;
            d.armed_ = never;
            if (d.at_ == never)
                return;
            if (Clock::now() >= d.at_) {
                d.at_ = never;
                owner->on_deadline();
                return;
            }
            d.arm(owner);
        }
    };

    template <class Owner>
    void arm(const std::shared_ptr<Owner>& owner) {
        armed_ = at_;
        timer_.expires_at(at_);
        timer_.async_wait(Wake<Owner>{this, owner});
    }

    boost::asio::steady_timer timer_;
    Clock::time_point at_ = never;     // the step's deadline
    Clock::time_point armed_ = never;  // when the timer wakes next
};

}  // namespace vesk::proxy
