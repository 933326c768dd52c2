// Logger: overflow under both policies, shutdown and its drain, threads.
#include "vesk/core/logger/sink.hpp"

#include "logger_sink_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using testing::config_in;
using testing::day_file;
using testing::eventually;
using testing::LockGate;
using testing::make;
using testing::ManualClock;
using testing::march_7_2025;
using testing::read_file;
using testing::read_lines;
using testing::rec;
using testing::TempDir;
using E = LoggerError;

TEST(Logger, FullQueueCountsByLevelCodeUnderDrop) {
    TempDir dir;
    ManualClock clock;
    LockGate gate(day_file(dir, "gate"));
    LoggerConfig c = config_in(dir);
    c.buffer_capacity = 1;  // lines go out at once: the gate holds the writer at once
    c.queue_capacity = 1;
    c.rate_limit_enabled = false;
    auto logger = make(c, clock);
    ASSERT_TRUE(logger->log(rec("gate", "opens the gate")));
    // Once a second record is taken, the writer has picked up the first and
    // hangs on the gate: the one slot stays full.
    ASSERT_TRUE(eventually([&] { return logger->log(rec("fill", "kept")).has_value(); }));
    const LoggerCounters before = logger->counters();
    const std::vector<std::uint8_t> levels = {level_code_trace, level_code_debug, level_code_info,
                                              level_code_warn,  level_code_error, 7};
    for (std::uint8_t level : levels) {
        auto r = logger->log(rec("fill", "lost", level));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), E{E::ChannelClosed{}});
    }
    const LoggerCounters after = logger->counters();
    EXPECT_EQ(after.dropped_full_low - before.dropped_full_low, 2u);
    EXPECT_EQ(after.dropped_full_info - before.dropped_full_info, 1u);
    EXPECT_EQ(after.dropped_other - before.dropped_other, 3u);
    EXPECT_EQ(after.dropped_rate_limited, 0u);
    EXPECT_EQ(after.dropped_oversize, 0u);
    gate.open();
    logger->shutdown();
    // The newest records were lost, never the queued one.
    EXPECT_EQ(read_file(day_file(dir, "fill")), "1741338902\t0\t10\t-\tkept\n");
    EXPECT_EQ(gate.read_available(), "1741338902\t0\t10\t-\topens the gate\n");
}

TEST(Logger, BlockWaitsForRoom) {
    TempDir dir;
    ManualClock clock;
    LockGate gate(day_file(dir, "gate"));
    LoggerConfig c = config_in(dir);
    c.buffer_capacity = 1;  // lines go out at once: the gate holds the writer at once
    c.queue_capacity = 1;
    c.rate_limit_enabled = false;
    auto logger = make(c, clock, OverflowPolicy::Block);
    ASSERT_TRUE(logger->log(rec("gate", "g")));
    ASSERT_TRUE(logger->log(rec("fill", "one")));  // returns once the gate record was taken
    auto blocked = std::async(std::launch::async, [&] { return logger->log(rec("fill", "two")); });
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    gate.open();
    EXPECT_TRUE(blocked.get().has_value());
    logger->shutdown();
    EXPECT_EQ(read_file(day_file(dir, "fill")),
              "1741338902\t0\t10\t-\tone\n1741338902\t0\t10\t-\ttwo\n");
    EXPECT_EQ(logger->counters(), LoggerCounters{});
}

TEST(Logger, ShutdownWaitsForTheDrainOfEverythingQueued) {
    TempDir dir;
    ManualClock clock;
    LockGate gate(day_file(dir, "gate"));
    LoggerConfig c = config_in(dir);
    c.buffer_capacity = 1;  // lines go out at once: the gate holds the writer at once
    c.rate_limit_enabled = false;
    c.flush_interval_ms = 60000;
    auto logger = make(c, clock);
    ASSERT_TRUE(logger->log(rec("gate", "g")));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(logger->log(rec("s", std::to_string(i))));
    }
    // All 1000 sit behind the gate when the Shutdown is queued.
    auto done = std::async(std::launch::async, [&] { logger->shutdown(); });
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    gate.open();
    done.get();
    const auto lines = read_lines(day_file(dir, "s"));
    ASSERT_EQ(lines.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(lines[i], "1741338902\t0\t10\t-\t" + std::to_string(i));
    }
}

