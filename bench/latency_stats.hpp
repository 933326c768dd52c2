#pragma once
// Latency summary of a load run: exact percentiles over every sample (a run of
// a few million requests keeps a few tens of megabytes of samples, which is
// cheaper and more honest than a bucketed histogram).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vesk::bench {

struct LatencySummary {
    std::uint64_t count = 0;
    double mean_us = 0;
    double p50_us = 0;
    double p90_us = 0;
    double p99_us = 0;
    double p999_us = 0;
    double max_us = 0;
};

// Nearest-rank percentile of sorted samples: the smallest sample with at least
// q of all samples at or below it. `q` in [0, 1]; empty input gives 0.
inline std::uint64_t percentile_ns(const std::vector<std::uint64_t>& sorted, double q) {
    if (sorted.empty()) {
        return 0;
    }
    const double rank = std::ceil(q * static_cast<double>(sorted.size()));
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

// Sorts `samples_ns` in place and summarises them in microseconds.
inline LatencySummary summarise(std::vector<std::uint64_t>& samples_ns) {
    LatencySummary s;
    s.count = samples_ns.size();
    if (samples_ns.empty()) {
        return s;
    }
    std::sort(samples_ns.begin(), samples_ns.end());
    long double total = 0;
    for (const auto v : samples_ns) {
        total += static_cast<long double>(v);
    }
    const auto us = [](std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
    s.mean_us = static_cast<double>(total / static_cast<long double>(samples_ns.size())) / 1000.0;
    s.p50_us = us(percentile_ns(samples_ns, 0.50));
    s.p90_us = us(percentile_ns(samples_ns, 0.90));
    s.p99_us = us(percentile_ns(samples_ns, 0.99));
    s.p999_us = us(percentile_ns(samples_ns, 0.999));
    s.max_us = us(samples_ns.back());
    return s;
}

}  // namespace vesk::bench
