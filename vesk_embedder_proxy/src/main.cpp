// The program's entry: prepare the process, parse the command line, run one mode.
#include "descriptor_plan.hpp"
#include "memory_tuning.hpp"
#include "vesk/logging/log.hpp"
#include "vesk/logging/tracing.hpp"
#include "vesk/proxy/budget/memory_budget.hpp"
#include "vesk/proxy/cli/cli.hpp"
#include "vesk/proxy/cli/identifier.hpp"
#include "vesk/proxy/cli/limits_env.hpp"
#include "vesk/proxy/cli/self_service.hpp"
#include "vesk/proxy/cli/tenancy_env.hpp"
#include "vesk/proxy/http/server.hpp"
#include "vesk/proxy/rpc/method_check.hpp"
#include "vesk/proxy/rpc/service.hpp"
#include "vesk/proxy/upstream/large_block_cache.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sched.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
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

// The soft limit on open files, as raised at start-up.
std::uint64_t open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024 * 1024;
    return limit.rlim_cur;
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

// Gives freed memory back to the kernel at every interval, for as long as the
// runtime runs.
asio::awaitable<void> return_freed_memory_periodically() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(freed_memory_return_interval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        return_freed_memory();
        large_block_cache().release_unused();
    }
}

// Daemon mode: the logging pipeline and the allocator first, then the tenant's
// service behind the serving loop.
asio::awaitable<int> run_daemon(std::string vesk_os_id, std::string upstream, std::string listen,
                                std::vector<asio::any_io_executor> loops, DescriptorPlan plan) {
    vesk::logging::init_tracing();
    if (auto valid = validate_vesk_os_id(vesk_os_id); !valid) {
        print_stderr("Error: " + valid.error().text);
        co_return 1;
    }
    // Every tenant's proxy writes the same log files: each line names its own.
    vesk::logging::set_log_tenant(vesk_os_id);
    auto limits = parse_limits(process_env());
    if (!limits) {
        print_stderr("Error: " + limits.error().text);
        co_return 1;
    }
    auto tenancy = parse_tenancy(process_env());
    if (!tenancy) {
        print_stderr("Error: " + tenancy.error().text);
        co_return 1;
    }
    // A limit that leaves no room to serve stops here, rather than a daemon
    // that listens and never answers.
    if (plan.max_connections < min_connections) {
        print_stderr("Error: the open-file limit (RLIMIT_NOFILE, ulimit -n) of " +
                     std::to_string(open_file_limit()) + " leaves room for " +
                     std::to_string(plan.max_connections) + " client connections, fewer than " +
                     std::to_string(min_connections) +
                     " (each takes 2 descriptors, start-up about 3 per worker thread and " +
                     std::to_string(process_descriptors) + " more); raise it to at least " +
                     std::to_string(min_open_files));
        co_return 1;
    }
    limits->client.max_connections = limits->max_connections.value_or(plan.max_connections);
    VESK_LOG_INFO("vesk_embedder_proxy",
                  "vesk_embedder_proxy starting: vesk_os_id={} upstream={} listen={}", vesk_os_id,
                  upstream, listen);
    asio::co_spawn(co_await asio::this_coro::executor, return_freed_memory_periodically(),
                   asio::detached);
    // The method table against the upstream's document, once, beside serving.
    asio::co_spawn(co_await asio::this_coro::executor,
                   check_method_table(upstream, limits->upstream, tenancy->strict), asio::detached);
    // Named locals: g++ 12 frees a temporary passed straight to a coroutine
    // inside co_await twice.
    ProxyState state{vesk_os_id, upstream, limits->upstream,
                     TenancyPolicy{tenancy->strict, tenancy->allowed_methods}};
    auto service = make_proxy_service(std::move(state));
    const ClientLimits client_limits = limits->client;
    // One budget for the bodies the serving loop reads and the answers the
    // connector reads.
    auto budget = std::make_shared<MemoryBudget>(limits->upstream.memory_budget_bytes);
    keep_large_blocks_within(limits->upstream.memory_budget_bytes);
    PeerPolicy peers;
    if (tenancy->allowed_uids)
        peers.allowed_uids = *tenancy->allowed_uids;
    peers.socket_mode = tenancy->socket_mode;
    // SIGHUP: the log files are opened again, so an outside rotation can
    // move them away.
    std::function<void()> on_hangup = [] { vesk::logging::reopen_log_files(); };
    auto served = co_await serve(listen, std::move(service), client_limits, std::move(loops),
                                 budget, std::move(peers), std::move(on_hangup));
    if (!served) {
        print_stderr("Error: " + served.error().text);
        co_return 1;
    }
    co_return 0;
}

asio::awaitable<int> main_task(std::vector<std::string> args,
                               std::vector<asio::any_io_executor> loops, DescriptorPlan plan) {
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
        auto started = co_await self_start(start_request(cli));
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
    co_return co_await run_daemon(*cli.vesk_os_id, cli.upstream, cli.listen, std::move(loops),
                                  plan);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any other thread exists: the allocator's arenas are set up per thread.
    keep_freed_memory_for_reuse();
    // Writing to a socket whose peer has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    // One event loop per worker thread: a connection and its upstream calls
    // stay on the loop that accepted them, so no two threads share a
    // scheduler's queue or wake each other for a request's work.
    // Fewer loops than processors when the open-file limit is tight.
    const DescriptorPlan plan = plan_descriptors(open_file_limit(), worker_count());
    const unsigned workers = plan.workers;
    std::vector<std::unique_ptr<asio::io_context>> runtime;
    std::vector<asio::any_io_executor> loops;
    std::vector<std::thread> threads;
    try {
        // A loop's I/O (its epoll and wake-up descriptors) is otherwise set
        // up by its first socket or timer, in the middle of some mode; a
        // first timer sets it up now, so that it fails here if it fails.
        for (unsigned i = 0; i < workers; ++i) {
            runtime.push_back(std::make_unique<asio::io_context>(1));
            const asio::steady_timer first_timer(*runtime.back());
            loops.push_back(runtime.back()->get_executor());
        }
        threads.reserve(workers);
        for (auto& loop : runtime)
            threads.emplace_back([&context = *loop] {
                auto guard = asio::make_work_guard(context);
                context.run();
            });
    } catch (const std::exception& e) {
        print_stderr(std::string("Failed building the Runtime: ") + e.what());
        std::_Exit(101);
    }

    std::vector<std::string> args(argv + 1, argv + argc);
    auto status_future =
        asio::co_spawn(*runtime.front(), main_task(std::move(args), loops, plan), asio::use_future);
    int status = 1;
    try {
        status = status_future.get();
    } catch (const std::exception& e) {
        print_stderr(std::string("fatal: ") + e.what());
        status = 101;
    }

    // Connections still open are dropped with the loops.
    for (auto& loop : runtime)
        loop->stop();
    for (auto& t : threads)
        t.join();
    // Every record accepted so far reaches its file before the process ends,
    // unless the writer is stuck: then the process leaves at once, without
    // running static destructors under the writer thread.
    const bool drained = vesk::logging::shutdown_tracing();
    std::fflush(stdout);
    if (!drained)
        std::_Exit(status);
    return status;
}
