#pragma once
// A bounded many-producer, single-consumer queue with all its slots allocated
// at creation, as fresh zeroed pages: a slot's page becomes resident only once
// a message has used it, so a large queue that carries few messages costs
// little memory. Producers claim a position with one compare-and-swap on the
// tail and publish through the slot's sequence number (no lock); they touch a
// mutex only to wake a consumer that is asleep, or when they choose to wait
// for room. The consumer end is single-threaded.
//
// Slot sequence numbers: 2*pos means "free for the producer of pos",
// 2*pos+1 "holds the item of pos"; popping the item of pos frees the slot for
// pos+capacity. The doubled encoding keeps a capacity of 1 unambiguous. A
// slot stores its number less twice its index, so that zero, which the fresh
// pages hold, is every slot's start ("free for its first position").
//
// Closing (the consumer's side) sets the top bit of the tail: positions
// claimed before it are still delivered, every later push is refused.
//
// Sleeping and waking without lost wake-ups: each side publishes its change
// with a seq_cst operation and then reads the other side's flag with a
// seq_cst load. The consumer sets `consumer_waiting_` and then re-reads the
// tail; a producer moves the tail and then reads `consumer_waiting_`. In the
// single order of seq_cst operations one of the two sees the other. The same
// holds for a producer waiting for room (`blocked_producers_` against the
// slot's sequence number).
//
// The two mutexes are never held together: while one is held, the queue only
// pushes or pops without waking anyone, and wakes the other side after the
// lock is released.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace vesk::core {

struct WriterMsg;

enum class PushStatus { Ok, Full, Closed };
enum class PopStatus { Ok, Empty, Disconnected };

template <class T>
class MpscQueue {
    static constexpr std::uint64_t closed_bit = std::uint64_t{1} << 63;

  public:
    // A capacity of 0 is taken as 1: the queue always holds one message.
    explicit MpscQueue(std::size_t capacity)
        : capacity_(std::max<std::size_t>(capacity, 1)), slots_(capacity_) {}
    ~MpscQueue() {
        const std::uint64_t end = tail_.load(std::memory_order_relaxed) & ~closed_bit;
        for (std::uint64_t pos = head_; pos < end; ++pos) {
            const std::size_t i = pos % capacity_;
            if (seq(i, std::memory_order_relaxed) == 2 * pos + 1) {
                slots_[i].item()->~T();
            }
        }
    }
    MpscQueue(const MpscQueue&) = delete;
    MpscQueue& operator=(const MpscQueue&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Never waits. `v` is moved from only on Ok.
    PushStatus try_push(T& v) {
        const PushStatus r = push_once(v);
        if (r == PushStatus::Ok) {
            wake_consumer();
        }
        return r;
    }

    // Waits for room; returns Ok or Closed.
    PushStatus push_wait(T& v) { return push_wait_until(v, std::nullopt); }

    // Waits for room until `deadline` (no deadline: without a limit); returns
    // Ok, Closed, or Full when the deadline passed first.
    PushStatus push_wait_until(T& v,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
        PushStatus r = try_push(v);
        if (r != PushStatus::Full) {
            return r;
        }
        {
            std::unique_lock lock(space_mutex_);
            blocked_producers_.fetch_add(1, std::memory_order_seq_cst);
            while ((r = push_once(v)) == PushStatus::Full) {
                if (!deadline) {
                    space_cv_.wait(lock);
                } else if (space_cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
                    r = push_once(v);
                    break;
                }
            }
            blocked_producers_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (r == PushStatus::Ok) {
            wake_consumer();
        }
        return r;
    }

    // Consumer only. Empty while producers remain, Disconnected once every
    // sender is gone and nothing is left.
    PopStatus try_pop(T& out) {
        const PopStatus r = pop_once(out);
        if (r == PopStatus::Ok) {
            wake_producers();
        }
        return r;
    }

    // Consumer only. Waits until an item arrives, every sender is gone, or
    // `deadline` passes (Empty); no deadline waits without a limit.
    PopStatus pop_wait_until(T& out,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
        for (;;) {
            PopStatus r = try_pop(out);
            if (r != PopStatus::Empty) {
                return r;
            }
            bool timed_out = false;
            {
                std::unique_lock lock(consumer_mutex_);
                consumer_waiting_.store(true, std::memory_order_seq_cst);
                r = pop_once(out);
                if (r == PopStatus::Empty) {
                    if (deadline) {
                        timed_out =
                            consumer_cv_.wait_until(lock, *deadline) == std::cv_status::timeout;
                    } else {
                        consumer_cv_.wait(lock);
                    }
                }
                consumer_waiting_.store(false, std::memory_order_relaxed);
            }
            if (r == PopStatus::Ok) {
                wake_producers();
                return r;
            }
            if (r == PopStatus::Disconnected) {
                return r;
            }
            if (timed_out) {
                return try_pop(out);
            }
        }
    }

    // Consumer only: refuse every later push and release waiting producers.
    void close() {
        tail_.fetch_or(closed_bit, std::memory_order_acq_rel);
        std::lock_guard lock(space_mutex_);
        space_cv_.notify_all();
    }
    bool closed() const { return (tail_.load(std::memory_order_acquire) & closed_bit) != 0; }

    // A producer's handle; copies count as further senders.
    class Sender {
      public:
        explicit Sender(std::shared_ptr<MpscQueue> q) : q_(std::move(q)) {
            q_->senders_.fetch_add(1, std::memory_order_relaxed);
        }
        Sender(const Sender& o) : Sender(o.q_) {}
        Sender(Sender&& o) noexcept = default;
        Sender& operator=(Sender o) noexcept {
            std::swap(q_, o.q_);
            return *this;
        }
        ~Sender() {
            if (q_ && q_->senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                q_->wake_consumer_always();
            }
        }
        PushStatus try_push(T& v) const { return q_->try_push(v); }
        PushStatus push_wait(T& v) const { return q_->push_wait(v); }
        PushStatus push_wait_until(
            T& v, std::optional<std::chrono::steady_clock::time_point> deadline) const {
            return q_->push_wait_until(v, deadline);
        }

      private:
        std::shared_ptr<MpscQueue> q_;
    };

    // The consumer's handle; dropping it closes the queue.
    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<MpscQueue> q) : q_(std::move(q)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (q_) {
                q_->close();
            }
        }
        PopStatus try_pop(T& out) { return q_->try_pop(out); }
        PopStatus pop_wait_until(T& out,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
            return q_->pop_wait_until(out, deadline);
        }
        void close() { q_->close(); }

      private:
        std::shared_ptr<MpscQueue> q_;
    };

