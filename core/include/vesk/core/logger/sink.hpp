#pragma once
// The front half of the file logger. `log` runs on the caller's thread: it
// screens the record (shut down, size, rate limit, source), composes the file
// path and the finished line, and hands both to the writer thread
// "vesk-logger" through a bounded queue. Under OverflowPolicy::Drop a call
// never waits for the writer or the disk. Refusals are only counted.
#include "vesk/core/logger/config.hpp"
#include "vesk/core/logger/errors.hpp"
#include "vesk/core/logger/queue.hpp"
#include "vesk/core/logger/ratelimit.hpp"
#include "vesk/core/logger/writer.hpp"
#include "vesk/core/logger/writer_thread.hpp"

#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

namespace vesk::core {

// The longest message accepted, in bytes, before any replacement.
inline constexpr std::size_t max_message_len = 2048;

// The five refusal counters, in this order.
struct LoggerCounters {
    std::uint64_t dropped_full_low = 0;   // queue full, level code 0
    std::uint64_t dropped_full_info = 0;  // queue full, level code 10
    std::uint64_t dropped_other = 0;      // full at another level; closed; shut down; bad source
    std::uint64_t dropped_rate_limited = 0;
    std::uint64_t dropped_oversize = 0;
    bool operator==(const LoggerCounters&) const = default;
};

// How a shutdown with a time limit ended.
struct DrainReport {
    bool finished = true;          // the writer drained, flushed and ended in time
    std::uint64_t maybe_lost = 0;  // otherwise: records accepted but not known to be written out
};

class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void shutdown() = 0;
};

class Logger final : public LogSink {
    struct Passkey {};

  public:
    // Creates the queue, the rate limiter and the writer thread. Io when the
    // thread (or the queue's storage) cannot be had.
    static boost::system::result<std::shared_ptr<Logger>, LoggerError> with_overflow(
        LoggerConfig config, OverflowPolicy policy);
    // The same with another wall clock (rate limiting, the file's date, ts 0).
    static boost::system::result<std::shared_ptr<Logger>, LoggerError> with_overflow(
        LoggerConfig config, OverflowPolicy policy, WallClock clock);

    // Thread-safe, any number of times, also after shutdown. Refusals:
    // AlreadyShutdown, MessageTooLarge, RateLimited, InvalidSrc, SrcTooDeep,
    // and ChannelClosed for a full queue (Drop) or a writer that is gone.
    boost::system::result<void, LoggerError> log(LogRecord record);

    // Asks the writer to write out and close every file, so that the next
    // record of each opens its path anew: after an outside log rotation moved
    // the files away, nothing more goes to the moved ones. Never waits: false
    // when the request found no room in the queue or the sink is shut down.
    // (The writer also reopens a path that no longer names its file by itself
    // at its next write-out; this only makes it immediate.)
    bool reopen_files();

    // Idempotent: stops accepting, has the writer drain the queue and flush,
    // waits for its acknowledgement and joins it.
    void shutdown() override;

    // The same, waiting for the writer until `deadline` at most. A writer that
    // has not finished by then (stuck on a file that takes no data, say) is
    // left to run on its own; the report then counts every record accepted
    // since the writer's last complete flush, the ones that may be lost when
    // the process ends.
    DrainReport shutdown_until(std::chrono::steady_clock::time_point deadline);

    LoggerCounters counters() const;

    Logger(Passkey, LoggerConfig config, OverflowPolicy policy, WallClock clock,
           LogQueue::Sender sender);
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

  private:
    DrainReport shutdown_with(std::optional<std::chrono::steady_clock::time_point> deadline);
    enum Counter : std::size_t { full_low, full_info, other, rate_limited, oversize, count };
    void bump(Counter c) { counters_[c].fetch_add(1, std::memory_order_relaxed); }

    LoggerConfig config_;
    WallClock clock_;
    RateLimiter rate_limiter_;
    // Shared by log(), which only copies the sending end; exclusive for shutdown.
    std::shared_mutex sender_mutex_;
    std::optional<LogQueue::Sender> sender_;
    std::mutex writer_mutex_;
    std::optional<std::thread> writer_;
    std::atomic<std::uint64_t> counters_[Counter::count] = {};
    std::atomic<std::uint64_t> accepted_{0};  // records handed to the queue
    std::shared_ptr<WriterProgress> progress_ = std::make_shared<WriterProgress>();
    OverflowPolicy policy_;
    std::atomic<bool> shutdown_{false};
};

}  // namespace vesk::core
