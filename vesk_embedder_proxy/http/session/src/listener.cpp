// The listener: binds the proxy's socket, accepts connections up to the cap
// (checking each peer), hands each to its event loop, and on a shutdown
// signal drains the connections and removes the socket. SIGHUP is reported
// and handed on.
#include "vesk/proxy/http/server.hpp"

#include "connection.hpp"

#include "vesk/logging/log.hpp"
#include "vesk/proxy/budget/memory_budget.hpp"
#include "vesk/proxy/http/client_limits.hpp"
#include "vesk/proxy/http/peer_policy.hpp"
#include "vesk/proxy/http/session_bounds.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr std::string_view log_target = "vesk_embedder_proxy";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto no_deadline = Clock::time_point::max();

// The live connections, for the connection cap and the drain. `control` is
// the strand of the accept loop and the drain, which wait on the two timers.
struct Hub {
    Hub(Strand control_strand, std::size_t cap)
        : control(control_strand),
          max_connections(cap),
          room(control_strand),
          quiet(control_strand) {}

    Strand control;
    const std::size_t max_connections;
    asio::steady_timer room;   // the accept loop waits here while at the cap
    asio::steady_timer quiet;  // the drain waits here for the last connection

    std::mutex mutex;  // guards the members below
    std::list<std::shared_ptr<Connection>> live;
    bool accept_waiting = false;
    bool draining = false;
};

void join(Hub& hub, const std::shared_ptr<Connection>& c) {
    const std::lock_guard lock(hub.mutex);
    c->place = hub.live.insert(hub.live.end(), c);
}

// Called by a connection's task as it ends, on its loop.
void leave(const std::shared_ptr<Hub>& hub, Connection& c) {
    boost::system::error_code ignored;
    c.deadline.cancel();
    c.socket.close(ignored);
    const std::lock_guard lock(hub->mutex);
    hub->live.erase(c.place);
    if (hub->accept_waiting && hub->live.size() < hub->max_connections) {
        hub->accept_waiting = false;
        asio::post(hub->control, [hub] { hub->room.cancel(); });
    }
    if (hub->draining && hub->live.empty())
        asio::post(hub->control, [hub] { hub->quiet.cancel(); });
}

[[noreturn]] void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

// Accept errors that say the process or the system has run out of
// descriptors, buffers or memory (a full descriptor table fails accept even
// with nobody waiting). They end only when something is freed.
bool out_of_resources(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category())
        return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Waits while the hub holds the most connections it may. False when the loop
// was cancelled meanwhile.
asio::awaitable<bool> wait_for_room(Hub& hub, std::optional<Clock::time_point>& last_cap_log) {
    for (;;) {
        {
            const std::lock_guard lock(hub.mutex);
            if (hub.live.size() < hub.max_connections)
                co_return true;
            hub.accept_waiting = true;
        }
        if (const auto now = Clock::now();
            !last_cap_log || now - *last_cap_log >= cap_log_interval) {
            last_cap_log = now;
            VESK_LOG_WARN(log_target,
                          "Connection limit of {} reached; new connections wait until one closes",
                          hub.max_connections);
        }
        // A leaving connection cancels this wait.
        hub.room.expires_at(no_deadline);
        co_await hub.room.async_wait(use_tuple);
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return false;
    }
}

