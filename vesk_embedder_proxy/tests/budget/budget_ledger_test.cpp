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

enum class Op { ask, release };

struct Event {
    int who;  // index of the account
    Op op;
    std::size_t bytes;         // for ask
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
            if (e.op == Op::ask) {
                EXPECT_EQ(ledger.ask(who, e.bytes, on_grant), e.answer);
            } else {
                ledger.release(who, on_grant);
                EXPECT_EQ(who.held, 0u);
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

// Many requests, each taking a body, then growing its answer step by step,
// then giving everything back, run in an injected (seeded) order: all of them
// finish, they enter the budget in the order they first asked, and the
// budget is passed only while every holder waits for more.
TEST(BudgetLedger, GrowingRequestsAlwaysFinish) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        constexpr std::size_t budget = 1000;
        constexpr int count = 60;
        BudgetLedger ledger(budget);
        struct Request {
            BudgetAccount account;
            std::vector<std::size_t> steps;  // bytes asked, one ask after another
            std::size_t next = 0;
            bool waiting = false;
            bool done = false;
            bool entered = false;
        };
        std::vector<Request> requests(count);
        for (Request& r : requests) {
            r.account.context = &r;
            const int steps = 1 + static_cast<int>(random() % 5);
            for (int s = 0; s < steps; ++s)
                r.steps.push_back(1 + random() % 150);
        }
        std::vector<int> asked, entered;
        auto on_grant = [&](BudgetAccount& a) {
            auto& r = *static_cast<Request*>(a.context);
            r.waiting = false;
            if (!r.entered) {
                r.entered = true;
                entered.push_back(static_cast<int>(&r - requests.data()));
            }
        };
        int finished = 0;
        for (int round = 0; finished < count; ++round) {
            ASSERT_LT(round, 100'000) << "no progress: deadlock";
            // Runnable: not done and not waiting; pick one at random.
            std::vector<int> runnable;
            for (int i = 0; i < count; ++i)
                if (!requests[i].done && !requests[i].waiting)
                    runnable.push_back(i);
            ASSERT_FALSE(runnable.empty()) << "every request waits: deadlock";
            const int i = runnable[random() % runnable.size()];
            Request& r = requests[static_cast<std::size_t>(i)];
            if (r.next == r.steps.size()) {
                ledger.release(r.account, on_grant);
                r.done = true;
                ++finished;
                continue;
            }
            if (r.account.order == 0)
                asked.push_back(i);
            const auto answer = ledger.ask(r.account, r.steps[r.next++], on_grant);
            ASSERT_NE(answer, BudgetAnswer::too_large);
            if (answer == BudgetAnswer::waiting) {
                r.waiting = true;
            } else if (!r.entered) {
                r.entered = true;
                entered.push_back(i);
            }
            if (ledger.used() > budget) {
                // Over the budget only for a holder while all the others wait.
                int running_holders = 0;
                for (const Request& q : requests)
                    running_holders += q.account.held != 0 && !q.waiting ? 1 : 0;
                EXPECT_EQ(running_holders, 1);
            }
        }
        EXPECT_EQ(entered, asked);
        EXPECT_EQ(ledger.used(), 0u);
        EXPECT_EQ(ledger.holders(), 0u);
    }
}

}  // namespace
}  // namespace vesk::proxy
