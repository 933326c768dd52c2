// The number kernels one by one, without sockets: microseconds per embedding
// answer (the upstream's whole HTTP answer, about 1.3 MB) for
//
//   blocks   the check of the answer's blocks for numbers, the whole answer
//            at once, the text in the cache as far as it fits
//   reads    the same check as the connector makes it, once per read of
//            `--read` bytes, each read's bytes copied in just before (as a
//            receive writes them), less the copies alone
//   runs     the run of numbers of the answer's array taken without blocks
//   over     the same taken over the blocks checked
//
// for every kernel this processor runs, or only the one VESK_PROXY_NUMBER_KERNEL
// forces.
//
//   number_kernels_bench [--seconds S] [--floats N] [--read BYTES]
//
// Each figure is the best of five rounds of at least S/5 seconds each
// (S is per kernel and figure).
#include "canned_payloads.hpp"
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/numbers/number_kernel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;
using vesk::proxy::NumberBlocks;
using vesk::proxy::NumberKernel;

constexpr int rounds = 5;

// Microseconds per call of `work`, the best of `rounds` rounds; or, when
// `work` returns microseconds it measured itself (`timed`), the best of
// those averaged per round.
double per_call_us(double seconds, const std::function<double()>& work, bool timed = false) {
    double best = 1e300;
    double sink = 0;
    for (int r = 0; r < rounds; ++r) {
        std::size_t calls = 0;
        double measured = 0;
        const auto start = Clock::now();
        const auto until = start + std::chrono::duration<double>(seconds / rounds);
        Clock::time_point now;
        do {
            const double got = work();
            sink += got;
            measured += got;
            ++calls;
            now = Clock::now();
        } while (now < until);
        const double us =
            timed ? measured : std::chrono::duration<double, std::micro>(now - start).count();
        best = std::min(best, us / static_cast<double>(calls));
    }
    if (sink == 0) {
        std::puts("(no output)");
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    std::size_t floats = vesk::bench::default_embedding_floats;
    std::size_t read = 64 * 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--floats") == 0) {
            floats = static_cast<std::size_t>(std::atoll(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--read") == 0) {
            read = std::max<std::size_t>(1, static_cast<std::size_t>(std::atoll(argv[i + 1])));
        } else {
            std::fprintf(stderr,
                         "usage: number_kernels_bench [--seconds S] [--floats N] [--read BYTES]\n");
            return 2;
        }
    }
    const std::string answer = vesk::bench::http_answer(vesk::bench::embedding_body(floats));
    const char* const text = answer.data();
    const std::size_t size = answer.size();
    const char* const array = text + answer.find("[[") + 2;
    const auto buffer = std::make_unique<char[]>(size);

    const char* const forced = std::getenv(vesk::proxy::number_kernel_variable);
    std::printf("answer %zu bytes, reads of %zu bytes\n", size, read);
    std::printf("%-8s %-7s %12s %10s\n", "kernel", "path", "us/answer", "MB/s");
    for (const NumberKernel* kernel : vesk::proxy::available_kernels()) {
        if (forced != nullptr && *forced != '\0' && kernel != &vesk::proxy::number_kernel()) {
            continue;
        }
        const auto line = [&](const char* path, double us) {
            std::printf("%-8.*s %-7s %12.2f %10.0f\n", static_cast<int>(kernel->name.size()),
                        kernel->name.data(), path, us, static_cast<double>(size) / us);
            std::printf("KERNEL kernel=%.*s path=%s us=%.3f\n",
                        static_cast<int>(kernel->name.size()), kernel->name.data(), path, us);
        };
        line("blocks", per_call_us(seconds, [&] {
                 NumberBlocks blocks;
                 blocks.check(text, size, *kernel);
                 return static_cast<double>(blocks.found().count + 1);
             }));
        // Only the checks are timed, each right after its read's copy.
        line("reads", per_call_us(
                          seconds,
                          [&] {
                              NumberBlocks blocks;
                              Clock::duration checking{};
                              for (std::size_t at = 0; at < size; at += read) {
                                  const std::size_t n = std::min(read, size - at);
                                  std::memcpy(buffer.get() + at, text + at, n);
                                  const auto start = Clock::now();
                                  blocks.check(buffer.get(), at + n, *kernel);
                                  checking += Clock::now() - start;
                              }
                              return std::chrono::duration<double, std::micro>(checking).count();
                          },
                          true));
        line("runs", per_call_us(seconds, [&] {
                 return static_cast<double>(kernel->skip_kept_numbers(array, text + size) - array);
             }));
        NumberBlocks checked;
        checked.check(text, size, *kernel);
        line("over", per_call_us(seconds, [&] {
                 return static_cast<double>(
                     kernel->skip_kept_numbers_over(array, text + size, checked.found()) - array);
             }));
    }
    return 0;
}
