// The stand-in manager's I/O: HTTP/1.1 on a Unix socket, child reaping on
// SIGCHLD, kill timers and shutdown. One thread runs everything, so the
// registry needs no lock.
#include "server.hpp"

#include "registry.hpp"
#include "rpc.hpp"
#include "spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
// Beast's parser trips a false maybe-uninitialized warning in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#pragma GCC diagnostic pop

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vesk::procman {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

// Errors come back as the first tuple element instead of being thrown, so each loop below decides
// itself whether to end or go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Requests are small records; a larger one is refused rather than buffered.
constexpr std::uint64_t request_body_limit = 1024 * 1024;
// Covers the request line and all fields, 16384 bytes; beyond it the read fails and the session
// ends.
constexpr std::uint32_t request_header_limit = 16 * 1024;
constexpr std::size_t read_buffer_reserve = 64 * 1024;
// How often shutdown looks whether the last child has been reaped.
constexpr auto shutdown_poll = 50ms;
// How often a starting child's socket is tried during its start period, so
// that a daemon which comes up quickly is reported running soon after.
constexpr auto start_period_probe = 100ms;

void note(const std::string& line) {
    std::fprintf(stderr, "vesk_proc_standin: %s\n", line.c_str());
    std::fflush(stderr);
}

// The timer is not cancelled when the child ends in time. With a 10000 ms delay and an exit after
// 200 ms, on_exit has cleared the pid long before, and the wake-up does nothing.
asio::awaitable<void> kill_after(pid_t pid, std::chrono::milliseconds delay,
                                 const Registry* registry) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(use_tuple);
    // Until it is reaped, the pid cannot belong to anyone else.
    if (registry->is_tracked(pid)) {
        note("pid " + std::to_string(pid) + " did not stop in time: SIGKILL");
        ::kill(pid, SIGKILL);
    }
}

// True when something accepts on the Unix socket at `path`. Non-blocking, so a
// full backlog counts as not accepting rather than holding the manager up.
bool accepts(const std::string& path) {
    sockaddr_un addr{};
    // The length must leave room for the terminating NUL, which the copy below includes through
    // size() + 1.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Close-on-exec keeps the descriptor out of children that are spawned.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // Only the connect matters: the connection is closed again without a byte sent, so the child
    // sees a client that leaves at once.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Takes the probe by value: the coroutine outlives the call that spawned it, and action.set may
// replace the action the probe came from.
asio::awaitable<void> probe_health(std::int64_t run_id, HealthProbe probe, Registry* registry) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto counted_from = std::chrono::steady_clock::now() + probe.start_period;
    std::int64_t failures = 0;
    // Asked again after each pause, so a stop, a restart or the child's exit ends the loop without
    // a report.
    while (registry->awaits_health(run_id)) {
        if (accepts(probe.socket)) {
            registry->on_healthy(run_id);
            co_return;
        }
        auto pause = start_period_probe;
        // With start period 5000 ms, interval 2000 ms and 3 retries, failures in the first 5 s are
        // free. Those at about 5, 7 and 9 s raise the count to 3, and the one at 11 s gives up.
        // With 0 retries the first counted failure is enough.
        if (std::chrono::steady_clock::now() >= counted_from) {
            if (failures++ >= probe.retries) {
                registry->on_unhealthy(run_id);
                co_return;
            }
            pause = probe.interval;
        }
        timer.expires_after(pause);
        co_await timer.async_wait(use_tuple);
    }
}

// Connects the registry's process requests to real processes and to timers on the io_context.
// Registry needs this object in its constructor and this object needs the registry, so attach
// closes the circle and must run before kill_later or watch_health, whose coroutines use the
// pointer.
class AsioProcessControl final : public ProcessControl {
  public:
    explicit AsioProcessControl(asio::io_context& context) : context_(context) {}
    void attach(Registry* registry) { registry_ = registry; }

    vesk::Result<pid_t> spawn(const std::vector<std::string>& argv, const Env& env) override {
        return spawn_process(argv, env);
    }
    void signal(pid_t pid, int sig) override { ::kill(pid, sig); }
    void kill_later(pid_t pid, std::chrono::milliseconds delay) override {
        asio::co_spawn(context_, kill_after(pid, delay, registry_), asio::detached);
    }
    void watch_health(std::int64_t run_id, const HealthProbe& probe) override {
        asio::co_spawn(context_, probe_health(run_id, probe, registry_), asio::detached);
    }

  private:
    asio::io_context& context_;
    Registry* registry_ = nullptr;
};

void reap_children(Registry& registry) {
    int status = 0;
    pid_t pid = 0;
    // Several exits can merge into one SIGCHLD, so this loops until no ended child is left:
    // waitpid gives 0 when the rest still run and -1 when there are none. on_exit may spawn a
    // replacement within the loop.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0)
        registry.on_exit(pid, status);
}

// Runs until shutdown cancels the signal set. Asio queues a signal that arrives between two waits,
// so an exit during reap_children still wakes the loop.
asio::awaitable<void> reap_loop(asio::signal_set* children, Registry* registry) {
    for (;;) {
        auto [ec, sig] = co_await children->async_wait(use_tuple);
        if (ec)
            co_return;
        reap_children(*registry);
    }
}

// Beast takes any Transfer-Encoding and may then read no body; only plain
// `chunked` is accepted here.
bool framed_strictly(const http::request<http::string_body>& request) {
    const auto te = request.find(http::field::transfer_encoding);
    // The comparison ignores case: "Chunked" passes, "gzip, chunked" does not, and a request
    // without the field passes.
    return te == request.end() || boost::beast::iequals(te->value(), "chunked");
}

