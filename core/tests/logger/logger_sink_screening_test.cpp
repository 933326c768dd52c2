// Logger: what each record goes through before it is queued, in order:
// shutdown flag, size, rate limit, source; and where it lands.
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

// The file is read only after shutdown, because the writer thread buffers lines and flushes them
// before it acknowledges. Each dot in the source starts a new directory level, so "a.b" lands in
// a/b.
TEST(Logger, WritesTheRecordToItsSourceAndDay) {
    TempDir dir;
    ManualClock clock;
    auto logger = make(config_in(dir), clock);
    ASSERT_TRUE(logger->log(rec("a.b", "hello\tworld", level_code_warn)));
    // The record's own timestamp, 12345, is a second of 1 January 1970 and is kept in the line,
    // yet the line lands in 03-07.log: the day comes from the logger's clock. Inside a tag the
    // space and the comma are removed, so the comma in "t1,t2" can only be the separator.
    ASSERT_TRUE(logger->log(LogRecord{"a.b", {"t 1", "t,2"}, "given ts", 9, 12345, 254}));
    // A double colon doesn't split the source; it stays in the name of a single directory.
    ASSERT_TRUE(logger->log(rec("vesk_embedder_proxy::rewrite", "module path")));
    logger->shutdown();
    EXPECT_EQ(read_file(dir.path() / "a" / "b" / "03-07.log"),
              "1741338902\t0\t30\t-\thello world\n12345\t9\t254\tt1,t2\tgiven ts\n");
    EXPECT_EQ(read_file(dir.path() / "vesk_embedder_proxy::rewrite" / "03-07.log"),
              "1741338902\t0\t10\t-\tmodule path\n");
    EXPECT_EQ(logger->counters(), LoggerCounters{});
}

// With a rate of 0 and a clock that stands still, no token ever comes back, so the seventh record
// of each source must meet the limiter before its source is looked at.
TEST(Logger, RefusesInvalidSourcesAfterTheRateLimiter) {
    TempDir dir;
    ManualClock clock;
    LoggerConfig c = config_in(dir);
    c.burst = 6;
    c.rate_per_sec = 0;
    auto logger = make(c, clock);
    const std::vector<std::pair<std::string, LoggerError>> cases = {
        {"a..b", E{E::InvalidSrc{"a..b"}}},
        {".a", E{E::InvalidSrc{".a"}}},
        {"a/b", E{E::InvalidSrc{"a/b"}}},
        {"a\\b", E{E::InvalidSrc{"a\\b"}}},
        {"a.b.c.d", E{E::SrcTooDeep{"a.b.c.d", 4}}},
        {"a/b.c.d.e", E{E::InvalidSrc{"a/b.c.d.e"}}},
    };
    // The last case is both four levels deep and holds a slash; InvalidSrc wins over SrcTooDeep.
    for (const auto& [src, error] : cases) {
        for (int i = 0; i < 6; ++i) {
            auto r = logger->log(rec(src, "m"));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), error) << src;
        }
        // Each refused record took one of the source's six tokens.
        auto r = logger->log(rec(src, "m"));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<E::RateLimited>()) << src;
    }
    const LoggerCounters n = logger->counters();
    // Six sources with six tokens each give 36 source refusals, and the seventh record of each
    // gives the 6 rate-limited ones.
    EXPECT_EQ(n.dropped_other, 36u);
    EXPECT_EQ(n.dropped_rate_limited, 6u);
    logger->shutdown();
    // A refused source must not leave even an empty directory behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Logger, MessageLimitIs2048BytesBeforeReplacementAndBeforeTheRateLimit) {
    TempDir dir;
    ManualClock clock;
    LoggerConfig c = config_in(dir);
    // Exactly two tokens and no refill: had the oversized record taken one, the second of the two
    // accepted records below would be refused.
    c.burst = 2;
    c.rate_per_sec = 0;
    auto logger = make(c, clock);
    auto too_long = logger->log(rec("s", std::string(2049, 'x')));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), (E{E::MessageTooLarge{2049, 2048}}));
    EXPECT_EQ(logger->counters().dropped_oversize, 1u);
    // Neither of the two tokens went to the refused record.
    EXPECT_TRUE(logger->log(rec("s", std::string(2048, 'y'))));
    EXPECT_TRUE(logger->log(rec("s", std::string(2048, '\n'))));  // grows to 8192 bytes
    logger->shutdown();
    const auto lines = read_lines(day_file(dir, "s"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), std::string("1741338902\t0\t10\t-\t").size() + 2048);
    // Each newline is written as four bytes, so the record stays on one line and may exceed the
    // limit, which applies to the message as given.
    EXPECT_EQ(lines[1].size(), std::string("1741338902\t0\t10\t-\t").size() + 4 * 2048);
    EXPECT_EQ(logger->counters(), (LoggerCounters{0, 0, 0, 0, 1}));
}

