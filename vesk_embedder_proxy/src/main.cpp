// The program's entry: prepare the process, parse the command line, run one mode.
#include "vesk/logging/tracing.hpp"
#include "vesk/proxy/cli.hpp"
#include "vesk/proxy/self_service.hpp"
#include "vesk/proxy/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <sched.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace vesk::proxy;

void print_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Every request in flight holds two descriptors (client and upstream), so the
// soft limit on open files is raised to the hard limit, as servers commonly do.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the old limit still works
    }
}

// One worker per processor this process may run on, so that CPU pinning
// (taskset) also sets the number of threads.
unsigned worker_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        if (int n = CPU_COUNT(&set); n > 0)
            return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

asio::awaitable<int> main_task(std::vector<std::string> args) {
    const auto outcome = parse_cli(args, process_env(), process_defaults());
    if (const auto* help = std::get_if<HelpRequested>(&outcome)) {
        std::fwrite(help->text.data(), 1, help->text.size(), stdout);
        std::fflush(stdout);
        co_return 0;
    }
    if (const auto* usage = std::get_if<UsageError>(&outcome)) {
        std::fwrite(usage->text.data(), 1, usage->text.size(), stderr);
        std::fflush(stderr);
        co_return 2;
    }
    const auto& cli = std::get<Cli>(outcome);
    const std::string name(service_name);

    if (cli.start) {
        if (!cli.vesk_os_id) {
            print_stderr("Failed to start " + name + ": --vesk-os-id is required for --start");
            co_return 1;
        }
        auto started = co_await self_start(*cli.vesk_os_id, cli.upstream, cli.listen);
        if (!started) {
            print_stderr("Failed to start " + name + ": " + started.error().text);
            co_return 1;
        }
        co_return 0;
    }
    if (cli.stop) {
        auto stopped = co_await self_stop();
        if (!stopped) {
            print_stderr("Failed to stop " + name + ": " + stopped.error().text);
            co_return 1;
        }
        co_return 0;
    }
    if (!cli.vesk_os_id) {
        print_stderr("Error: --vesk-os-id is required for daemon mode (or set VESK_OS_ID)");
        co_return 1;
    }
    auto served = co_await run_proxy(*cli.vesk_os_id, cli.upstream, cli.listen);
    if (!served) {
        print_stderr("Error: " + served.error().text);
        co_return 1;
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a socket whose peer has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    const unsigned workers = worker_count();
    asio::io_context runtime(static_cast<int>(workers));
    std::vector<std::thread> threads;
    try {
        // The runtime's I/O (its epoll and wake-up descriptors) is otherwise
        // set up by the first socket or timer, in the middle of some mode;
        // a first timer sets it up now, so that it fails here if it fails.
        const asio::steady_timer first_timer(runtime);
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i)
            threads.emplace_back([&runtime] {
                auto guard = asio::make_work_guard(runtime);
                runtime.run();
            });
    } catch (const std::exception& e) {
        print_stderr(std::string("Failed building the Runtime: ") + e.what());
        std::_Exit(101);
    }

    std::vector<std::string> args(argv + 1, argv + argc);
    auto status_future = asio::co_spawn(runtime, main_task(std::move(args)), asio::use_future);
    int status = 1;
    try {
        status = status_future.get();
    } catch (const std::exception& e) {
        print_stderr(std::string("fatal: ") + e.what());
        status = 101;
    }

    // Connections still open are dropped with the runtime.
    runtime.stop();
    for (auto& t : threads)
        t.join();
    // Every record accepted so far reaches its file before the process ends.
    vesk::logging::shutdown_tracing();
    std::fflush(stdout);
    return status;
}
