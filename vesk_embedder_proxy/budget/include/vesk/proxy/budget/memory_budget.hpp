#pragma once
// The memory budget shared by every connection: the bytes held in request
// bodies and upstream answers across all of them. A request takes its share
// (MemoryShare) before it reads a body or grows an answer's buffer; when the
// budget is used up it waits, and reads nothing more, until others give bytes
// back. The order of who gets bytes next is BudgetLedger's.
#include "vesk/proxy/budget/budget_ledger.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace vesk::proxy {

class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t bytes) : ledger_(bytes) {}
    std::size_t bytes() const noexcept { return ledger_.budget(); }

  private:
    friend class MemoryShare;
    std::mutex mutex_;
    BudgetLedger ledger_;
};

// One request's bytes in the budget, given back when it is destroyed. Used by
// one coroutine at a time, whose handlers never run at once (a connection's
// task runs on its loop, which one thread runs): a grant is delivered by
// posting to the waiter's executor.
class MemoryShare {
  public:
    enum class Grow { granted, wait, too_large };

    // No budget: every ask is granted at once.
    explicit MemoryShare(MemoryBudget* budget = nullptr) noexcept : budget_(budget) {}
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;
    ~MemoryShare() { release(); }

    // Asks for `bytes` more. On `wait`, the caller must co_await wait()
    // before using them.
    Grow try_grow(std::size_t bytes);
    // Until the bytes asked for are held. False when the caller was cancelled
    // meanwhile (the ask is then withdrawn).
    boost::asio::awaitable<bool> wait();

    // Gives back all bytes held and leaves the line.
    void release() noexcept;

    std::size_t held() const noexcept { return account_.held; }
    std::size_t budget_bytes() const noexcept { return budget_ ? budget_->bytes() : 0; }

  private:
    struct Waiter;
    static void wake(BudgetAccount& account);

    MemoryBudget* budget_;
    BudgetAccount account_;
    std::shared_ptr<Waiter> waiter_;  // while wait() runs; guarded by the budget's lock
};

}  // namespace vesk::proxy
