// The bounded many-producer queue between the sink and the writer thread.
#include "vesk/core/logger/queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using Queue = MpscQueue<std::string>;

// Exercises the queue through its two ends: senders that can be copied into threads, and one
// receiver that drains them. Single-threaded tests fix the status each call returns when the queue
// is full, empty, closed or without senders. Threaded tests then check waiting, waking and order.
// The lifetime of the senders matters throughout, since the receiver reports Disconnected only
// when the last one is gone and the queue is empty.
TEST(MpscQueue, HoldsExactlyItsCapacityInOrder) {
    for (std::size_t cap : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(cap);
        auto [tx, rx] = Queue::create(cap);
        // Filling and draining three times makes positions pass the capacity, so reuse of slots is
        // covered, also for sizes such as 3 and 7 that aren't powers of two.
        for (int lap = 0; lap < 3; ++lap) {
            for (std::size_t i = 0; i < cap; ++i) {
                std::string v = std::to_string(i);
                ASSERT_EQ(tx.try_push(v), PushStatus::Ok);
            }
            std::string extra = "extra";
            EXPECT_EQ(tx.try_push(extra), PushStatus::Full);
            EXPECT_EQ(extra, "extra");  // left untouched when refused
            std::string out;
            for (std::size_t i = 0; i < cap; ++i) {
                ASSERT_EQ(rx.try_pop(out), PopStatus::Ok);
                EXPECT_EQ(out, std::to_string(i));
            }
            EXPECT_EQ(rx.try_pop(out), PopStatus::Empty);
        }
    }
}

// A capacity of 0 is treated as 1: the first push succeeds and the second finds the queue full.
TEST(MpscQueue, ZeroCapacityHoldsOne) {
    auto [tx, rx] = Queue::create(0);
    std::string a = "a", b = "b";
    EXPECT_EQ(tx.try_push(a), PushStatus::Ok);
    EXPECT_EQ(tx.try_push(b), PushStatus::Full);
}

TEST(MpscQueue, ClosingRefusesLaterPushesButDeliversEarlierOnes) {
    auto [tx, rx] = Queue::create(4);
    std::string a = "a";
    ASSERT_EQ(tx.try_push(a), PushStatus::Ok);
    rx.close();
    std::string b = "b";
    EXPECT_EQ(tx.try_push(b), PushStatus::Closed);
    EXPECT_EQ(tx.push_wait(b), PushStatus::Closed);
    std::string out;
    ASSERT_EQ(rx.try_pop(out), PopStatus::Ok);
    EXPECT_EQ(out, "a");
    // The result is Empty and not Disconnected because tx is still alive; closing from the
    // receiving side doesn't count as losing the senders.
    EXPECT_EQ(rx.try_pop(out), PopStatus::Empty);
}

TEST(MpscQueue, DisconnectedOnceEverySenderIsGoneAndItIsEmpty) {
    auto [tx, rx] = Queue::create(4);
    std::string out;
    {
        // After the move, tx no longer counts as a sender, so the two locals are the only ones
        // left and both go at the end of the block. The item pushed before that must still arrive
        // first.
        auto copy = tx;
        auto gone = std::move(tx);
        std::string a = "a";
        ASSERT_EQ(copy.try_push(a), PushStatus::Ok);
    }
    ASSERT_EQ(rx.try_pop(out), PopStatus::Ok);
    EXPECT_EQ(rx.try_pop(out), PopStatus::Disconnected);
    EXPECT_EQ(rx.pop_wait_until(out, std::nullopt), PopStatus::Disconnected);
}

TEST(MpscQueue, WaitingConsumerTimesOutOrWakesForAnItem) {
    auto [tx, rx] = Queue::create(4);
    std::string out;
    EXPECT_EQ(rx.pop_wait_until(out, std::chrono::steady_clock::now() + 20ms), PopStatus::Empty);
    // The init-capture gives the thread its own sender. The sleep makes it likely that the
    // consumer is already waiting, with no deadline, when the item comes.
    std::thread producer([tx = tx] {
        std::this_thread::sleep_for(50ms);
        std::string v = "late";
        EXPECT_EQ(tx.try_push(v), PushStatus::Ok);
    });
    EXPECT_EQ(rx.pop_wait_until(out, std::nullopt), PopStatus::Ok);
    EXPECT_EQ(out, "late");
    producer.join();
}

