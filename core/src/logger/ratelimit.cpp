// Per-source token buckets under one mutex.
#include "vesk/core/logger/ratelimit.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>

namespace vesk::core {

// A clock set before the epoch yields 0, as the cast would otherwise turn a negative count into a
// huge time.
std::uint64_t system_wall_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

RateLimitParams rate_limit_params(const LoggerConfig& config) {
    return RateLimitParams{static_cast<double>(config.rate_per_sec), config.burst,
                           config.overflow_grace_secs, config.block_secs};
}

// Starts full, so a new source may send burst records at once.
SourceBucket new_bucket(std::uint64_t now, std::uint32_t burst) {
    return SourceBucket{static_cast<double>(burst), now, now, 0, std::nullopt};
}

// Moves one bucket through its states: accepting while tokens last, denying during a grace run,
// then blocked until a fixed time. The caller must hold whatever lock guards the bucket.
RateDecision apply_rate_limit(SourceBucket& b, std::uint64_t now, const RateLimitParams& p) {
    const auto burst = static_cast<double>(p.burst);
    b.last_seen = now;
    // Attempts during a block do not prolong it; they only refresh last_seen.
    if (now < b.blocked_until) {
        return {false, b.blocked_until - now};
    }
    if (b.blocked_until != 0) {
        // The block has ended: start again with a full bucket.
        b = SourceBucket{burst, now, now, 0, std::nullopt};
    } else if (now > b.last_refill) {
        // Whole-second steps; a clock that went back adds nothing.
        b.tokens = std::min(b.tokens + p.rate * static_cast<double>(now - b.last_refill), burst);
        // Moves forward only. With rate 2, burst 10 and 3 tokens left, three seconds give 9
        // tokens, and five seconds are capped at 10.
        b.last_refill = now;
    }
    if (b.tokens >= 1) {
        b.tokens -= 1;
        // One accepted record ends the denial run, so the grace period counts from the next denial
        // afresh.
        b.denied_since.reset();
        return {true, 0};
    }
    if (!b.denied_since) {
        b.denied_since = now;
    }
    // Both end seconds count: denied since 100 and now 102 gives 3. A clock that went back gives 1
    // instead of wrapping. A grace of 0 or 1 therefore blocks on the first denial.
    const std::uint64_t run = now < *b.denied_since ? 1 : now - *b.denied_since + 1;
    if (run < p.overflow_grace_secs) {
        return {false, 1};
    }
    constexpr std::uint64_t max_secs = std::numeric_limits<std::uint64_t>::max();
    // Saturates at the largest time; a wrapped sum would lie in the past and end the block at
    // once.
    b.blocked_until = now > max_secs - p.block_secs ? max_secs : now + p.block_secs;
    b.tokens = 0;
    b.denied_since.reset();
    return {false, b.blocked_until - now};
}

namespace {

// b must lie between 1 and 63, as a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13) ^ v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotl(v1, 17) ^ v2;
        v2 = rotl(v2, 32);
    }
    // The word enters v3 before the round and v0 after it; both steps are part of SipHash.
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// SipHash-1-3 (one compression round, three finalisation rounds).
std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, std::string_view s) {
    SipState st{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
                key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // Builds the word from the highest byte down, so it is little-endian whatever the host's
        // byte order.
        for (int k = 7; k >= 0; --k) {
            m = (m << 8) | static_cast<unsigned char>(s[i + k]);
        }
        st.absorb(m);
    }
    // The length's low byte fills the top byte and the tail of at most 7 bytes fills the rest, so
    // they never overlap. A 10-byte text leaves two tail bytes here and 10 on top. This word is
    // absorbed even when no tail remains.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t k = 0; i + k < n; ++k) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i + k])) << (8 * k);
    }
    st.absorb(last);
    st.v2 ^= 0xff;
    st.round();
    st.round();
    st.round();
    return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

}  // namespace

std::size_t SeededStringHash::operator()(std::string_view s) const {
    return static_cast<std::size_t>(siphash13(key, s));
}

// Each call draws a new key, so iteration order, and with it the choice among equally old sources,
// can differ between limiters.
SeededStringHash SeededStringHash::random() {
    std::random_device rd;
    SeededStringHash hash;
    for (auto& k : hash.key) {
        k = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    }
    return hash;
}

RateLimiter::RateLimiter(const LoggerConfig& config, WallClock clock)
    : params_(rate_limit_params(config)),
      max_sources_(config.rate_max_sources),
      enabled_(config.rate_limit_enabled),
      clock_(clock ? std::move(clock) : WallClock(system_wall_seconds)),
      table_(0, SeededStringHash::random()) {}

// The clock is read before the lock is taken, so concurrent calls can reach the bucket with times
// slightly out of order.
RateDecision RateLimiter::check(std::string_view src) {
    if (!enabled_) {
        return {true, 0};
    }
    return check_at(src, clock_());
}

RateDecision RateLimiter::check_at(std::string_view src, std::uint64_t now) {
    if (!enabled_) {
        return {true, 0};
    }
    // Held through the update as well, because the bucket is changed in place inside the table.
    std::lock_guard lock(mutex_);
    auto it = table_.find(src);
    if (it == table_.end()) {
        // The emptiness test keeps a limit of 0 from erasing in an empty table; such a limiter
        // still tracks one source. A forgotten source that returns gets a full bucket, even if it
        // was blocked.
        if (!table_.empty() && table_.size() >= max_sources_) {
            // Forget the least recently seen source (the first met on ties).
            auto oldest = table_.begin();
            for (auto j = table_.begin(); j != table_.end(); ++j) {
                if (j->second.last_seen < oldest->second.last_seen) {
                    oldest = j;
                }
            }
            table_.erase(oldest);
        }
        it = table_.emplace(std::string(src), new_bucket(now, params_.burst)).first;
    }
    return apply_rate_limit(it->second, now, params_);
}

std::size_t RateLimiter::tracked_sources() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

// Returns a copy of the state the last check left, without refilling it for the time since.
std::optional<SourceBucket> RateLimiter::bucket(std::string_view src) const {
    std::lock_guard lock(mutex_);
    auto it = table_.find(src);
    if (it == table_.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace vesk::core
