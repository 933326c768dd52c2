#pragma once
// The accounting of the memory budget, without any waiting: who holds how many
// bytes, who waits for more, and who gets them next. Pure, so its order of
// admission is tested on tables of requests; MemoryBudget wraps it in a lock
// and the asynchronous wait.
//
// The rule that keeps it from deadlocking: requests enter the budget oldest
// first (the first time a request asks, it gets its place in line, and nobody
// behind it is served before it), and a request that already holds bytes is
// older than everyone still waiting to enter, so its growth comes first. When
// every request that holds bytes is itself waiting for more, none of them
// could ever finish; the oldest is then given what it asks even beyond the
// budget, so that it finishes and frees its bytes. That happens only for
// answers whose size is not known in advance (each of them grows step by
// step); a request asks for a known size at once.
#include <cstddef>
#include <cstdint>

namespace vesk::proxy {

// One request's place in the budget. Owned by the caller, who keeps it alive
// and unmoved while it holds bytes or waits.
struct BudgetAccount {
    std::size_t held = 0;     // bytes granted and not yet released
    std::size_t wanted = 0;   // while waiting: the bytes asked for
    std::uint64_t order = 0;  // its place in line; zero until it first asks
    bool waiting = false;
    void* context = nullptr;  // the caller's, for waking the waiter
    BudgetAccount* prev = nullptr;
    BudgetAccount* next = nullptr;
};

enum class BudgetAnswer {
    granted,    // held now
    waiting,    // in line; the grant callback says when it is held
    too_large,  // more than the whole budget for this one request
};

class BudgetLedger {
  public:
    explicit BudgetLedger(std::size_t budget) : budget_(budget) {}
    BudgetLedger(const BudgetLedger&) = delete;
    BudgetLedger& operator=(const BudgetLedger&) = delete;

    // `account` asks for `bytes` more. Granting it may grant others too: each
    // account that gets its bytes other than `account` itself is passed to
    // `on_grant`.
    template <class OnGrant>
    BudgetAnswer ask(BudgetAccount& account, std::size_t bytes, OnGrant&& on_grant) {
        if (bytes > budget_ || account.held > budget_ - bytes)
            return BudgetAnswer::too_large;
        if (bytes == 0)
            return BudgetAnswer::granted;
        if (account.order == 0)
            account.order = ++last_order_;
        account.wanted = bytes;
        enqueue(account);
        serve(on_grant, &account);
        return account.waiting ? BudgetAnswer::waiting : BudgetAnswer::granted;
    }

    // Gives back everything `account` holds and takes it out of line; its
    // next ask gets a new place at the end.
    template <class OnGrant>
    void release(BudgetAccount& account, OnGrant&& on_grant) {
        if (account.waiting)
            dequeue(account);
        if (account.held != 0) {
            used_ -= account.held;
            account.held = 0;
            --holders_;
        }
        account.order = 0;
        serve(on_grant, nullptr);
    }

    std::size_t budget() const noexcept { return budget_; }
    std::size_t used() const noexcept { return used_; }
    std::size_t holders() const noexcept { return holders_; }

  private:
    // In line by order: growers (who hold bytes, and are older than anyone
    // who does not) in front of those who enter.
    void enqueue(BudgetAccount& a) {
        BudgetAccount* after = tail_;
        while (after != nullptr && after->order > a.order)
            after = after->prev;
        a.prev = after;
        a.next = after ? after->next : head_;
        (a.next ? a.next->prev : tail_) = &a;
        (after ? after->next : head_) = &a;
        a.waiting = true;
        if (a.held != 0)
            ++waiting_holders_;
    }

    void dequeue(BudgetAccount& a) {
        (a.prev ? a.prev->next : head_) = a.next;
        (a.next ? a.next->prev : tail_) = a.prev;
        a.prev = a.next = nullptr;
        a.waiting = false;
        if (a.held != 0)
            --waiting_holders_;
    }

    // Grants from the front of the line for as long as the front fits, or is
    // the oldest of holders that all wait.
    template <class OnGrant>
    void serve(OnGrant& on_grant, const BudgetAccount* asking) {
        while (BudgetAccount* front = head_) {
            const bool fits = used_ <= budget_ && front->wanted <= budget_ - used_;
            const bool all_stuck = front->held != 0 && waiting_holders_ == holders_;
            if (!fits && !all_stuck)
                return;
            dequeue(*front);
            if (front->held == 0)
                ++holders_;
            front->held += front->wanted;
            used_ += front->wanted;
            front->wanted = 0;
            if (front != asking)
                on_grant(*front);
        }
    }

    const std::size_t budget_;
    std::size_t used_ = 0;
    std::size_t holders_ = 0;          // accounts holding bytes
    std::size_t waiting_holders_ = 0;  // of them, those in line for more
    std::uint64_t last_order_ = 0;
    BudgetAccount* head_ = nullptr;
    BudgetAccount* tail_ = nullptr;
};

}  // namespace vesk::proxy
