// The only test file with Asio in it: drives coroutines on a fresh io_context.
#include "upstream_run.hpp"

#include "vesk/proxy/endpoints.hpp"
#include "vesk/proxy/upstream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <thread>

namespace vesk::proxy::testing {
namespace {

namespace asio = boost::asio;

// Each call gets its own context, so no work is left over from one run to the next. run() returns
// when the coroutine has completed, which is why `out` can be read unchecked once `failure` is
// ruled out.
template <class T>
T run(asio::awaitable<T> op) {
    asio::io_context context;
    std::optional<T> out;
    std::exception_ptr failure;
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
std::optional<T> run_cancelled(asio::awaitable<T> op, Probe started, Probe settled) {
    asio::io_context context;
    asio::cancellation_signal signal;
    std::optional<T> out;
    std::exception_ptr failure;
    // The slot travels with the completion handler: co_spawn reads it from there and passes the
    // signal on to whatever the coroutine is waiting for.
    asio::co_spawn(context, std::move(op),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, T value) {
                       failure = e;
                       if (!e)
                           out.emplace(std::move(value));
                   }));
    // Keeps run() going while the helper thread works, even when the operation
    // completes early.
    auto guard = asio::make_work_guard(context);
    // Both probes are called on this thread, so they can block without holding up the coroutine,
    // but any state they share with it needs its own locking.
    std::thread helper([&] {
        const bool ok = started();
        // Posted, not emitted here, because the signal must not be used while the coroutine's
        // thread is changing its slot. The emission may therefore still be queued when `settled`
        // starts to wait.
        asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
        // A failed `started` skips `settled` and stops at once, so a test whose operation never
        // began does not hang.
        if (!ok || !settled())
            context.stop();
        asio::post(context, [&] { guard.reset(); });
    });
    context.run();
    // Joined before the rethrow, as the helper refers to `context`, `signal` and `guard`.
    helper.join();
    if (failure)
        std::rethrow_exception(failure);
    // Empty when stop() came before the completion handler ran; a completed operation gives its
    // result, whether or not the cancellation reached it in time.
    return out;
}

}  // namespace

vesk::Result<boost::json::value> run_forward(std::string socket_path, std::string body) {
    return run(forward_to_upstream(std::move(socket_path), std::move(body)));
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

std::optional<vesk::Result<boost::json::value>> run_forward_cancelled(std::string socket_path,
                                                                      std::string body,
                                                                      Probe started,
                                                                      Probe settled) {
    // The result has two layers: the outer optional tells whether the exchange completed at all,
    // the inner Result whether it succeeded.
    return run_cancelled(forward_to_upstream(std::move(socket_path), std::move(body)),
                         std::move(started), std::move(settled));
}

std::optional<HttpResponse> run_jsonrpc_cancelled(SharedState state, HttpRequest request,
                                                  Probe started, Probe settled) {
    return run_cancelled(jsonrpc_handler(std::move(state), std::move(request)), std::move(started),
                         std::move(settled));
}

}  // namespace vesk::proxy::testing
