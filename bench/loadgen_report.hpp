#pragma once
// What a load run counts and how it is printed: one "LOADGEN key=value ..."
// line for scripts, then a table for people.
#include "latency_stats.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::bench {

struct Counters {
    std::uint64_t ok = 0;      // answered with a 2xx status
    std::uint64_t non2xx = 0;  // answered with another status
    std::uint64_t errors = 0;  // connect, write or read failed, or a broken answer
    std::uint64_t connects = 0;
    std::uint64_t body_bytes = 0;
    int last_status = 0;  // the last non-2xx status seen, 0 if none
    std::vector<std::uint64_t> latency_ns;
    std::chrono::steady_clock::time_point last_done{};
};

// The shape of a run, as echoed in the LOADGEN line.
struct RunShape {
    std::string label;
    unsigned connections = 0;
    unsigned threads = 0;
    double rate = 0;
    bool fresh = false;
    unsigned idle = 0;
    bool quiet = false;
};

inline void report(const RunShape& o, Counters& all, double elapsed_s) {
    const auto lat = summarise(all.latency_ns);
    const std::uint64_t answered = all.ok + all.non2xx;
    const double rps = elapsed_s > 0 ? static_cast<double>(answered) / elapsed_s : 0;
    const double body_mean =
        answered > 0 ? static_cast<double>(all.body_bytes) / static_cast<double>(answered) : 0;
    const char* mode = o.idle > 0 ? "idle" : (o.rate > 0 ? "open" : "closed");
    fmt::print(
        "LOADGEN label={} mode={} connections={} threads={} rate={:.0f} fresh={} requests={} "
        "ok={} non2xx={} errors={} connects={} last_status={} elapsed_s={:.3f} rps={:.1f} "
        "mean_us={:.1f} p50_us={:.1f} p90_us={:.1f} p99_us={:.1f} p999_us={:.1f} max_us={:.1f} "
        "body_bytes_mean={:.0f}\n",
        o.label.empty() ? "-" : o.label, mode, o.idle > 0 ? o.idle : o.connections, o.threads,
        o.rate, o.fresh ? 1 : 0, answered + all.errors, all.ok, all.non2xx, all.errors,
        all.connects, all.last_status, elapsed_s, rps, lat.mean_us, lat.p50_us, lat.p90_us,
        lat.p99_us, lat.p999_us, lat.max_us, body_mean);
    if (o.quiet) {
        return;
    }
    fmt::print("  {:<22} {:>12}\n", "mode", mode);
    fmt::print("  {:<22} {:>12}\n", "answered (2xx)", all.ok);
    fmt::print("  {:<22} {:>12}\n", "non-2xx", all.non2xx);
    fmt::print("  {:<22} {:>12}\n", "errors", all.errors);
    fmt::print("  {:<22} {:>12.3f}\n", "elapsed (s)", elapsed_s);
    fmt::print("  {:<22} {:>12.1f}\n", "requests/s", rps);
    fmt::print("  {:<22} {:>12.1f}\n", "latency mean (us)", lat.mean_us);
    fmt::print("  {:<22} {:>12.1f}\n", "latency p50 (us)", lat.p50_us);
    fmt::print("  {:<22} {:>12.1f}\n", "latency p90 (us)", lat.p90_us);
    fmt::print("  {:<22} {:>12.1f}\n", "latency p99 (us)", lat.p99_us);
    fmt::print("  {:<22} {:>12.1f}\n", "latency max (us)", lat.max_us);
    fmt::print("  {:<22} {:>12.0f}\n", "body bytes / answer", body_mean);
}

}  // namespace vesk::bench
