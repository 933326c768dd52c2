// Drives the connector's and the handlers' coroutines on a fresh io_context.
#include "upstream/upstream_run.hpp"

#include "upstream/post_outcome.hpp"

#include "vesk/proxy/rpc/endpoints.hpp"
#include "vesk/proxy/upstream/client_connection.hpp"
#include "vesk/proxy/upstream/connector.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <thread>

namespace vesk::proxy::testing {
namespace {

namespace asio = boost::asio;

// The POST exchange, its result as the endpoints turn it into the client's
// whole answer.
asio::awaitable<vesk::Result<std::string>> forward(std::string socket_path, std::string body,
                                                   ClientConnection client = {}) {
    // Only the client-leaves and client-stays runs pass a connection here. The limits keep their
    // defaults in every run.
    auto exchanged = co_await post_to_upstream(std::move(socket_path), std::move(body), client);
    co_return whole_answer(std::move(exchanged));
}

// Runs `op` on a context the caller made, because run_forward_client_stays has to build its client
// socket on that same context first. run() returns once no work is left, so by then the handler
// has set either `failure` or `out`.
template <class T>
T run_on(asio::io_context& context, asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    // An exception is kept and rethrown after run(). The value that comes with it is only a
    // placeholder, so `out` stays empty.
    asio::co_spawn(context, std::move(op), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            out.emplace(std::move(value));
    });
    context.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

template <class T>
T run(asio::awaitable<T> op) {
    asio::io_context context;
    return run_on(context, std::move(op));
}

// Runs `op` on `context`, its completion handler wrapped by `bind`; on another
// thread waits for `started`, calls `interrupt`, then waits for `settled`.
// Returns the result, or nothing when the operation did not complete after
// `settled` returned false (the io_context is then stopped).
template <class T, class Bind>
std::optional<T> run_interrupted(asio::io_context& context, asio::awaitable<T> op, Bind bind,
                                 const std::function<void()>& interrupt, const Probe& started,
                                 const Probe& settled) {
    std::optional<T> out;
    std::exception_ptr failure;
    // co_spawn takes the cancellation slot from its completion handler, so a cancellation reaches
    // the coroutine only if `bind` attaches the slot here. The client-leaves run hands the handler
    // back unchanged.
    asio::co_spawn(context, std::move(op), bind([&](std::exception_ptr e, T value) {
                       failure = e;
                       if (!e)
                           out.emplace(std::move(value));
                   }));
    // Keeps run() going while the helper thread works, even when the operation
    // completes early.
    auto guard = asio::make_work_guard(context);
    // The probes may block, so they run on this thread while the calling thread drives the
    // context.
    std::thread helper([&] {
        const bool ok = started();
        // Called even when `started` gave up, so the client-leaves run still closes its
        // descriptor; `settled` is then skipped and the context stopped.
        interrupt();
        if (!ok || !settled())
            context.stop();
        // Releasing the guard drops only the extra work: run() still goes on until the operation
        // itself completes. After stop() this handler does not run.
        asio::post(context, [&] { guard.reset(); });
    });
    context.run();
    // The join comes before any rethrow: leaving with the thread still joinable would call
    // std::terminate, and the helper uses locals of this function.
    helper.join();
    if (failure)
        std::rethrow_exception(failure);
    // With `started` true, `settled` false and the operation still pending, stop() ends run()
    // before the handler is called, so this is empty. An operation that completed before the stop
    // still gives its result.
    return out;
}

// The interrupt is called on the helper thread, but a cancellation_signal is not thread-safe, so
// the emission is posted to the thread that runs the coroutine. Terminal is the cancellation type
// an awaitable coroutine accepts by default.
template <class T>
std::optional<T> run_cancelled(asio::awaitable<T> op, Probe started, Probe settled) {
    asio::io_context context;
    asio::cancellation_signal signal;
    return run_interrupted(
        context, std::move(op),
        [&](auto handler) { return asio::bind_cancellation_slot(signal.slot(), handler); },
        [&] { asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); }); },
        started, settled);
}

