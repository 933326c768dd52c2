#pragma once
// The loop of the writer thread "vesk-logger": appends the lines it receives,
// flushes after a full flush interval without messages, and on Shutdown
// drains the queue, flushes and acknowledges.
#include "vesk/core/logger/queue.hpp"
#include "vesk/core/logger/writer.hpp"
#include "vesk/core/logger/writer_state.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace vesk::core {

inline constexpr const char* writer_thread_name = "vesk-logger";
// A failure is printed as the prefix, the file's path, ": " and the error's
// text, once per cause (see run_writer).
inline constexpr std::string_view write_failed_prefix = "vesk-logger: write failed: ";
inline constexpr std::string_view drain_failed_prefix = "vesk-logger: write failed during drain: ";

// now + interval, or no deadline when that instant cannot be represented.
std::optional<std::chrono::steady_clock::time_point> flush_deadline(
    std::chrono::steady_clock::time_point now, std::uint64_t interval_ms);

// What the writer has got done, for a sink that stops waiting for it: the
// number of Write messages handled up to its last complete flush of every
// file. Lines handled after that may still sit in a buffer.
struct WriterProgress {
    std::atomic<std::uint64_t> flushed_writes{0};
};

// Runs until the queue is disconnected or a Shutdown has been handled;
// reports to `progress` when one is given.
void run_writer(LogQueue::Receiver rx, WriterSettings settings,
                std::shared_ptr<WriterProgress> progress = nullptr);

// Starts run_writer on a new thread named "vesk-logger"; throws
// std::system_error when the thread cannot be created.
std::thread start_writer(LogQueue::Receiver rx, WriterSettings settings,
                         std::shared_ptr<WriterProgress> progress = nullptr);

}  // namespace vesk::core
