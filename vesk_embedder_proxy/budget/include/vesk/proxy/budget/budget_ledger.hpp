#pragma once
// The accounting of the memory budget, without any waiting: who holds how many
// bytes, who waits for more, and who gets them next. Pure, so its order of
// admission is tested on tables of requests; MemoryBudget wraps it in a lock
// and the asynchronous wait.
//
// The rules that keep it from deadlocking:
// - Requests enter the budget oldest first (the first time a request asks, it
//   gets its place in line, and nobody behind it is served before it), and a
//   request that already holds bytes is older than everyone still waiting to
//   enter, so its growth comes first.
// - A holder is stuck while it waits in line for more, and while it waits on
//   something outside the proxy that may itself wait for the budget (the
//   upstream, which may serve one connection at a time and reach the others
//   only once the one it serves has been read). When every holder is stuck,
//   none of them may ever finish; the front of the line is then given its
//   growth even beyond the budget, so that it finishes and frees its bytes.
// - Only one request at a time holds bytes beyond the budget: while the budget
//   is passed, only that request may be granted beyond it again. So the
//   budget is passed by at most one request's share, and only while nothing
//   else can move.
// Only growth passes the budget, never a first ask: a request that holds
// nothing cannot be what others wait for.
#include <cstddef>
#include <cstdint>

namespace vesk::proxy {

// One request's place in the budget. Owned by the caller, who keeps it alive
// and unmoved while it holds bytes, waits or is stalled.
struct BudgetAccount {
    std::size_t held = 0;     // bytes granted and not yet released
    std::size_t wanted = 0;   // while waiting: the bytes asked for
    std::uint64_t order = 0;  // its place in line; zero until it first asks
    bool waiting = false;     // in line for `wanted`
    bool stalled = false;     // waiting on something outside the proxy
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
        change(account, [&] { enqueue(account); });
        serve(on_grant, &account);
        return account.waiting ? BudgetAnswer::waiting : BudgetAnswer::granted;
    }

    // Gives back everything `account` holds and takes it out of line; its
    // next ask gets a new place at the end.
    template <class OnGrant>
    void release(BudgetAccount& account, OnGrant&& on_grant) {
        change(account, [&] {
            if (account.waiting)
                dequeue(account);
            used_ -= account.held;
            account.held = 0;
            account.stalled = false;
        });
        if (beyond_ == &account)
            beyond_ = nullptr;
        account.order = 0;
        serve(on_grant, nullptr);
    }

    // Gives back what `account` holds beyond `keep` bytes; it keeps its place
    // in line (a request that hands its body on and goes on with its answer
    // is the same request, as old as before). Nothing happens when it holds
    // no more than `keep`.
    template <class OnGrant>
    void shrink(BudgetAccount& account, std::size_t keep, OnGrant&& on_grant) {
        if (account.held <= keep)
            return;
        change(account, [&] {
            used_ -= account.held - keep;
            account.held = keep;
        });
        if (beyond_ == &account && account.held == 0)
            beyond_ = nullptr;
        serve(on_grant, nullptr);
    }

    // Marks `account` as waiting (or no longer waiting) on something outside
    // the proxy. A stalled holder counts as stuck: stalling the last holder
    // that could move may grant the front of the line beyond the budget.
    template <class OnGrant>
    void stall(BudgetAccount& account, bool stalled, OnGrant&& on_grant) {
        if (account.stalled == stalled)
            return;
        change(account, [&] { account.stalled = stalled; });
        if (stalled)
            serve(on_grant, nullptr);
    }

    std::size_t budget() const noexcept { return budget_; }
    std::size_t used() const noexcept { return used_; }
    std::size_t holders() const noexcept { return holders_; }
    std::size_t stuck_holders() const noexcept { return stuck_holders_; }

  private:
    static bool holds(const BudgetAccount& a) { return a.held != 0; }
    static bool stuck(const BudgetAccount& a) { return a.held != 0 && (a.waiting || a.stalled); }

    // Runs `f`, which changes what `a` holds or how it waits, and keeps the
    // counts of holders and stuck holders.
    template <class F>
    void change(BudgetAccount& a, F&& f) {
        const bool held_before = holds(a);
        const bool stuck_before = stuck(a);
        f();
        if (holds(a) != held_before)
            holds(a) ? ++holders_ : --holders_;
        if (stuck(a) != stuck_before)
            stuck(a) ? ++stuck_holders_ : --stuck_holders_;
    }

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
    }

    void dequeue(BudgetAccount& a) {
        (a.prev ? a.prev->next : head_) = a.next;
        (a.next ? a.next->prev : tail_) = a.prev;
        a.prev = a.next = nullptr;
        a.waiting = false;
    }

    // Grants from the front of the line for as long as the front fits, or
    // holds bytes while every holder is stuck (and nobody else is beyond the
    // budget).
    template <class OnGrant>
    void serve(OnGrant& on_grant, const BudgetAccount* asking) {
        while (BudgetAccount* front = head_) {
            const bool fits = used_ <= budget_ && front->wanted <= budget_ - used_;
            if (!fits) {
                const bool all_stuck = holds(*front) && stuck_holders_ == holders_;
                const bool nobody_beyond = used_ <= budget_ || beyond_ == front;
                if (!all_stuck || !nobody_beyond)
                    return;
                beyond_ = front;
            }
            change(*front, [&] {
                dequeue(*front);
                front->held += front->wanted;
                used_ += front->wanted;
                front->wanted = 0;
            });
            if (front != asking)
                on_grant(*front);
        }
    }

    const std::size_t budget_;
    std::size_t used_ = 0;
    std::size_t holders_ = 0;        // accounts holding bytes
    std::size_t stuck_holders_ = 0;  // of them, those in line for more or stalled
    std::uint64_t last_order_ = 0;
    // The last account granted bytes beyond the budget; it alone may be
    // again while the budget stays passed.
    const BudgetAccount* beyond_ = nullptr;
    BudgetAccount* head_ = nullptr;
    BudgetAccount* tail_ = nullptr;
};

}  // namespace vesk::proxy
