// The asynchronous side of the memory budget: a share that must wait parks on
// a timer of its own, and the share whose release makes room posts the
// timer's cancellation to the waiter's executor.
#include "vesk/proxy/budget/memory_budget.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace vesk::proxy {

namespace asio = boost::asio;

struct MemoryShare::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool granted = false;  // touched on the waiter's executor only
};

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

asio::awaitable<bool> MemoryShare::wait() {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        const std::lock_guard lock(budget_->mutex_);
        if (!account_.waiting)
            co_return true;  // granted since it asked
        waiter_ = waiter;
    }
    for (;;) {
        waiter->timer.expires_at(asio::steady_timer::time_point::max());
        co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (waiter->granted)
            break;
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            release();
            co_return false;
        }
    }
    const std::lock_guard lock(budget_->mutex_);
    waiter_.reset();
    co_return true;
}

void MemoryShare::release() noexcept {
    if (budget_ == nullptr || (account_.held == 0 && !account_.waiting))
        return;
    const std::lock_guard lock(budget_->mutex_);
    waiter_.reset();
    budget_->ledger_.release(account_, &MemoryShare::wake);
}

}  // namespace vesk::proxy
