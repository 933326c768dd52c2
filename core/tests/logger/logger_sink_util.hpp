#pragma once
// Helpers of the sink tests: a clock moved by hand, a logger in a temporary
// root, and records.
#include "vesk/core/logger/sink.hpp"

#include "logger_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace vesk::core::testing {

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::uint64_t>> now =
        std::make_shared<std::atomic<std::uint64_t>>(march_7_2025);
    WallClock fn() const {
        return [n = now] { return n->load(); };
    }
    void set(std::uint64_t s) const { now->store(s); }
};

inline LoggerConfig config_in(const TempDir& dir) {
    LoggerConfig c;
    c.root = dir.path();
    return c;
}

inline std::shared_ptr<Logger> make(LoggerConfig c, const ManualClock& clock,
                                    OverflowPolicy policy = OverflowPolicy::Drop) {
    auto made = Logger::with_overflow(std::move(c), policy, clock.fn());
    EXPECT_TRUE(made.has_value());
    return made.value();
}

inline LogRecord rec(std::string src, std::string message, std::uint8_t level = level_code_info) {
    return LogRecord{std::move(src), {}, std::move(message), 0, 0, level};
}

inline std::filesystem::path day_file(const TempDir& dir, const std::string& sub) {
    return dir.path() / sub / "03-07.log";
}

}  // namespace vesk::core::testing
