// The loop of the writer thread "vesk-logger".
#include "vesk/core/logger/writer_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

namespace vesk::core {
namespace {

// Paths whose last failure is remembered, at most.
constexpr std::size_t max_noted_paths = 1024;

// One write(2) per line, so that lines of concurrent writers stay whole.
void print_line(std::string text) {
    text += '\n';
    const char* p = text.data();
    std::size_t n = text.size();
    while (n != 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Failures are printed once per cause: a path that keeps failing the same way
// (a root that is not writable, a FIFO where the day's file should be) gives
// one line, not one per record. A record that lands again forgets the cause,
// so the next failure of that path is printed again.
class FailureNotes {
  public:
    void failed(std::string_view prefix, std::string_view path, const std::error_code& ec) {
        auto it = last_.find(path);
        if (it != last_.end() && it->second == ec) {
            return;
        }
        if (it == last_.end()) {
            if (last_.size() >= max_noted_paths) {
                last_.clear();  // bounded; a forgotten cause is printed once more
            }
            it = last_.emplace(std::string(path), ec).first;
        }
        it->second = ec;
        std::string text(prefix);
        text.append(path).append(": ").append(ec.message());
        print_line(std::move(text));
    }
    void succeeded(std::string_view path) {
        if (!last_.empty()) {
            if (auto it = last_.find(path); it != last_.end()) {
                last_.erase(it);
            }
        }
    }

  private:
    std::unordered_map<std::string, std::error_code, PathTextHash, std::equal_to<>> last_;
};

void write_one(WriterState& state, FailureNotes& notes, std::string_view prefix,
               const WriterMsg::Write& w) {
    if (auto ec = state.write_record(w.path, w.line)) {
        notes.failed(prefix, w.path, ec);
    } else {
        notes.succeeded(w.path);
    }
}

void acknowledge(WriterMsg::Shutdown& s) {
    try {
        s.ack.set_value();
    } catch (const std::future_error&) {
        // Already satisfied or without a waiter: nothing to tell.
    }
}

// Counts the Write messages handled and publishes the count at each flush of
// every file.
class Progress {
  public:
    explicit Progress(std::shared_ptr<WriterProgress> shared) : shared_(std::move(shared)) {}
    void wrote() { ++handled_; }
    void flushed() {
        if (shared_) {
            shared_->flushed_writes.store(handled_, std::memory_order_release);
        }
    }

  private:
    std::shared_ptr<WriterProgress> shared_;
    std::uint64_t handled_ = 0;
};

void flush_all(WriterState& state, Progress& progress) {
    state.flush_all();
    progress.flushed();
}

void reopen_all(WriterState& state, Progress& progress) {
    state.reopen_all();
    progress.flushed();
}

void finish(WriterState& state, Progress& progress) {
    state.flush_all();
    if (state.settings().fsync_on_shutdown) {
        state.fsync_all();
    }
    progress.flushed();
}

// Handles what is left after a Shutdown without waiting. Closing first means
// every message whose position was claimed before is still written, and every
// later one is refused to its producer instead of being lost silently.
void drain(LogQueue::Receiver& rx, WriterState& state, Progress& progress, FailureNotes& notes) {
    rx.close();
    WriterMsg msg;
    while (rx.try_pop(msg) == PopStatus::Ok) {
        std::visit(
            [&](auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, WriterMsg::Write>) {
                    write_one(state, notes, drain_failed_prefix, m);
                    progress.wrote();
                } else if constexpr (std::is_same_v<M, WriterMsg::Flush>) {
                    flush_all(state, progress);
                } else if constexpr (std::is_same_v<M, WriterMsg::Reopen>) {
                    reopen_all(state, progress);
                } else {
                    acknowledge(m);
                }
            },
            msg.value);
    }
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> flush_deadline(
    std::chrono::steady_clock::time_point now, std::uint64_t interval_ms) {
    using std::chrono::steady_clock;
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - now)
            .count();
    if (room < 0 || interval_ms >= static_cast<std::uint64_t>(room)) {
        return std::nullopt;
    }
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(interval_ms));
}

void run_writer(LogQueue::Receiver rx, WriterSettings settings,
                std::shared_ptr<WriterProgress> shared_progress) {
    WriterState state(settings);
    Progress progress(std::move(shared_progress));
    FailureNotes notes;
    const std::uint64_t interval_ms = std::max<std::uint64_t>(settings.flush_interval_ms, 1);
    WriterMsg msg;
    for (;;) {
        // Set afresh before every wait: the idle flush needs a full interval
        // without any message.
        const auto deadline = flush_deadline(std::chrono::steady_clock::now(), interval_ms);
        const PopStatus got = rx.pop_wait_until(msg, deadline);
        if (got == PopStatus::Disconnected) {
            finish(state, progress);
            return;
        }
        if (got == PopStatus::Empty) {
            flush_all(state, progress);
            continue;
        }
        if (auto* w = std::get_if<WriterMsg::Write>(&msg.value)) {
            write_one(state, notes, write_failed_prefix, *w);
            progress.wrote();
        } else if (std::holds_alternative<WriterMsg::Flush>(msg.value)) {
            flush_all(state, progress);
        } else if (std::holds_alternative<WriterMsg::Reopen>(msg.value)) {
            reopen_all(state, progress);
        } else {
            auto& shutdown = std::get<WriterMsg::Shutdown>(msg.value);
            drain(rx, state, progress, notes);
            finish(state, progress);
            acknowledge(shutdown);
            return;
        }
    }
}

std::thread start_writer(LogQueue::Receiver rx, WriterSettings settings,
                         std::shared_ptr<WriterProgress> progress) {
    return std::thread([rx = std::move(rx), settings, progress = std::move(progress)]() mutable {
        pthread_setname_np(pthread_self(), writer_thread_name);
        run_writer(std::move(rx), settings, std::move(progress));
    });
}

}  // namespace vesk::core
