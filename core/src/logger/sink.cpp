// Logger: screening, formatting and hand-over of records to the writer thread.
#include "vesk/core/logger/sink.hpp"

#include "vesk/core/logger/writer_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace vesk::core {

boost::system::result<std::shared_ptr<Logger>, LoggerError> Logger::with_overflow(
    LoggerConfig config, OverflowPolicy policy) {
    return with_overflow(std::move(config), policy, system_wall_seconds);
}

// Builds the queue, then the logger, then the writer thread, which needs the logger's `progress_`.
// A system error or failed allocation on the way comes back as `LoggerError::Io`; any other
// exception passes through to the caller.
boost::system::result<std::shared_ptr<Logger>, LoggerError> Logger::with_overflow(
    LoggerConfig config, OverflowPolicy policy, WallClock clock) {
    try {
        auto [tx, rx] = LogQueue::create(config.queue_capacity);
        // Taken before `config` is moved into the logger just below.
        const WriterSettings settings = writer_settings(config);
        // An empty clock is replaced here, so `log` can call `clock_` without testing it.
        auto logger =
            std::make_shared<Logger>(Passkey{}, std::move(config), policy,
                                     clock ? std::move(clock) : system_wall_seconds, std::move(tx));
        // Should the thread not start, the receiver dies with it, the queue
        // closes, and the logger's own shutdown finds nothing to wait for.
        logger->writer_.emplace(start_writer(std::move(rx), settings, logger->progress_));
        return logger;
    } catch (const std::system_error& e) {
        return LoggerError{LoggerError::Io{e.code()}};
    } catch (const std::bad_alloc&) {
        return LoggerError{LoggerError::Io{std::make_error_code(std::errc::not_enough_memory)}};
    }
}

// `rate_limiter_` reads the members, since the parameters have been moved from by then. That needs
// `config_` and `clock_` declared ahead of it in the class.
Logger::Logger(Passkey, LoggerConfig config, OverflowPolicy policy, WallClock clock,
               LogQueue::Sender sender)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      rate_limiter_(config_, clock_),
      sender_(std::move(sender)),
      policy_(policy) {}

// Waits without a deadline, unless an earlier shutdown call has already set the flag; then it
// returns at once.
Logger::~Logger() {
    shutdown();
}

