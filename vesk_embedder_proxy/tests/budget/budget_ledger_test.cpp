// The memory budget's accounting on scripted orders of requests: who is
// granted at once, who waits, in which order the waiting ones get their
// bytes, and that a mix of growing requests always finishes.
#include "vesk/proxy/budget/budget_ledger.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace vesk::proxy {
namespace {

enum class Op { ask, release, shrink, stall, unstall };

struct Event {
    int who;  // index of the account
    Op op;
    std::size_t bytes;         // for ask; for shrink, the bytes kept
    BudgetAnswer answer;       // for ask
    std::vector<int> granted;  // others granted by this event, in order
};

struct Script {
    std::string name;
    std::size_t budget;
    int accounts;
    std::vector<Event> events;
    std::size_t used_after;
};

constexpr auto G = BudgetAnswer::granted;
constexpr auto W = BudgetAnswer::waiting;
constexpr auto T = BudgetAnswer::too_large;

Event ask(int who, std::size_t bytes, BudgetAnswer answer, std::vector<int> granted = {}) {
    return {who, Op::ask, bytes, answer, std::move(granted)};
}
Event release(int who, std::vector<int> granted = {}) {
    return {who, Op::release, 0, G, std::move(granted)};
}
Event shrink(int who, std::size_t keep, std::vector<int> granted = {}) {
    return {who, Op::shrink, keep, G, std::move(granted)};
}
// Waiting on the upstream, and done with that.
Event stall(int who, std::vector<int> granted = {}) {
    return {who, Op::stall, 0, G, std::move(granted)};
}
Event unstall(int who) {
    return {who, Op::unstall, 0, G, {}};
}

const Script scripts[] = {
    {"room for all: granted at once", 10, 3, {ask(0, 3, G), ask(1, 3, G), ask(2, 4, G)}, 10},
    {"nothing asked costs nothing", 10, 2, {ask(0, 10, G), ask(1, 0, G), release(0)}, 0},
    {"admission is oldest first: a small request does not pass an older large one",
     10,
     3,
     {ask(0, 8, G), ask(1, 5, W), ask(2, 1, W), release(0, {1, 2})},
     6},
    {"a request that holds bytes grows ahead of those still to enter",
     10,
     3,
     {ask(0, 4, G), ask(1, 6, G), ask(2, 1, W), ask(0, 2, W), release(1, {0, 2})},
     7},
    {"a waiter that leaves lets the next one in",
     10,
     3,
     {ask(0, 6, G), ask(1, 6, W), ask(2, 4, W), release(1, {2})},
     10},
    {"when every holder waits, the oldest gets its bytes beyond the budget",
     10,
     2,
     {ask(0, 5, G), ask(1, 5, G), ask(0, 3, W), ask(1, 3, W, {0}), release(0, {1})},
     8},
    {"a holder that still runs keeps the others waiting within the budget",
     10,
     3,
     {ask(0, 5, G), ask(1, 5, G), ask(2, 2, W), ask(0, 3, W), release(1, {0, 2})},
     10},
    {"more than the whole budget, at once or by growing, is refused",
     10,
     2,
     {ask(0, 11, T), ask(0, 6, G), ask(0, 5, T), ask(1, 4, G)},
     10},
    {"a request released gets a new place at the end of the line",
     10,
     3,
     {ask(0, 10, G), ask(1, 2, W), release(0, {1}), ask(0, 9, W), ask(2, 1, W), release(1, {0, 2})},
     10},
    // Budget 80: X holds its first read buffer and grows its answer while
    // Y0-Y2 hold 19 each for bodies that an upstream serving one connection
    // at a time takes only once X's answer has been read.
    {"holders waiting on the upstream are stuck: the oldest growth passes the budget",
     80,
     4,
     {ask(0, 4, G), ask(1, 19, G), ask(2, 19, G), ask(3, 19, G), stall(1), stall(2), stall(3),
      ask(0, 30, G)},
     91},
    {"the last holder to stall on the upstream lets the waiting growth pass",
     80,
     4,
     {ask(0, 4, G), ask(1, 19, G), ask(2, 19, G), ask(3, 19, G), stall(1), stall(2), ask(0, 30, W),
      stall(3, {0})},
     91},
    {"a holder back from the upstream can move: growth waits within the budget",
     10,
     2,
     {ask(0, 4, G), ask(1, 4, G), stall(1), unstall(1), ask(0, 4, W), release(1, {0})},
     8},
    {"a first ask never passes the budget, whoever is stuck",
     10,
     2,
     {ask(0, 8, G), stall(0), ask(1, 4, W), release(0, {1})},
     4},
    {"one request at a time beyond the budget; it alone may grow further",
     10,
     2,
     {ask(0, 4, G), ask(1, 4, G), stall(0), ask(1, 4, G), ask(1, 1, G), stall(1), unstall(0),
      ask(0, 4, W), release(1, {0})},
     8},
    {"a shrunk share gives back the rest and keeps its place ahead of later ones",
     10,
     4,
     {ask(0, 8, G), ask(1, 2, G), ask(2, 3, W), shrink(0, 2, {2}), ask(0, 5, W), ask(3, 1, W),
      release(2, {0, 3})},
     10},
    {"shrinking to more than is held changes nothing", 10, 1, {ask(0, 3, G), shrink(0, 5)}, 3},
    {"a stalled holder that is released no longer counts",
     10,
     3,
     {ask(0, 4, G), ask(1, 4, G), stall(1), release(1), ask(2, 4, G), ask(0, 4, W),
      release(2, {0})},
     8},
};

TEST(BudgetLedger, ScriptedOrders) {
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        BudgetLedger ledger(script.budget);
        std::vector<BudgetAccount> accounts(static_cast<std::size_t>(script.accounts));
        auto index = [&](const BudgetAccount& a) { return static_cast<int>(&a - accounts.data()); };
        for (std::size_t i = 0; i < script.events.size(); ++i) {
            const Event& e = script.events[i];
            SCOPED_TRACE("event " + std::to_string(i));
            std::vector<int> granted;
            auto on_grant = [&](BudgetAccount& a) { granted.push_back(index(a)); };
            BudgetAccount& who = accounts[static_cast<std::size_t>(e.who)];
            switch (e.op) {
                case Op::ask:
                    EXPECT_EQ(ledger.ask(who, e.bytes, on_grant), e.answer);
                    break;
                case Op::release:
                    ledger.release(who, on_grant);
                    EXPECT_EQ(who.held, 0u);
                    break;
                case Op::shrink:
                    ledger.shrink(who, e.bytes, on_grant);
                    EXPECT_LE(who.held, e.bytes);
                    break;
                case Op::stall:
                case Op::unstall:
                    ledger.stall(who, e.op == Op::stall, on_grant);
                    break;
            }
            EXPECT_EQ(granted, e.granted);
        }
        EXPECT_EQ(ledger.used(), script.used_after);
        std::size_t held = 0;
        for (const BudgetAccount& a : accounts)
            held += a.held;
        EXPECT_EQ(held, ledger.used());
    }
}