http::response<http::string_body> route(const http::request<http::string_body>& request,
                                        Registry& registry) {
    http::response<http::string_body> response{http::status::ok, request.version()};
    // The whole target is compared, so "/rpc?x=1" is not found either.
    if (request.target() != "/rpc") {
        response.result(http::status::not_found);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "not found";
    } else if (request.method() != http::verb::post) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::allow, "POST");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "method not allowed";
    } else {
        response.set(http::field::content_type, "application/json");
        // The HTTP status stays 200 whatever the call returns; JSON-RPC errors travel in the body.
        response.body() = handle_rpc(request.body(), registry);
    }
    return response;
}

asio::awaitable<void> session(local::socket socket, Registry* registry) {
    // Lives outside the loop because a read can take in the start of the next request on the same
    // connection, and those bytes must be kept for the next parser.
    boost::beast::flat_buffer buffer;
    buffer.reserve(read_buffer_reserve);
    for (;;) {
        // A Beast parser handles one message, so each request gets a new one, with its limits set
        // again.
        http::request_parser<http::string_body> parser;
        parser.header_limit(request_header_limit);
        parser.body_limit(request_body_limit);
        auto [read_ec, read] = co_await http::async_read(socket, buffer, parser, use_tuple);
        if (read_ec)
            break;
        http::request<http::string_body> request = parser.release();
        // Ends the connection without an answer, since where the next request would begin is in
        // doubt.
        if (!framed_strictly(request))
            break;
        http::response<http::string_body> response = route(request, *registry);
        // Follows the client's wish to keep the connection; prepare_payload then sets the length,
        // which the client needs to find the end of the body on a connection that stays open.
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(socket, response, use_tuple);
        if (write_ec || !response.keep_alive())
            break;
    }
    boost::system::error_code ignored;
    socket.shutdown(local::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(local::acceptor* acceptor, Registry* registry) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) {
            // Closing the acceptor in shutdown_on_signal aborts the pending accept, and that ends
            // this loop.
            if (ec == asio::error::operation_aborted || !acceptor->is_open())
                co_return;
            continue;
        }
        // Each connection gets its own coroutine, so an idle client does not hold up the next
        // accept.
        asio::co_spawn(acceptor->get_executor(), session(std::move(socket), registry),
                       asio::detached);
    }
}

asio::awaitable<void> shutdown_on_signal(asio::io_context* context, asio::signal_set* stops,
                                         local::acceptor* acceptor, asio::signal_set* children,
                                         Registry* registry) {
    auto [ec, sig] = co_await stops->async_wait(use_tuple);
    if (ec)
        co_return;
    note("stopping");
    boost::system::error_code ignored;
    // New connections end first, then the children are signalled. The context must keep running
    // until they are gone, because the kill timers run on it.
    acceptor->close(ignored);
    registry->stop_all();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (registry->has_children()) {
        timer.expires_after(shutdown_poll);
        co_await timer.async_wait(use_tuple);
        // Reaps here as well as in reap_loop. Both run on one thread and waitpid hands out each
        // ended child once, so on_exit is not called twice for it.
        reap_children(*registry);
    }
    children->cancel();
    // Sessions still waiting for a request would keep run() from returning; stop drops them.
    context->stop();
}

// Refuses a path where a manager already answers; removes a stale socket file.
bool claim_path(const std::string& path) {
    // lstat looks at the entry itself, so a symbolic link, even one to a socket, is refused below
    // and not removed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return true;
    if (!S_ISSOCK(st.st_mode)) {
        note(path + " exists and is not a socket");
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
    const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (live) {
        note("another manager already listens on " + path);
        return false;
    }
    ::unlink(path.c_str());
    // bind fails on a path that exists, so the old socket file had to go first.
    return true;
}

}  // namespace

// Blocks until SIGINT or SIGTERM has been handled and the children are reaped, then returns 0;
// returns 1 if the path is taken or cannot be listened on.
int run_standin(const std::string& socket_path) {
    asio::io_context context(1);
    // Installed before any child exists, so no exit goes unnoticed.
    asio::signal_set children(context, SIGCHLD);
    asio::signal_set stops(context, SIGINT, SIGTERM);

    std::error_code dir_ec;
    const auto parent = std::filesystem::path(socket_path).parent_path();
    // A bare file name has no parent to create. A failure here is not reported by itself, as bind
    // then fails and its message is logged.
    if (!parent.empty())
        std::filesystem::create_directories(parent, dir_ec);
    if (!claim_path(socket_path))
        return 1;

    local::acceptor acceptor(context);
    boost::system::error_code ec;
    acceptor.open(local(), ec);
    if (!ec)
        acceptor.bind(local::endpoint(socket_path), ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        note("cannot listen on " + socket_path + ": " + ec.message());
        return 1;
    }

    // These locals are passed to the coroutines by pointer or reference. That holds because
    // coroutines resume only inside context.run(), which ends before the locals do.
    AsioProcessControl processes(context);
    Registry registry(processes);
    processes.attach(&registry);

    asio::co_spawn(context, reap_loop(&children, &registry), asio::detached);
    asio::co_spawn(context, accept_loop(&acceptor, &registry), asio::detached);
    asio::co_spawn(context, shutdown_on_signal(&context, &stops, &acceptor, &children, &registry),
                   asio::detached);
    note("listening on " + socket_path);
    context.run();
    ::unlink(socket_path.c_str());
    return 0;
}

}  // namespace vesk::procman
