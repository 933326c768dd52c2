#pragma once
// The memory budget shared by every connection: the bytes held in request
// bodies and upstream answers across all of them. A request takes its share
// (MemoryShare) before it reads a body or grows an answer's buffer; when the
// budget is used up it waits, and reads nothing more, until others give bytes
// back. The order of who gets bytes next is BudgetLedger's.
#include "vesk/proxy/budget/budget_ledger.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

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
    using Socket = boost::asio::local::stream_protocol::socket;

    // No budget: every ask is granted at once.
    explicit MemoryShare(MemoryBudget* budget = nullptr) noexcept : budget_(budget) {}
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;
    ~MemoryShare() { release(); }

    // Asks for `bytes` more. On `wait`, the caller must co_await wait()
    // before using them.
    Grow try_grow(std::size_t bytes);
    // Until the bytes asked for are held. False when the ask was withdrawn
    // meanwhile: the client (when given) hung up or failed, or the caller was
    // cancelled. A withdrawn ask gives back everything the share held, so
    // that a request nobody waits for leaves the line at once.
    boost::asio::awaitable<bool> wait(Socket* client = nullptr);

    // Gives back what the share holds beyond `keep` bytes, keeping its place
    // in line: a request that has handed its body on goes on with its answer
    // as the same, older request.
    void shrink_to(std::size_t keep) noexcept;
    // Gives back all bytes held and leaves the line.
    void release() noexcept;

    // While alive, the share counts as waiting on something outside the
    // proxy (the upstream): when every holder is stalled or waits for more,
    // the oldest growth is granted beyond the budget. Costs nothing for a
    // share that holds nothing.
    class Stall {
      public:
        explicit Stall(MemoryShare* share) noexcept;
        ~Stall();
        Stall(const Stall&) = delete;
        Stall& operator=(const Stall&) = delete;

      private:
        MemoryShare* share_;
    };

    std::size_t held() const noexcept { return account_.held; }
    std::size_t budget_bytes() const noexcept { return budget_ ? budget_->bytes() : 0; }

  private:
    struct Waiter;
    static void wake(BudgetAccount& account);
    void set_stalled(bool stalled) noexcept;

    MemoryBudget* budget_;
    BudgetAccount account_;
    std::shared_ptr<Waiter> waiter_;  // while wait() runs; guarded by the budget's lock
};

}  // namespace vesk::proxy
