// Many threads log as fast as they can into one Logger under the drop
// policy. Reports records accepted per second, lines written per second
// (counted in the files afterwards) and the latency of one log() call.
//
//   logger_bench [--threads N] [--seconds S] [--rate-limit] [--one-source]
//                [--queue N] [--message-bytes N] [--keep]
//
// By default rate limiting is off and every thread logs under its own source
// (one file each); --rate-limit turns the default limiter on (most records are
// then refused by it, which measures the refusal path), --one-source has all
// threads share one source and file.
#include "vesk/core/logger/sink.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vesk::core::Logger;
using vesk::core::LoggerConfig;
using vesk::core::LogRecord;
using vesk::core::OverflowPolicy;

// Worker threads time each log() call into private histograms while they flood one shared Logger,
// and main() turns the merged figures into a report. Control runs in a strict order: parse the
// options, create an empty temporary directory, start the threads behind the go flag, sleep, raise
// stop, join, shut the logger down, then count newlines in the files. The threads share only the
// logger and the two flags; each fills its own ThreadResult, which is read after the join. The
// exit status is 0 only when the lines counted equal the records accepted.
struct Options {
    int threads = 8;
    double seconds = 3;
    bool rate_limit = false;
    bool one_source = false;
    // Taken from a default LoggerConfig, so a run without --queue measures the logger's own
    // default capacity.
    std::uint64_t queue = LoggerConfig{}.queue_capacity;
    std::size_t message_bytes = 120;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the value after the current option and moves i past it, so the loop doesn't read
        // the value as an option. With "--threads 4" at index 1, i becomes 2 here and the loop
        // goes on at 3.
        const auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--threads") {
            // atoi gives 0 for text that isn't a number, so such input, like zero or a negative
            // count, ends up as one thread.
            o.threads = std::max(1, std::atoi(next()));
        } else if (a == "--seconds") {
            o.seconds = std::max(0.1, std::atof(next()));
        } else if (a == "--rate-limit") {
            o.rate_limit = true;
        } else if (a == "--one-source") {
            o.one_source = true;
        } else if (a == "--queue") {
            o.queue = std::strtoull(next(), nullptr, 10);
        } else if (a == "--message-bytes") {
            o.message_bytes = std::strtoull(next(), nullptr, 10);
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            // Bad usage exits with 2, which scripts can tell from the 1 returned when the run
            // itself fails.
            std::exit(2);
        }
    }
    return o;
}

// Latency histogram: 10 ns buckets up to 100 us, exact values above.
class Histogram {
  public:
    static constexpr std::uint64_t step_ns = 10;
    static constexpr std::size_t buckets = 10000;
    // A sample of 57 ns lands in bucket 5, which covers 50 to 59 ns. From 100,000 ns on, the
    // bucket number would be 10,000 or more, so the value goes to slow_ instead. Fast samples cost
    // one increment and no allocation, which keeps the bookkeeping between timed calls small.
    void add(std::uint64_t ns) {
        const std::uint64_t b = ns / step_ns;
        if (b < buckets) {
            ++counts_[b];
        } else {
            slow_.push_back(ns);
        }
        ++n_;
    }
    // Adding bucket by bucket is exact because all histograms have the same step and size. The
    // slow values are appended unsorted; quantile() sorts them when it needs them.
    void merge(const Histogram& o) {
        for (std::size_t i = 0; i < buckets; ++i) {
            counts_[i] += o.counts_[i];
        }
        slow_.insert(slow_.end(), o.slow_.begin(), o.slow_.end());
        n_ += o.n_;
    }
    std::uint64_t count() const { return n_; }
    // Upper edge of the bucket holding quantile q.
    std::uint64_t quantile(double q) {
        // The rank counts from zero over all samples in ascending order. With 1000 samples and q =
        // 0.999 it is 998, the second largest.
        const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(n_ - 1));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < buckets; ++i) {
            seen += counts_[i];
            if (seen > rank) {
                return (i + 1) * step_ns;
            }
        }
        std::sort(slow_.begin(), slow_.end());
        // Here seen holds the number of bucketed samples, all of them smaller than any in slow_,
        // so the difference is an index into the sorted slow values. With 990 bucketed samples, 10
        // slow ones and rank 998, the result is slow_[8].
        return slow_[std::min<std::size_t>(rank - seen, slow_.size() - 1)];
    }
    // Exact when there is a slow sample. Otherwise it is the upper edge of the highest bucket in
    // use, up to 10 ns above the real value, and 0 when nothing was recorded.
    std::uint64_t max() {
        if (!slow_.empty()) {
            return *std::max_element(slow_.begin(), slow_.end());
        }
        for (std::size_t i = buckets; i-- > 0;) {
            if (counts_[i] != 0) {
                return (i + 1) * step_ns;
            }
        }
        return 0;
    }

  private:
    std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(buckets, 0);
    std::vector<std::uint64_t> slow_;
    // Equals the sum of counts_ plus the size of slow_; quantile() relies on that to find its rank
    // in one or the other.
    std::uint64_t n_ = 0;
};

struct ThreadResult {
    Histogram latency;
    std::uint64_t calls = 0;
    std::uint64_t accepted = 0;
};

