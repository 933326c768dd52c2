#pragma once
// Per-source token buckets. A source may log `burst` records at once and
// `rate_per_sec` per second after that; a source refused in `overflow_grace_secs`
// consecutive seconds (only possible when the refill adds less than one token a
// second) is silenced for `block_secs`. All times are whole wall-clock seconds.
#include "vesk/core/logger/config.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::core {

struct SourceBucket {
    double tokens = 0;
    std::uint64_t last_refill = 0;
    std::uint64_t last_seen = 0;
    std::uint64_t blocked_until = 0;            // 0 when not blocked
    std::optional<std::uint64_t> denied_since;  // first refusal of the current run

    bool operator==(const SourceBucket&) const = default;
};

struct RateLimitParams {
    double rate = 100;
    std::uint32_t burst = 200;
    std::uint32_t overflow_grace_secs = 3;
    std::uint32_t block_secs = 30;
};

struct RateDecision {
    bool accepted = false;
    std::uint64_t retry_after_secs = 0;  // 0 when accepted
};

RateLimitParams rate_limit_params(const LoggerConfig& config);
SourceBucket new_bucket(std::uint64_t now, std::uint32_t burst);
// One record of the bucket's source at second `now`: updates `last_seen`,
// refills or resets, then takes a token or counts the refusal.
RateDecision apply_rate_limit(SourceBucket& bucket, std::uint64_t now, const RateLimitParams& p);

// SipHash-1-3 under a key drawn at random per limiter, so that the bucket
// layout cannot be predicted from the source names.
struct SeededStringHash {
    using is_transparent = void;
    std::array<std::uint64_t, 2> key{};
    std::size_t operator()(std::string_view s) const;
    static SeededStringHash random();
};

// The table of buckets; thread-safe (one mutex held for the whole step).
class RateLimiter {
  public:
    explicit RateLimiter(const LoggerConfig& config, WallClock clock = system_wall_seconds);

    // Reads the clock and applies the limiter; always accepts when disabled.
    RateDecision check(std::string_view src);
    RateDecision check_at(std::string_view src, std::uint64_t now);

    bool enabled() const { return enabled_; }
    std::size_t tracked_sources() const;
    std::optional<SourceBucket> bucket(std::string_view src) const;

  private:
    using Table = std::unordered_map<std::string, SourceBucket, SeededStringHash, std::equal_to<>>;

    RateLimitParams params_;
    std::uint64_t max_sources_;
    bool enabled_;
    WallClock clock_;
    mutable std::mutex mutex_;
    Table table_;
};

}  // namespace vesk::core
