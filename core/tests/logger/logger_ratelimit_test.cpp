// The per-source rate limiter under an injected clock.
#include "vesk/core/logger/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace vesk::core {
namespace {

constexpr std::uint64_t t0 = 1741338902;

LoggerConfig config_with(std::uint32_t rate, std::uint64_t max_sources = 4096) {
    LoggerConfig c;
    c.rate_per_sec = rate;
    c.rate_max_sources = max_sources;
    return c;
}

// Accepted records out of `n` from `src` at second `now`.
int accepted(RateLimiter& rl, const std::string& src, std::uint64_t now, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
        ok += rl.check_at(src, now).accepted ? 1 : 0;
    }
    return ok;
}

TEST(RateLimiter, BurstOf200WithinOneSecond) {
    RateLimiter rl(LoggerConfig{});
    EXPECT_EQ(accepted(rl, "s", t0, 250), 200);
    const auto b = rl.bucket("s").value();
    EXPECT_EQ(b.tokens, 0);
    EXPECT_EQ(b.blocked_until, 0u);
    ASSERT_TRUE(b.denied_since.has_value());
    EXPECT_EQ(*b.denied_since, t0);
    // Another source has its own bucket.
    EXPECT_EQ(accepted(rl, "other", t0, 1), 1);
}

TEST(RateLimiter, HundredFiftyPerSecondIsNeverBlocked) {
    RateLimiter rl(LoggerConfig{});
    // Second 1 uses 150 of the burst, second 2 gets 100 more (150 in all),
    // every later second exactly the 100 the refill brings.
    const std::vector<int> expected = {150, 150, 100, 100, 100, 100, 100, 100};
    for (std::size_t s = 0; s < expected.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(accepted(rl, "s", t0 + s, 150), expected[s]);
        EXPECT_EQ(rl.bucket("s")->blocked_until, 0u);
    }
}

TEST(RateLimiter, RateZeroBlocksAfterThreeSecondsOfRefusals) {
    RateLimiter rl(config_with(0));
    const std::uint64_t t = t0;
    EXPECT_EQ(accepted(rl, "s", t, 200), 200);
    const auto refused_at = [&](std::uint64_t now) {
        const RateDecision d = rl.check_at("s", now);
        EXPECT_FALSE(d.accepted) << now - t;
        return d;
    };
    refused_at(t);
    EXPECT_EQ(rl.bucket("s")->blocked_until, 0u);
    refused_at(t + 1);
    EXPECT_EQ(rl.bucket("s")->blocked_until, 0u);
    EXPECT_EQ(refused_at(t + 2).retry_after_secs, 30u);
    EXPECT_EQ(rl.bucket("s")->blocked_until, t + 32);
    EXPECT_EQ(rl.bucket("s")->tokens, 0);
    for (std::uint64_t now = t + 3; now < t + 32; ++now) {
        EXPECT_EQ(refused_at(now).retry_after_secs, t + 32 - now);
    }
    // The block's end brings a full bucket: the first record leaves 199.
    EXPECT_TRUE(rl.check_at("s", t + 32).accepted);
    const auto b = rl.bucket("s").value();
    EXPECT_EQ(b.tokens, 199);
    EXPECT_EQ(b.blocked_until, 0u);
    EXPECT_FALSE(b.denied_since.has_value());
}

TEST(RateLimiter, BlockEndingLaterStillResets) {
    RateLimiter rl(config_with(0));
    accepted(rl, "s", t0, 201);
    accepted(rl, "s", t0 + 1, 1);
    accepted(rl, "s", t0 + 2, 1);  // blocked until t0 + 32
    EXPECT_EQ(accepted(rl, "s", t0 + 500, 250), 200);
}