std::uint64_t count_lines(const std::filesystem::path& root) {
    std::uint64_t lines = 0;
    std::vector<char> buf(1 << 20);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) {
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        // The last read of a file usually comes up short and sets the fail state although it
        // delivered bytes, so gcount() decides whether there is a tail to count. A file of 2.5 MiB
        // takes two full reads and one half-full one; the read after that yields nothing and ends
        // the loop.
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            lines +=
                static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + in.gcount(), '\n'));
        }
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-logbench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl must be writable and holds the real name
    // only after this call. A new directory means count_lines() sees no files from earlier runs.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root = tmpl;

    LoggerConfig config;
    config.root = root;
    config.rate_limit_enabled = opt.rate_limit;
    config.queue_capacity = opt.queue;
    auto made = Logger::with_overflow(config, OverflowPolicy::Drop);
    if (!made) {
        std::fprintf(stderr, "cannot create the logger: %s\n", debug_string(made.error()).c_str());
        return 1;
    }
    std::shared_ptr<Logger> logger = made.value();

    std::atomic<bool> go{false}, stop{false};
    // Sized before any thread starts: each thread keeps a reference to its element, which a later
    // reallocation would leave dangling.
    std::vector<ThreadResult> results(static_cast<std::size_t>(opt.threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < opt.threads; ++t) {
        pool.emplace_back([&, t] {
            ThreadResult& r = results[static_cast<std::size_t>(t)];
            const std::string src = opt.one_source ? "bench" : "bench.t" + std::to_string(t);
            const std::string body(opt.message_bytes, 'm');
            // Spinning keeps thread creation out of the measured time and lets the threads begin
            // close together.
            while (!go.load(std::memory_order_acquire)) {
            }
            // Relaxed order is enough, because stop only ends the loop; the results become visible
            // to main() through join().
            for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                LogRecord rec{src, {}, body, 0, 0, vesk::core::level_code_info};
                // The record is already built at this point, so the latency covers the log() call
                // and not the making of its input. Refused calls are timed as well.
                const auto t0 = Clock::now();
                const bool ok = logger->log(std::move(rec)).has_value();
                const auto t1 = Clock::now();
                r.latency.add(static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
                ++r.calls;
                r.accepted += ok ? 1 : 0;
            }
        });
    }
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
    stop.store(true);
    for (auto& th : pool) {
        th.join();
    }
    const auto logging_done = Clock::now();
    // Must come before the lines are counted, since accepted records may still be waiting in the
    // queue when the producers have stopped.
    logger->shutdown();
    const auto drained = Clock::now();

    ThreadResult all;
    for (auto& r : results) {
        all.latency.merge(r.latency);
        all.calls += r.calls;
        all.accepted += r.accepted;
    }
    const std::uint64_t lines = count_lines(root);
    const double run_s = std::chrono::duration<double>(logging_done - start).count();
    // Written lines are divided by this longer span because writing goes on after the last log()
    // call; calls and accepted records are divided by run_s.
    const double total_s = std::chrono::duration<double>(drained - start).count();
    const auto c = logger->counters();

    std::printf(
        "logger_bench: %d threads, %.2f s, drop policy, rate limiting %s, %s, "
        "queue %llu, message %zu bytes\n",
        opt.threads, run_s, opt.rate_limit ? "on" : "off",
        opt.one_source ? "one shared source" : "one source per thread",
        static_cast<unsigned long long>(opt.queue), opt.message_bytes);
    std::printf("  log() calls          %12llu  (%.0f/s)\n",
                static_cast<unsigned long long>(all.calls), static_cast<double>(all.calls) / run_s);
    std::printf("  accepted             %12llu  (%.0f/s)\n",
                static_cast<unsigned long long>(all.accepted),
                static_cast<double>(all.accepted) / run_s);
    std::printf("  lines in the files   %12llu  (%.0f/s over %.2f s until the drain ended)\n",
                static_cast<unsigned long long>(lines), static_cast<double>(lines) / total_s,
                total_s);
    std::printf("  refused: queue full %llu, rate limited %llu, other %llu\n",
                static_cast<unsigned long long>(c.dropped_full_info + c.dropped_full_low),
                static_cast<unsigned long long>(c.dropped_rate_limited),
                static_cast<unsigned long long>(c.dropped_other));
    std::printf("  log() latency ns     p50 %llu  p99 %llu  p99.9 %llu  max %llu\n",
                static_cast<unsigned long long>(all.latency.quantile(0.50)),
                static_cast<unsigned long long>(all.latency.quantile(0.99)),
                static_cast<unsigned long long>(all.latency.quantile(0.999)),
                static_cast<unsigned long long>(all.latency.max()));
    std::printf("  shutdown (drain, flush, join) %.1f ms\n",
                std::chrono::duration<double, std::milli>(drained - logging_done).count());
    // The message body has no newline of its own, so the check takes one accepted record to be one
    // line.
    if (lines != all.accepted) {
        std::printf("  MISMATCH: %llu accepted but %llu lines written\n",
                    static_cast<unsigned long long>(all.accepted),
                    static_cast<unsigned long long>(lines));
    }
    if (opt.keep) {
        std::printf("  files kept under %s\n", root.c_str());
    } else {
        // Runs after a mismatch too, so looking into one takes a run with --keep.
        std::filesystem::remove_all(root);
    }
    return lines == all.accepted ? 0 : 1;
}