using Socket = asio::local::stream_protocol::socket;

// A connected pair: the proxy's end of a client connection on `context`, and
// the client's end as a plain descriptor.
std::pair<Socket, int> client_pair(asio::io_context& context) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    // The Socket owns fds[0] and closes it when destroyed. Nothing owns fds[1]: each caller has to
    // close it.
    return {Socket(context, asio::local::stream_protocol(), fds[0]), fds[1]};
}

template <class T>
std::optional<T> run_client_leaves(std::function<asio::awaitable<T>(ClientConnection)> make,
                                   Probe started, Probe settled) {
    asio::io_context context;
    // Made after the context, so the proxy's end is destroyed before the context it is bound to.
    // It also stays in place for the whole run, as `client` holds only a pointer to it.
    auto [proxy_end, client_end] = client_pair(context);
    ClientConnection client{&proxy_end};
    return run_interrupted(
        context, make(client), [](auto handler) { return handler; },
        [fd = client_end] { ::close(fd); }, started, settled);
}

}  // namespace

vesk::Result<std::string> run_forward(std::string socket_path, std::string body) {
    return run(forward(std::move(socket_path), std::move(body)));
}

vesk::Result<std::string> run_get(std::string socket_path, std::string path) {
    return run(fetch_upstream_get(std::move(socket_path), std::move(path)));
}

HttpResponse run_jsonrpc(SharedState state, HttpRequest request) {
    return run(jsonrpc_handler(std::move(state), std::move(request)));
}

HttpResponse run_raw(SharedState state, HttpRequest request) {
    return run(raw_rpc_handler(std::move(state), std::move(request)));
}

HttpResponse run_openrpc(SharedState state) {
    return run(openrpc_handler(std::move(state)));
}

std::optional<vesk::Result<std::string>> run_forward_cancelled(std::string socket_path,
                                                               std::string body, Probe started,
                                                               Probe settled) {
    return run_cancelled(forward(std::move(socket_path), std::move(body)), std::move(started),
                         std::move(settled));
}

std::optional<HttpResponse> run_jsonrpc_cancelled(SharedState state, HttpRequest request,
                                                  Probe started, Probe settled) {
    return run_cancelled(jsonrpc_handler(std::move(state), std::move(request)), std::move(started),
                         std::move(settled));
}

std::optional<vesk::Result<std::string>> run_forward_client_leaves(std::string socket_path,
                                                                   std::string body, Probe started,
                                                                   Probe settled) {
    // T is spelled out because it cannot be deduced from a lambda that is converted to
    // std::function. The lambda's references stay valid, since this call returns only after the
    // run.
    return run_client_leaves<vesk::Result<std::string>>(
        [&](ClientConnection client) { return forward(socket_path, body, client); },
        std::move(started), std::move(settled));
}

std::optional<HttpResponse> run_jsonrpc_client_leaves(SharedState state, HttpRequest request,
                                                      Probe started, Probe settled) {
    return run_client_leaves<HttpResponse>(
        [&](ClientConnection client) { return jsonrpc_handler(state, request, client); },
        std::move(started), std::move(settled));
}

vesk::Result<std::string> run_forward_client_stays(std::string socket_path, std::string body) {
    asio::io_context context;
    auto [proxy_end, client_end] = client_pair(context);
    // The client's next request, sent early, and its sending side shut: it
    // still waits for its answer, so neither ends the exchange.
    const std::string next = "POST /rpc HTTP/1.1\r\n";
    ::send(client_end, next.data(), next.size(), MSG_NOSIGNAL);
    ::shutdown(client_end, SHUT_WR);
    ClientConnection client{&proxy_end};
    // The client's end must stay open until the result is in. Its sending side is already shut, so
    // closing it would complete the hang-up and could end the exchange with client_gone_text.
    auto result = run_on(context, forward(std::move(socket_path), std::move(body), client));
    ::close(client_end);
    return result;
}

}  // namespace vesk::proxy::testing