// A writer stuck on a file that takes no data is given up on at the
// deadline: nothing was flushed, so every accepted record may be lost. Once
// the file takes data, the writer left on its own still writes them all.
TEST(Logger, ShutdownUntilADeadlineGivesUpOnAStuckWriter) {
    TempDir dir;
    ManualClock clock;
    LockGate gate(day_file(dir, "gate"));
    LoggerConfig c = config_in(dir);
    c.buffer_capacity = 1;  // lines go out at once: the gate holds the writer at once
    c.rate_limit_enabled = false;
    auto logger = make(c, clock);
    ASSERT_TRUE(logger->log(rec("gate", "g")));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(logger->log(rec("s", std::to_string(i))));
    }
    const DrainReport report = logger->shutdown_until(std::chrono::steady_clock::now() + 100ms);
    EXPECT_FALSE(report.finished);
    EXPECT_EQ(report.maybe_lost, 5u);
    EXPECT_FALSE(logger->log(rec("s", "late")).has_value());  // shut down all the same
    const DrainReport again = logger->shutdown_until(std::chrono::steady_clock::now() + 100ms);
    EXPECT_TRUE(again.finished);  // the second call has nothing left to do

    gate.open();
    ASSERT_TRUE(eventually([&] { return read_lines(day_file(dir, "s")).size() == 4; }));
    EXPECT_EQ(read_lines(day_file(dir, "s")).back(), "1741338902\t0\t10\t-\t3");
}

TEST(Logger, ShutdownUntilADeadlineThatIsMetDrainsEverything) {
    TempDir dir;
    ManualClock clock;
    LoggerConfig c = config_in(dir);
    c.rate_limit_enabled = false;
    c.flush_interval_ms = 60000;  // no idle flush: only the drain writes the files out
    auto logger = make(c, clock);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(logger->log(rec("s", std::to_string(i))));
    }
    // The 20 seconds are an upper bound for the drain. Meeting it means finished is true and
    // maybe_lost is 0, and the file can be read straight away.
    const DrainReport report = logger->shutdown_until(std::chrono::steady_clock::now() + 20s);
    EXPECT_TRUE(report.finished);
    EXPECT_EQ(report.maybe_lost, 0u);
    EXPECT_EQ(read_lines(day_file(dir, "s")).size(), 100u);
}

TEST(Logger, AfterShutdownEveryRecordIsRefusedAndCounted) {
    TempDir dir;
    ManualClock clock;
    auto logger = make(config_in(dir), clock);
    logger->shutdown();
    logger->shutdown();  // returns at once
    auto r = logger->log(rec("s", "late"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), E{E::AlreadyShutdown{}});
    // Refused before the size check.
    EXPECT_FALSE(logger->log(rec("s", std::string(5000, 'x'))));
    // The third counter is dropped_other. Both late records land there, and the 5000-byte one
    // leaves the oversize counter, the fifth, at 0 because the shutdown flag is looked at first.
    EXPECT_EQ(logger->counters(), (LoggerCounters{0, 0, 2, 0, 0}));
    // The source's directory appears only when a record is written for it, so refused records
    // leave no trace.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "s"));
}

// Names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Linux lists each thread of the process as a directory here, with its name in the file comm,
    // followed by a newline. That newline must go before names can be compared.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        auto name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        names.push_back(name);
    }
    return names;
}

TEST(Logger, RunsOneWriterThreadUntilShutdown) {
    TempDir dir;
    ManualClock clock;
    const auto count = [] {
        const auto names = thread_names();
        // Linux keeps at most 15 characters of a thread name. "vesk-logger" has 11, so it is
        // stored whole and can be matched exactly.
        return std::count(names.begin(), names.end(), "vesk-logger");
    };
    // Counted relative to what is already running, since another test in the same process can
    // leave a writer behind, as the one with the stuck writer does.
    const auto before = count();
    auto logger = make(config_in(dir), clock);
    // Polled, because the new thread may need a moment before it shows up under its name.
    EXPECT_TRUE(eventually([&] { return count() == before + 1; }));
    logger->shutdown();
    // Checked once, without polling: the writer thread must be gone by the time shutdown()
    // returns.
    EXPECT_EQ(count(), before);
}

TEST(Logger, IdleFlushWithoutShutdown) {
    TempDir dir;
    ManualClock clock;
    LoggerConfig c = config_in(dir);
    c.flush_interval_ms = 20;
    auto logger = make(c, clock);
    ASSERT_TRUE(logger->log(rec("s", "soon")));
    // The logger is still running, so only the idle flush after 20 ms can bring the line to the
    // file.
    EXPECT_TRUE(eventually(
        [&] { return read_file(day_file(dir, "s")) == "1741338902\t0\t10\t-\tsoon\n"; }));
}

