// The method table check's one exchange: a GET of the upstream's OpenRPC
// document, raced against the connect time limit.
#include "vesk/proxy/rpc/method_check.hpp"
#include "vesk/logging/log.hpp"
#include "vesk/proxy/upstream/connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "vesk_embedder_proxy";
constexpr std::string_view openrpc_path = "/openrpc.json";
constexpr std::string_view timed_out_text = "no answer within the connect time limit";

// Awaits the fetch instead of handing its awaitable back, so `nobody` lives in this frame until
// the fetch ends. The empty connection means there is no client to watch.
asio::awaitable<vesk::Result<std::string>> fetch_document(std::string upstream,
                                                          UpstreamLimits limits) {
    std::string path(openrpc_path);
    const ClientConnection nobody{};
    co_return co_await fetch_upstream_get(std::move(upstream), std::move(path), nobody, limits);
}

}  // namespace

// The parameters are taken by value, so a detached run does not depend on its spawner's variables.
asio::awaitable<MethodCheck> check_method_table(std::string upstream, UpstreamLimits limits,
                                                bool strict) {
    using namespace asio::experimental::awaitable_operators;
    // Starts out as the timeout error, which stays in place if the timer wins the race.
    vesk::Result<std::string> fetched = make_error(std::string(timed_out_text));
    // Zero means no bound; a timer set to zero would expire at once and could beat the fetch.
    if (limits.connect_timeout.count() == 0) {
        fetched = co_await fetch_document(std::move(upstream), limits);
    } else {
        // Whichever ends first cancels the other: a silent upstream costs one
        // pending read until the time limit, and nothing after.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(limits.connect_timeout);
        // as_tuple turns the wait's error code into a value, so the wait does not throw. A fetch
        // that returns an error also counts as finished: index 0 is the fetch, index 1 the timer.
        auto raced = co_await (fetch_document(std::move(upstream), limits) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() == 0)
            fetched = std::move(std::get<0>(raced));
    }
    MethodCheck check = judge_method_table(fetched, strict);
    // When the table agrees, neither branch runs and nothing is logged.
    if (check.outcome == MethodCheck::Outcome::unknown_methods)
        VESK_LOG_WARN(log_target, "{}", check.line);
    else if (check.outcome == MethodCheck::Outcome::not_checked)
        VESK_LOG_INFO(log_target, "{}", check.line);
    co_return check;
}

}  // namespace vesk::proxy