// Many requests, each taking a body share, handing the body to an upstream
// that serves one connection at a time (in the order they reach it), then
// growing its answer step by step while the upstream sends it, then giving
// everything back, run in an injected (seeded) order. While a request waits
// on the upstream its share is stalled; only the one the upstream serves can
// move on its own. All of them finish, they enter the budget in the order they
// first asked, and the budget is passed by one request at most.
TEST(BudgetLedger, RequestsBehindAOneAtATimeUpstreamAlwaysFinish) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        constexpr std::size_t budget = 1000;
        constexpr std::size_t first_read = 10;
        constexpr int count = 60;
        BudgetLedger ledger(budget);
        enum class Phase { body, sending, answer, done };
        struct Request {
            BudgetAccount account;
            std::size_t body = 0;
            std::vector<std::size_t> steps;  // answer growth, one ask after another
            std::size_t next = 0;
            Phase phase = Phase::body;
            bool waiting = false;
            bool entered = false;
        };
        std::vector<Request> requests(count);
        for (Request& r : requests) {
            r.account.context = &r;
            r.body = first_read + random() % 300;
            const int steps = 1 + static_cast<int>(random() % 5);
            for (int s = 0; s < steps; ++s)
                r.steps.push_back(1 + random() % 150);
        }
        std::vector<int> upstream_queue;  // the front one is being served
        std::vector<int> asked, entered;
        auto on_grant = [&](BudgetAccount& a) {
            auto& r = *static_cast<Request*>(a.context);
            r.waiting = false;
            if (!r.entered) {
                r.entered = true;
                entered.push_back(static_cast<int>(&r - requests.data()));
            }
        };
        auto ask = [&](int i, std::size_t bytes) {
            Request& r = requests[static_cast<std::size_t>(i)];
            if (r.account.order == 0)
                asked.push_back(i);
            const auto answer = ledger.ask(r.account, bytes, on_grant);
            ASSERT_NE(answer, BudgetAnswer::too_large);
            if (answer == BudgetAnswer::waiting) {
                r.waiting = true;
            } else if (!r.entered) {
                r.entered = true;
                entered.push_back(i);
            }
        };
        int finished = 0;
        for (int round = 0; finished < count; ++round) {
            ASSERT_LT(round, 100'000) << "no progress: deadlock";
            // Runnable: not waiting for budget, and not waiting behind another
            // request at the upstream.
            std::vector<int> runnable;
            for (int i = 0; i < count; ++i) {
                const Request& r = requests[static_cast<std::size_t>(i)];
                const bool behind =
                    r.phase != Phase::body && r.phase != Phase::done && upstream_queue.front() != i;
                if (r.phase != Phase::done && !r.waiting && !behind)
                    runnable.push_back(i);
            }
            ASSERT_FALSE(runnable.empty()) << "every request waits: deadlock";
            const int i = runnable[random() % runnable.size()];
            Request& r = requests[static_cast<std::size_t>(i)];
            switch (r.phase) {
                case Phase::body:
                    if (r.account.held == 0) {
                        ask(i, r.body);
                    } else {
                        // The body is read; the request waits for the upstream.
                        r.phase = Phase::sending;
                        upstream_queue.push_back(i);
                        ledger.stall(r.account, true, on_grant);
                    }
                    break;
                case Phase::sending:
                    // The upstream takes the body: it is handed on.
                    ledger.stall(r.account, false, on_grant);
                    ledger.shrink(r.account, first_read, on_grant);
                    r.phase = Phase::answer;
                    break;
                case Phase::answer:
                    if (r.next < r.steps.size()) {
                        ask(i, r.steps[r.next++]);
                    } else {
                        ledger.release(r.account, on_grant);
                        r.phase = Phase::done;
                        upstream_queue.erase(upstream_queue.begin());
                        ++finished;
                    }
                    break;
                case Phase::done:
                    break;
            }
            if (ledger.used() > budget) {
                // Beyond the budget by one request's share at most.
                int beyond = 0;
                for (const Request& q : requests)
                    beyond += ledger.used() - q.account.held <= budget ? 1 : 0;
                EXPECT_GE(beyond, 1);
            }
        }
        EXPECT_EQ(entered, asked);
        EXPECT_EQ(ledger.used(), 0u);
        EXPECT_EQ(ledger.holders(), 0u);
        EXPECT_EQ(ledger.stuck_holders(), 0u);
    }
}

}  // namespace
}  // namespace vesk::proxy