TEST(MpscQueue, BlockedProducerWaitsForRoomOrClosure) {
    auto [tx, rx] = Queue::create(1);
    std::string first = "first";
    ASSERT_EQ(tx.try_push(first), PushStatus::Ok);
    auto blocked = std::async(std::launch::async, [tx = tx] {
        std::string v = "second";
        return tx.push_wait(v);
    });
    // A timeout here means the push is still waiting on the full queue; the pop below makes the
    // room that lets it finish.
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    std::string out;
    ASSERT_EQ(rx.try_pop(out), PopStatus::Ok);
    EXPECT_EQ(blocked.get(), PushStatus::Ok);
    ASSERT_EQ(rx.try_pop(out), PopStatus::Ok);
    EXPECT_EQ(out, "second");

    // This fills the single slot again, so that the next waiting push can be ended only by
    // closing.
    ASSERT_EQ(tx.try_push(first), PushStatus::Ok);
    auto refused = std::async(std::launch::async, [tx = tx] {
        std::string v = "third";
        return tx.push_wait(v);
    });
    EXPECT_EQ(refused.wait_for(100ms), std::future_status::timeout);
    rx.close();
    EXPECT_EQ(refused.get(), PushStatus::Closed);
}

TEST(MpscQueue, ManyProducersLoseNothingAndKeepEachOnesOrder) {
    constexpr int producers = 8;
    constexpr int per_producer = 20000;
    auto [tx, rx] = Queue::create(64);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([tx = tx, p] {
            for (int i = 0; i < per_producer; ++i) {
                std::string v = std::to_string(p) + ":" + std::to_string(i);
                // Half of them wait for room, half retry on their own.
                if (p % 2 == 0) {
                    ASSERT_EQ(tx.push_wait(v), PushStatus::Ok);
                } else {
                    while (tx.try_push(v) == PushStatus::Full) {
                        std::this_thread::yield();
                    }
                }
            }
        });
    }
    { auto drop = std::move(tx); }
    // The sender held by this function was dropped just above. Otherwise the loop below would wait
    // forever after the last item, as the queue would still have a sender.
    std::vector<int> next(producers, 0);
    std::string out;
    int total = 0;
    PopStatus r;
    while ((r = rx.pop_wait_until(out, std::nullopt)) == PopStatus::Ok) {
        // An item such as 3:17 is number 17 from producer 3. Items of different producers may mix,
        // but each producer's numbers must come in order without gaps, which next tracks.
        const auto colon = out.find(':');
        const int p = std::stoi(out.substr(0, colon));
        EXPECT_EQ(std::stoi(out.substr(colon + 1)), next[p]);
        next[p] += 1;
        ++total;
    }
    EXPECT_EQ(r, PopStatus::Disconnected);
    EXPECT_EQ(total, producers * per_producer);
    // Joining comes after draining because the queue holds just 64 items: producers would
    // otherwise stay stuck on a full queue and the join would not return.
    for (auto& t : threads) {
        t.join();
    }
}

TEST(MpscQueue, DestroyingReleasesItemsStillQueued) {
    auto counter = std::make_shared<int>(0);
    {
        auto [tx, rx] = MpscQueue<std::shared_ptr<int>>::create(4);
        for (int i = 0; i < 3; ++i) {
            auto v = counter;
            ASSERT_EQ(tx.try_push(v), PushStatus::Ok);
        }
        // Four owners are counter itself and the three queued items; each loop variable v is gone
        // by now, so a lower count would mean a lost item.
        EXPECT_EQ(counter.use_count(), 4);
    }
    EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace vesk::core