// Runs on the calling thread up to the push. Each refusal bumps one counter before its error is
// returned, and success means queued, not yet written.
boost::system::result<void, LoggerError> Logger::log(LogRecord record) {
    if (shutdown_.load(std::memory_order_acquire)) {
        bump(other);
        return LoggerError{LoggerError::AlreadyShutdown{}};
    }
    if (record.message.size() > max_message_len) {
        bump(oversize);
        return LoggerError{LoggerError::MessageTooLarge{record.message.size(), max_message_len}};
    }
    // One reading serves the rate limit, the path and the line, so they agree even when the second
    // changes during the call.
    const std::uint64_t now = clock_();
    if (config_.rate_limit_enabled) {
        const RateDecision d = rate_limiter_.check_at(record.src, now);
        if (!d.accepted) {
            bump(rate_limited);
            return LoggerError{LoggerError::RateLimited{std::move(record.src), d.retry_after_secs}};
        }
    }
    auto path = compose_path_text(config_.root, record.src, now);
    if (!path) {
        bump(other);
        return path.error();
    }
    WriterMsg msg{
        WriterMsg::Write{std::move(*path), compose_line(record, static_cast<std::uint32_t>(now))}};

    // The sender is copied under the shared lock and used after its release. A push waiting for
    // room therefore never holds up `shutdown_with`, which needs the same mutex exclusively.
    std::optional<LogQueue::Sender> sender;
    {
        std::shared_lock lock(sender_mutex_);
        sender = sender_;
    }
    if (!sender) {
        bump(other);
        return LoggerError{LoggerError::ChannelClosed{}};
    }
    const PushStatus pushed =
        policy_ == OverflowPolicy::Drop ? sender->try_push(msg) : sender->push_wait(msg);
    if (pushed == PushStatus::Ok) {
        // Counted only after the push, so the writer may already have flushed the record when the
        // count goes up.
        accepted_.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    if (pushed == PushStatus::Full) {
        // Level codes 0 and 10 are the busy ones; each gets its own count.
        bump(record.level == level_code_debug  ? full_low
             : record.level == level_code_info ? full_info
                                               : other);
    } else {
        bump(other);
    }
    return LoggerError{LoggerError::ChannelClosed{}};
}

// True means only that the request was queued. It never waits: a full queue, or a logger already
// shut down, gives false.
bool Logger::reopen_files() {
    std::optional<LogQueue::Sender> sender;
    {
        std::shared_lock lock(sender_mutex_);
        sender = sender_;
    }
    if (!sender) {
        return false;
    }
    WriterMsg msg{WriterMsg::Reopen{}};
    return sender->try_push(msg) == PushStatus::Ok;
}

void Logger::shutdown() {
    (void)shutdown_with(std::nullopt);
}

DrainReport Logger::shutdown_until(std::chrono::steady_clock::time_point deadline) {
    return shutdown_with(deadline);
}

DrainReport Logger::shutdown_with(std::optional<std::chrono::steady_clock::time_point> deadline) {
    bool expected = false;
    // One caller wins the exchange and does the work; later callers get a default report at once,
    // even while the first is still draining. The same flag makes `log` refuse new records.
    if (!shutdown_.compare_exchange_strong(expected, true, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
        return {};
    }
    std::optional<LogQueue::Sender> sender;
    {
        // Emptying `sender_` under the exclusive lock means that a `log` call past the flag check
        // either has its own copy already or finds none.
        std::lock_guard lock(sender_mutex_);
        sender.swap(sender_);
    }
    bool in_time = true;
    if (sender) {
        std::promise<void> ack;
        std::future<void> acked = ack.get_future();
        WriterMsg msg{WriterMsg::Shutdown{std::move(ack)}};
        const PushStatus pushed = sender->push_wait_until(msg, deadline);
        sender.reset();
        if (pushed == PushStatus::Ok) {
            // Returns on the acknowledgement, or when the writer dropped it.
            if (!deadline) {
                acked.wait();
            } else {
                in_time = acked.wait_until(*deadline) == std::future_status::ready;
            }
        } else if (pushed == PushStatus::Full) {
            in_time = false;  // not even room for the request: the writer is stuck
        }
    }
    std::optional<std::thread> writer;
    {
        std::lock_guard lock(writer_mutex_);
        writer.swap(writer_);
    }
    if (!in_time) {
        // The writer may never come back; it keeps its own share of the
        // queue and of the progress, so it can run on without this object.
        if (writer && writer->joinable()) {
            // Destroying a thread that is still joinable would call `std::terminate`.
            writer->detach();
        }
        const std::uint64_t accepted = accepted_.load(std::memory_order_relaxed);
        const std::uint64_t flushed = progress_->flushed_writes.load(std::memory_order_acquire);
        // With 120 accepted and 100 flushed, 20 are reported. Flushed can briefly lead, say 101
        // against 100, because `log` counts after its push; the test then gives 0 where the
        // unsigned subtraction would wrap.
        return DrainReport{false, accepted > flushed ? accepted - flushed : 0};
    }
    if (writer && writer->joinable()) {
        try {
            writer->join();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "vesk-logger: cannot join the writer thread: %s\n", e.what());
            // After a failed join the thread may still be joinable, and its destructor would end
            // the process without this message.
            std::abort();
        }
    }
    return {};
}

// Each counter is loaded on its own, so while other threads log, the values need not belong to one
// moment.
LoggerCounters Logger::counters() const {
    const auto get = [this](Counter c) { return counters_[c].load(std::memory_order_relaxed); };
    return LoggerCounters{get(full_low), get(full_info), get(other), get(rate_limited),
                          get(oversize)};
}

}  // namespace vesk::core
