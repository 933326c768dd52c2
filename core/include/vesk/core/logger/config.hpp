#pragma once
// The plain values of the file logger: its settings, the overflow policy, one
// record as the caller hands it over, and the wall clock the sink reads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vesk::core {

// Settings of the sink and of its writer thread. The defaults are the ones the
// daemon runs with; tests shrink them to reach the limits quickly.
struct LoggerConfig {
    std::filesystem::path root;             // every log file lives below this directory
    std::uint64_t queue_capacity = 100000;  // messages the queue holds
    bool rate_limit_enabled = true;
    std::uint32_t rate_per_sec = 100;         // tokens added per elapsed second
    std::uint32_t burst = 200;                // tokens of a new or reset bucket
    std::uint32_t overflow_grace_secs = 3;    // seconds of refusals before a block
    std::uint32_t block_secs = 30;            // length of a block
    std::uint64_t rate_max_sources = 4096;    // sources tracked at once
    std::uint64_t flush_interval_ms = 100;    // writer: idle time before a flush
    std::uint64_t buffer_capacity = 262144;   // writer: buffer per open file, bytes
    std::uint64_t max_open_files = 128;       // writer: files kept open at once
    std::uint64_t max_file_size = 268435456;  // writer: rotation threshold, bytes
    std::uint64_t keep_rotated = 8;           // writer: rotated generations kept
    bool fsync_on_shutdown = false;           // writer: fsync when it stops
};

// What `Logger::log` does when the queue is full.
enum class OverflowPolicy {
    Drop,   // give up on the record at once and count it
    Block,  // wait until the queue has room
};

// One logging call's input.
struct LogRecord {
    std::string src;                // source name: file directory and rate-limit bucket
    std::vector<std::string> tags;  // written as one column
    std::string message;
    std::uint32_t aux = 0;   // caller-supplied number, its own column
    std::uint32_t ts = 0;    // seconds since the Unix epoch; 0 means "now"
    std::uint8_t level = 0;  // level code: 0, 10, 30 or 254
};

// Level codes of the five event levels (TRACE and DEBUG share one).
inline constexpr std::uint8_t level_code_trace = 0;
inline constexpr std::uint8_t level_code_debug = 0;
inline constexpr std::uint8_t level_code_info = 10;
inline constexpr std::uint8_t level_code_warn = 30;
inline constexpr std::uint8_t level_code_error = 254;

// Whole seconds of the wall clock since the Unix epoch (0 before the epoch).
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_wall_seconds();

}  // namespace vesk::core