TEST(RateLimiter, EvictsTheLeastRecentlySeenAt4096Sources) {
    RateLimiter rl(LoggerConfig{});
    for (std::uint64_t i = 0; i < 4096; ++i) {
        // Source 17 is seen first of all, every other one later.
        const std::uint64_t now = i == 17 ? t0 : t0 + 1 + i;
        ASSERT_TRUE(rl.check_at("src" + std::to_string(i), now).accepted);
    }
    EXPECT_EQ(rl.tracked_sources(), 4096u);
    ASSERT_TRUE(rl.check_at("new", t0 + 10000).accepted);
    EXPECT_EQ(rl.tracked_sources(), 4096u);
    EXPECT_FALSE(rl.bucket("src17").has_value());
    EXPECT_TRUE(rl.bucket("src0").has_value());
    EXPECT_TRUE(rl.bucket("new").has_value());
    // A known source is not a new entry: nothing more is evicted.
    ASSERT_TRUE(rl.check_at("src0", t0 + 10001).accepted);
    EXPECT_EQ(rl.tracked_sources(), 4096u);
    EXPECT_TRUE(rl.bucket("src1").has_value());
}

TEST(RateLimiter, EvictedSourceComesBackWithAFullBucket) {
    RateLimiter rl(config_with(100, 2));
    EXPECT_EQ(accepted(rl, "a", t0, 250), 200);
    accepted(rl, "b", t0 + 1, 1);
    accepted(rl, "c", t0 + 2, 1);  // evicts "a", the least recently seen
    EXPECT_FALSE(rl.bucket("a").has_value());
    EXPECT_EQ(accepted(rl, "a", t0 + 2, 250), 200);
}

TEST(RateLimiter, ClockSteppingBackAddsNothing) {
    RateLimiter rl(LoggerConfig{});
    EXPECT_EQ(accepted(rl, "s", 1000, 150), 150);  // 50 left
    EXPECT_EQ(accepted(rl, "s", 900, 30), 30);     // earlier second: no refill
    EXPECT_EQ(rl.bucket("s")->last_refill, 1000u);
    EXPECT_EQ(rl.bucket("s")->last_seen, 900u);
    EXPECT_EQ(accepted(rl, "s", 1000, 30), 20);    // still no refill
    EXPECT_EQ(accepted(rl, "s", 1001, 150), 100);  // one second past last_refill
}

TEST(RateLimiter, RunStartingInTheFutureCountsAsOne) {
    RateLimiter rl(config_with(0));
    accepted(rl, "s", 1000, 201);  // run starts at 1000
    // Refusals at earlier seconds keep the run at length 1: no block.
    for (std::uint64_t now : {998u, 999u, 998u, 999u}) {
        EXPECT_FALSE(rl.check_at("s", now).accepted);
        EXPECT_EQ(rl.bucket("s")->blocked_until, 0u);
        EXPECT_EQ(*rl.bucket("s")->denied_since, 1000u);
    }
    EXPECT_FALSE(rl.check_at("s", 1001).accepted);
    EXPECT_EQ(rl.bucket("s")->blocked_until, 0u);
    EXPECT_FALSE(rl.check_at("s", 1002).accepted);  // 1000, 1001, 1002: blocked
    EXPECT_EQ(rl.bucket("s")->blocked_until, 1032u);
}

TEST(RateLimiter, BlockSaturatesAtTheLargestSecond) {
    RateLimiter rl(config_with(0));
    const std::uint64_t end = std::numeric_limits<std::uint64_t>::max() - 5;
    accepted(rl, "s", end, 201);
    accepted(rl, "s", end + 1, 1);
    accepted(rl, "s", end + 2, 1);
    EXPECT_EQ(rl.bucket("s")->blocked_until, std::numeric_limits<std::uint64_t>::max());
}

TEST(RateLimiter, DisabledAcceptsEverythingAndTracksNothing) {
    LoggerConfig c;
    c.rate_limit_enabled = false;
    RateLimiter rl(c);
    EXPECT_EQ(accepted(rl, "s", t0, 1000), 1000);
    EXPECT_EQ(rl.tracked_sources(), 0u);
}

TEST(RateLimiter, CheckReadsTheInjectedClock) {
    std::atomic<std::uint64_t> now{t0};
    RateLimiter rl(config_with(0), [&] { return now.load(); });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(rl.check("s").accepted);
    }
    for (std::uint64_t s = 0; s < 3; ++s) {
        now = t0 + s;
        EXPECT_FALSE(rl.check("s").accepted);
    }
    EXPECT_EQ(rl.bucket("s")->blocked_until, t0 + 32);
}

}  // namespace
}  // namespace vesk::core