// The peer's user id, from the connection's credentials.
std::optional<uid_t> peer_uid(Socket& socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

// Whether the peer may be served; one that may not is closed at once,
// without an answer, and logged at most once a minute per uid.
bool admit(const PeerPolicy& peers, Socket& socket, RefusedPeerLog& log) {
    if (peers.allowed_uids.empty())
        return true;
    const auto uid = peer_uid(socket);
    if (peer_allowed(peers, uid))
        return true;
    const uid_t shown = uid.value_or(static_cast<uid_t>(-1));
    if (log.should_log(shown, Clock::now())) {
        if (uid)
            VESK_LOG_WARN(log_target, "Connection refused: uid {} is not allowed", *uid);
        else
            VESK_LOG_WARN(log_target, "Connection refused: its peer's uid cannot be read");
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    return false;
}

// A connection's task: its requests, then its place is given up.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c,
                                       std::shared_ptr<const Service> service,
                                       std::shared_ptr<Hub> hub, ClientLimits limits,
                                       std::shared_ptr<MemoryBudget> budget) {
    struct Leave {
        const std::shared_ptr<Hub>& hub;
        Connection& c;
        ~Leave() { leave(hub, c); }
    } on_exit{hub, *c};
    co_await drive_connection(c, std::move(service), limits, std::move(budget));
}

asio::awaitable<void> accept_loop(Acceptor& acceptor, std::shared_ptr<const Service> service,
                                  std::shared_ptr<Hub> hub, ClientLimits limits,
                                  std::vector<asio::any_io_executor> loops,
                                  std::shared_ptr<MemoryBudget> budget, PeerPolicy peers) {
    // Connections go to the event loops in turn. (Each loop's own executor:
    // the accept loop runs on a strand, and a strand made over that strand
    // would serialise every connection with every other.)
    if (loops.empty())
        loops.push_back(acceptor.get_executor());
    std::size_t next_loop = 0;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::optional<Clock::time_point> last_cap_log;
    RefusedPeerLog refused_log;
    for (;;) {
        // At the cap the loop stops accepting; connections wait in the
        // backlog until one closes.
        if (!co_await wait_for_room(*hub, last_cap_log))
            co_return;
        const auto executor = loops[next_loop];
        next_loop = (next_loop + 1) % loops.size();
        auto [ec, socket] = co_await acceptor.async_accept(executor, use_tuple);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            VESK_LOG_ERROR(log_target, "Accept error: {}", ec.message());
            if (out_of_resources(ec)) {
                // Accepting again at once would fail again at once, as long
                // as the shortage lasts; connections wait in the backlog.
                pause.expires_after(accept_pause);
                auto [wec] = co_await pause.async_wait(use_tuple);
                if (wec)
                    co_return;
            }
            continue;
        }
        if (!admit(peers, socket, refused_log))
            continue;
        // Each connection's task runs on its loop, with its deadline and what
        // the drain posts to it; the only other concurrent wait (the client's
        // hang-up while the upstream is awaited) is synchronised on its own.
        auto connection = std::make_shared<Connection>(std::move(socket), executor);
        join(*hub, connection);
        auto loop = connection->loop;
        asio::co_spawn(loop, serve_connection(std::move(connection), service, hub, limits, budget),
                       asio::detached);
    }
}

// Waits until every connection has ended, or `limit` has passed. True when
// none is left.
asio::awaitable<bool> wait_quiet(Hub& hub, Clock::duration limit) {
    {
        const std::lock_guard lock(hub.mutex);
        if (hub.live.empty())
            co_return true;
    }
    // The last connection to leave cancels this wait.
    hub.quiet.expires_after(limit);
    co_await hub.quiet.async_wait(use_tuple);
    const std::lock_guard lock(hub.mutex);
    co_return hub.live.empty();
}

std::vector<std::shared_ptr<Connection>> live_connections(Hub& hub) {
    const std::lock_guard lock(hub.mutex);
    hub.draining = true;
    return {hub.live.begin(), hub.live.end()};
}

// After a shutdown signal: idle and lingering connections are closed at once,
// requests in flight get `grace` to finish (each connection ends after its answer), and
// whatever is left then is cut off.
asio::awaitable<void> drain(std::shared_ptr<Hub> hub, std::chrono::milliseconds grace) {
    for (auto& c : live_connections(*hub)) {
        asio::post(c->loop, [c] {
            c->draining = true;
            if (c->state == ConnectionState::idle || c->state == ConnectionState::lingering)
                c->end();
        });
    }
    if (grace.count() > 0 && co_await wait_quiet(*hub, grace))
        co_return;
    for (auto& c : live_connections(*hub))
        asio::post(c->loop, [c] { c->end(); });
    co_await wait_quiet(*hub, cut_off_wait);
}