TEST(Logger, QueueStorageThatCannotBeHadIsAnIoError) {
    TempDir dir;
    LoggerConfig c = config_in(dir);
    // 2^60 slots are more than can be allocated. The failure has to come back as an Io error in
    // the result of with_overflow, not as an exception to its caller.
    c.queue_capacity = std::uint64_t{1} << 60;
    auto made = Logger::with_overflow(c, OverflowPolicy::Drop);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), (E{E::Io{std::make_error_code(std::errc::not_enough_memory)}}));
}

TEST(Logger, EveryRecordAcceptedBeforeShutdownIsInItsFile) {
    TempDir dir;
    LoggerConfig c = config_in(dir);
    c.rate_limit_enabled = false;
    c.queue_capacity = 256;  // small enough to overflow now and then
    // No clock is passed, so the real date names the files. That is why the check below lists each
    // directory instead of using day_file.
    auto logger = Logger::with_overflow(c, OverflowPolicy::Drop).value();
    constexpr int threads = 8;
    constexpr int per_thread = 20000;
    // Each thread appends only to its own inner vector, and the main thread reads them after the
    // joins, so no lock is needed.
    std::vector<std::vector<int>> accepted(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                if (logger->log(rec("t" + std::to_string(t), std::to_string(i)))) {
                    accepted[t].push_back(i);
                }
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    logger->shutdown();
    std::uint64_t total_ok = 0;
    for (int t = 0; t < threads; ++t) {
        std::vector<int> written;
        const auto dir_t = dir.path() / ("t" + std::to_string(t));
        // A thread that never got a record through has no directory.
        if (std::filesystem::exists(dir_t)) {
            for (const auto& dated : std::filesystem::directory_iterator(dir_t)) {
                for (const auto& line : read_lines(dated.path())) {
                    // The message is the last column and holds just the number, so it starts after
                    // the last tab.
                    written.push_back(std::stoi(line.substr(line.rfind('\t') + 1)));
                }
            }
        }
        EXPECT_EQ(written, accepted[t]) << t;  // all of them, in order
        total_ok += accepted[t].size();
    }
    const LoggerCounters n = logger->counters();
    // Every record is at info level, so each of the 160000 attempts was either accepted or counted
    // in dropped_full_info. A sum that falls short means a record vanished without being counted.
    EXPECT_EQ(total_ok + n.dropped_full_info, std::uint64_t{threads} * per_thread);
    EXPECT_EQ(n.dropped_other + n.dropped_full_low + n.dropped_rate_limited + n.dropped_oversize,
              0u);
}

TEST(Logger, ShutdownRacingWithLoggersLosesNoAcceptedRecord) {
    TempDir dir;
    LoggerConfig c = config_in(dir);
    c.rate_limit_enabled = false;
    // Under Block a full queue makes callers wait, so with the limiter off a refusal here means
    // that shutdown has begun.
    auto logger = Logger::with_overflow(c, OverflowPolicy::Block).value();
    constexpr int threads = 6;
    std::atomic<bool> started{false};
    std::vector<std::uint64_t> ok(threads, 0), tried(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0;; ++i) {
                ++tried[t];
                if (logger->log(rec("r" + std::to_string(t), std::to_string(i)))) {
                    ++ok[t];
                    started = true;
                } else if (i > 1000) {
                    return;
                }
            }
        });
    }
    // At least one record must have been accepted before the shutdown, or the race would have
    // nothing to lose.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::this_thread::sleep_for(20ms);
    // This has to come before the joins: the threads stop only when they are refused, which needs
    // the shutdown.
    logger->shutdown();
    for (auto& th : pool) {
        th.join();
    }
    std::uint64_t all_tried = 0, all_ok = 0;
    for (int t = 0; t < threads; ++t) {
        const auto dir_t = dir.path() / ("r" + std::to_string(t));
        std::uint64_t lines = 0;
        if (std::filesystem::exists(dir_t)) {
            for (const auto& dated : std::filesystem::directory_iterator(dir_t)) {
                lines += read_lines(dated.path()).size();
            }
        }
        // Each accepted record has exactly one line, including those accepted while shutdown() was
        // already under way.
        EXPECT_EQ(lines, ok[t]) << t;
        all_tried += tried[t];
        all_ok += ok[t];
    }
    // Every attempt is accounted for: those not accepted were refused because of the shutdown and
    // sit in dropped_other.
    EXPECT_EQ(all_ok + logger->counters().dropped_other, all_tried);
}

}  // namespace
}  // namespace vesk::core
