// The asynchronous side of the memory budget: a share that must wait parks on
// a timer of its own, and the share whose release makes room posts the
// timer's cancellation to the waiter's executor. Given the client, the wait
// also watches the client's connection, so that a request whose client has
// left gives its place back at once.
#include "vesk/proxy/budget/memory_budget.hpp"

#include "vesk/proxy/budget/wait_or_gone.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <utility>

namespace vesk::proxy {

namespace asio = boost::asio;

struct MemoryShare::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::atomic<bool> granted{false};
};

namespace {

// The timer a waiter parks on, as the first wait of async_wait_or_gone.
struct TimerWake {
    asio::steady_timer& timer;

    template <class Handler>
    void start(Handler handler) {
        timer.async_wait(std::move(handler));
    }
    void cancel() { timer.cancel(); }
};

}  // namespace

void MemoryShare::wake(BudgetAccount& account) {
    auto* share = static_cast<MemoryShare*>(account.context);
    if (!share->waiter_)
        return;  // wait() has not parked yet; it sees the grant itself
    auto waiter = share->waiter_;
    auto executor = waiter->timer.get_executor();
    asio::post(executor, [waiter = std::move(waiter)] {
        waiter->granted = true;
        waiter->timer.cancel();
    });
}

MemoryShare::Grow MemoryShare::try_grow(std::size_t bytes) {
    if (budget_ == nullptr)
        return Grow::granted;
    account_.context = this;
    const std::lock_guard lock(budget_->mutex_);
    switch (budget_->ledger_.ask(account_, bytes, &MemoryShare::wake)) {
        case BudgetAnswer::granted:
            return Grow::granted;
        case BudgetAnswer::waiting:
            return Grow::wait;
        case BudgetAnswer::too_large:
            break;
    }
    return Grow::too_large;
}

asio::awaitable<bool> MemoryShare::wait(Socket* client) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        const std::lock_guard lock(budget_->mutex_);
        if (!account_.waiting)
            co_return true;  // granted since it asked
        waiter_ = waiter;
    }
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        waiter->timer.expires_at(asio::steady_timer::time_point::max());
        bool gone = false;
        if (client != nullptr) {
            std::tie(std::ignore, gone) =
                co_await async_wait_or_gone(TimerWake{waiter->timer}, *client, tuple_awaitable);
        } else {
            co_await waiter->timer.async_wait(tuple_awaitable);
        }
        if (waiter->granted)
            break;
        if (gone && client_hung_up(*client)) {
            release();
            co_return false;
        }
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            release();
            co_return false;
        }
        // Woken for nothing (a stale hang-up report): wait again.
    }
    const std::lock_guard lock(budget_->mutex_);
    waiter_.reset();
    co_return true;
}

void MemoryShare::shrink_to(std::size_t keep) noexcept {
    if (budget_ == nullptr || account_.held <= keep)
        return;
    const std::lock_guard lock(budget_->mutex_);
    budget_->ledger_.shrink(account_, keep, &MemoryShare::wake);
}

void MemoryShare::release() noexcept {
    if (budget_ == nullptr || (account_.held == 0 && !account_.waiting && !account_.stalled))
        return;
    const std::lock_guard lock(budget_->mutex_);
    waiter_.reset();
    budget_->ledger_.release(account_, &MemoryShare::wake);
}

void MemoryShare::set_stalled(bool stalled) noexcept {
    if (budget_ == nullptr || account_.stalled == stalled || (stalled && account_.held == 0))
        return;
    const std::lock_guard lock(budget_->mutex_);
    budget_->ledger_.stall(account_, stalled, &MemoryShare::wake);
}

MemoryShare::Stall::Stall(MemoryShare* share) noexcept : share_(share) {
    if (share_ != nullptr)
        share_->set_stalled(true);
}

MemoryShare::Stall::~Stall() {
    if (share_ != nullptr)
        share_->set_stalled(false);
}

}  // namespace vesk::proxy