// Waits for SIGINT or SIGTERM. A SIGHUP on the way is logged, handed to
// `on_hangup`, and the wait goes on.
asio::awaitable<void> wait_for_signal(asio::signal_set& signals, std::function<void()> on_hangup) {
    for (;;) {
        auto [ec, number] = co_await signals.async_wait(use_tuple);
        if (ec)
            co_return;
        if (number == SIGHUP) {
            VESK_LOG_INFO(log_target, "Received SIGHUP");
            if (on_hangup)
                on_hangup();
            continue;
        }
        VESK_LOG_INFO(log_target, "Received {}, shutting down...",
                      number == SIGINT ? "SIGINT" : "SIGTERM");
        co_return;
    }
}

// The set that receives SIGINT, SIGTERM and SIGHUP. Its first use in the process opens
// the descriptors through which signals reach the runtime; without them no
// handler can be installed.
std::shared_ptr<asio::signal_set> make_signal_set(const asio::any_io_executor& executor) {
    try {
        return std::make_shared<asio::signal_set>(executor);
    } catch (const boost::system::system_error& e) {
        fatal(fmt::format("failed to install Ctrl+C handler: {}", e.code().message()));
    }
}

// Keeps swallowing signals after the first, so that a second one during the
// clean-up has no effect of its own. The handler owns the set; the set lives
// until the runtime is torn down.
void swallow_signals(std::shared_ptr<asio::signal_set> signals) {
    auto* raw = signals.get();
    raw->async_wait([keep = std::move(signals)](const boost::system::error_code& ec, int) {
        if (!ec)
            swallow_signals(keep);
    });
}

}  // namespace

asio::awaitable<vesk::Result<void>> serve(std::string listen,
                                          std::shared_ptr<const Service> service,
                                          ClientLimits limits,
                                          std::vector<asio::any_io_executor> loops,
                                          std::shared_ptr<MemoryBudget> budget, PeerPolicy peers,
                                          std::function<void()> on_hangup) {
    // The handlers are installed before the socket exists: a signal sent as
    // soon as the socket appears must still remove it on the way out.
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto signals = make_signal_set(executor);
    signals->add(SIGINT, ec);
    if (ec)
        fatal(fmt::format("failed to install Ctrl+C handler: {}", ec.message()));
    signals->add(SIGTERM, ec);
    if (ec)
        fatal(fmt::format("failed to install SIGTERM handler: {}", ec.message()));
    signals->add(SIGHUP, ec);
    if (ec)
        fatal(fmt::format("failed to install SIGHUP handler: {}", ec.message()));

    auto listener = bind_listener(listen, peers.socket_mode);
    if (!listener)
        co_return listener.error();
    Acceptor acceptor(executor);
    acceptor.assign(asio::local::stream_protocol(), listener->fd, ec);
    if (ec) {
        ::close(listener->fd);
        co_return make_error(ec.message());
    }
    VESK_LOG_INFO(log_target, "Listening on unix:{}", listen);

    // Whichever of these ends first cancels the other. A cancellation signal must be emitted on the
    // thread of execution of the operation it cancels, and the runtime has many threads: on plain
    // runtime executors the signal task's cancellation could land while the accept loop is between
    // two accepts, be lost, and leave the loop waiting for a client that never comes. On one strand
    // the emission and the loop never overlap.
    const Strand control = asio::make_strand(executor);
    auto hub = std::make_shared<Hub>(control, limits.max_connections);
    co_await asio::co_spawn(
        control,
        accept_loop(acceptor, service, hub, limits, std::move(loops), budget, std::move(peers)) ||
            wait_for_signal(*signals, std::move(on_hangup)),
        asio::use_awaitable);
    swallow_signals(std::move(signals));

    // No connection is accepted any more; those in the backlog are refused.
    acceptor.close(ec);
    co_await asio::co_spawn(control, drain(hub, limits.shutdown_grace), asio::use_awaitable);

    VESK_LOG_INFO(log_target, "Cleaning up socket: {}", listen);
    remove_own_socket(listen, *listener);
    co_return vesk::Result<void>{};
}

}  // namespace vesk::proxy