TEST(Logger, TwoHundredOf250RecordsInOneSecond) {
    TempDir dir;
    ManualClock clock;
    auto logger = make(config_in(dir), clock);
    int ok = 0;
    for (int i = 0; i < 250; ++i) {
        auto r = logger->log(rec("s", std::to_string(i)));
        if (r) {
            ++ok;
        } else {
            EXPECT_TRUE(r.error().is<E::RateLimited>());
            EXPECT_EQ(r.error().get_if<E::RateLimited>()->src, "s");
        }
    }
    EXPECT_EQ(ok, 200);
    EXPECT_EQ(logger->counters().dropped_rate_limited, 50u);
    logger->shutdown();
    const auto lines = read_lines(day_file(dir, "s"));
    ASSERT_EQ(lines.size(), 200u);
    // Messages are numbered from 0, so 199 as the last line shows that the first 200 were kept and
    // the later 50 refused.
    EXPECT_EQ(lines.back(), "1741338902\t0\t10\t-\t199");
}

TEST(Logger, HundredFiftyPerSecondKeepsGettingAHundredThrough) {
    TempDir dir;
    ManualClock clock;
    auto logger = make(config_in(dir), clock);
    // The bucket starts at 200: second 0 leaves 50, second 1 adds 100 and uses all 150, and from
    // then on only the refill of 100 is there to spend.
    const std::vector<int> accepted = {150, 150, 100, 100, 100, 100};
    std::uint64_t refused = 0;
    for (std::size_t s = 0; s < accepted.size(); ++s) {
        clock.set(march_7_2025 + s);
        int ok = 0;
        for (int i = 0; i < 150; ++i) {
            ok += logger->log(rec("s", "m")) ? 1 : 0;
        }
        EXPECT_EQ(ok, accepted[s]) << s;
        refused += 150 - static_cast<std::uint64_t>(ok);
        EXPECT_EQ(logger->counters().dropped_rate_limited, refused);
    }
    EXPECT_EQ(refused, 4u * 50u);
}

TEST(Logger, RateZeroSilencesASourceForThirtySeconds) {
    TempDir dir;
    ManualClock clock;
    LoggerConfig c = config_in(dir);
    c.rate_per_sec = 0;
    auto logger = make(c, clock);
    const std::uint64_t t = march_7_2025;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(logger->log(rec("s", "m")));
    }
    // One refusal in each of three consecutive seconds, with nothing accepted between them, starts
    // the block: the third, at t + 2, silences the source until t + 32.
    for (std::uint64_t s = 0; s < 3; ++s) {
        clock.set(t + s);
        EXPECT_FALSE(logger->log(rec("s", "m")));
    }
    // The last blocked second, so the error reports 1 second left to wait.
    clock.set(t + 31);
    auto r = logger->log(rec("s", "m"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (E{E::RateLimited{"s", 1}}));
    // The block's end fills the bucket again even though the rate is 0, so a whole burst of 200
    // passes.
    clock.set(t + 32);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(logger->log(rec("s", "m"))) << i;
    }
    EXPECT_FALSE(logger->log(rec("s", "m")));
    // Three refusals before the block, one during it and one after the second burst.
    EXPECT_EQ(logger->counters().dropped_rate_limited, 5u);
}

}  // namespace
}  // namespace vesk::core