    // Allocates the queue's slots; throws std::bad_alloc when they cannot be had.
    static std::pair<Sender, Receiver> create(std::size_t capacity) {
        auto q = std::make_shared<MpscQueue>(capacity);
        return {Sender(q), Receiver(q)};
    }

  private:
    // push_once and pop_once move one item and wake nobody.
    PushStatus push_once(T& v) {
        std::uint64_t t = tail_.load(std::memory_order_relaxed);
        for (;;) {
            if (t & closed_bit) {
                return PushStatus::Closed;
            }
            const std::size_t i = t % capacity_;
            const std::uint64_t n = seq(i, std::memory_order_seq_cst);
            if (n == 2 * t) {
                if (tail_.compare_exchange_weak(t, t + 1, std::memory_order_seq_cst,
                                                std::memory_order_relaxed)) {
                    ::new (static_cast<void*>(slots_[i].storage)) T(std::move(v));
                    set_seq(i, 2 * t + 1, std::memory_order_release);
                    return PushStatus::Ok;
                }
            } else if (n < 2 * t) {
                // The slot still holds the item of the previous lap.
                const std::uint64_t now = tail_.load(std::memory_order_relaxed);
                if (now == t) {
                    return PushStatus::Full;
                }
                t = now;
            } else {
                t = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    PopStatus pop_once(T& out) {
        for (;;) {
            const std::size_t i = head_ % capacity_;
            if (seq(i, std::memory_order_acquire) == 2 * head_ + 1) {
                T* item = slots_[i].item();
                out = std::move(*item);
                item->~T();
                set_seq(i, 2 * (head_ + capacity_), std::memory_order_seq_cst);
                ++head_;
                return PopStatus::Ok;
            }
            const std::uint64_t t = tail_.load(std::memory_order_seq_cst) & ~closed_bit;
            if (t == head_) {
                if (senders_.load(std::memory_order_acquire) == 0) {
                    // Every push happened before the last sender left.
                    if (seq(i, std::memory_order_acquire) == 2 * head_ + 1) {
                        continue;
                    }
                    return PopStatus::Disconnected;
                }
                return PopStatus::Empty;
            }
            // A producer claimed this position and is about to publish it.
            std::this_thread::yield();
        }
    }

    struct Slot {
        std::uint64_t seq_less_index;  // read and written only through std::atomic_ref
        alignas(T) unsigned char storage[sizeof(T)];
        T* item() { return std::launder(reinterpret_cast<T*>(storage)); }
    };

    // The slots, in an anonymous mapping of their own: its pages are zero and
    // are not resident until written.
    class Slots {
      public:
        explicit Slots(std::size_t count) {
            if (count > std::numeric_limits<std::size_t>::max() / sizeof(Slot)) {
                throw std::bad_alloc();
            }
            bytes_ = count * sizeof(Slot);
            void* p =
                ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                throw std::bad_alloc();
            }
            // Beginning the life of a byte array there creates the slots in
            // it without writing a byte.
            slots_ = reinterpret_cast<Slot*>(::new (p) unsigned char[bytes_]);
        }
        ~Slots() { ::munmap(slots_, bytes_); }
        Slots(const Slots&) = delete;
        Slots& operator=(const Slots&) = delete;
        Slot& operator[](std::size_t i) { return slots_[i]; }

      private:
        Slot* slots_ = nullptr;
        std::size_t bytes_ = 0;
    };

    std::uint64_t seq(std::size_t i, std::memory_order order) {
        return std::atomic_ref(slots_[i].seq_less_index).load(order) + 2 * std::uint64_t{i};
    }
    void set_seq(std::size_t i, std::uint64_t n, std::memory_order order) {
        std::atomic_ref(slots_[i].seq_less_index).store(n - 2 * std::uint64_t{i}, order);
    }

    void wake_consumer() {
        if (consumer_waiting_.load(std::memory_order_seq_cst)) {
            wake_consumer_always();
        }
    }
    void wake_consumer_always() {
        std::lock_guard lock(consumer_mutex_);
        consumer_cv_.notify_one();
    }
    void wake_producers() {
        if (blocked_producers_.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard lock(space_mutex_);
            space_cv_.notify_all();
        }
    }

    const std::size_t capacity_;
    Slots slots_;
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::uint64_t head_ = 0;  // consumer only
    std::atomic<std::size_t> senders_{0};
    std::atomic<bool> consumer_waiting_{false};
    std::mutex consumer_mutex_;
    std::condition_variable consumer_cv_;
    std::atomic<std::uint32_t> blocked_producers_{0};
    std::mutex space_mutex_;
    std::condition_variable space_cv_;
};

using LogQueue = MpscQueue<WriterMsg>;

}  // namespace vesk::core
