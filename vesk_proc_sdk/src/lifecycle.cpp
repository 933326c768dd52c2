#include "vesk/proc_sdk/lifecycle.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

// Records go into the calls as named locals: g++ 12 frees a braced temporary
// passed straight to a coroutine inside a co_await expression twice.

namespace vesk::proc_sdk {
namespace {

using Outcome = vesk::Result<void>;

Outcome failure(std::string text) {
    return Outcome(boost::system::in_place_error, Error{std::move(text)});
}

Outcome failure(const openrpc::OpenRpcError& e) {
    return failure(e.display());
}

// One line on standard output, written at once: the process may end right after.
void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool is_one_of(const std::optional<std::string>& state, std::string_view a, std::string_view b,
               std::string_view c = {}) {
    if (!state)
        return false;
    return *state == a || *state == b || (!c.empty() && *state == c);
}

// What one poll of a wait saw: keep polling, or the wait's outcome.
using Verdict = std::optional<Outcome>;

Verdict judge_running(const std::string& name, const ServiceStatusOutput& status) {
    if (is_one_of(status.state, "running", "ok")) {
        print_line(name + " started successfully (pid: " + optional_form(status.pid) + ")");
        return Outcome();
    }
    if (is_one_of(status.state, "error", "failed")) {
        return failure(name + ": startup failed \u2014 service entered state '" + *status.state +
                       "'");
    }
    return std::nullopt;
}

Verdict judge_exited(const std::string& name, const ServiceStatusOutput& status) {
    if (is_one_of(status.state, "exited", "halted")) {
        print_line(name + " stopped successfully");
        return Outcome();
    }
    if (is_one_of(status.state, "error", "failed")) {
        return failure(name + ": stop failed \u2014 service entered error state");
    }
    return std::nullopt;
}

using Judge = Verdict (*)(const std::string&, const ServiceStatusOutput&);

// Polls until `judge` gives an outcome or the deadline passes. The deadline is
// checked before each query, strictly later counting as passed.
boost::asio::awaitable<Outcome> poll_until(VeskProcRPCAPIClient client, std::string name,
                                           std::uint64_t timeout_secs, const PollClock& clock,
                                           Judge judge, std::string timeout_message) {
    const auto deadline = clock.now() + std::chrono::seconds(timeout_secs);
    for (;;) {
        if (clock.now() > deadline)
            co_return failure(std::move(timeout_message));
        ServiceStatusInput query{name, std::nullopt};
        RpcResult<ServiceStatusOutput> status = co_await client.service_status(std::move(query));
        if (!status)
            co_return failure(status.error());
        if (Verdict verdict = judge(name, *status))
            co_return std::move(*verdict);
        co_await clock.sleep(poll_interval);
    }
}

}  // namespace

std::string optional_form(const std::optional<std::int64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

boost::asio::awaitable<Outcome> wait_running(VeskProcRPCAPIClient client, std::string name,
                                             std::uint64_t timeout_secs, const PollClock& clock) {
    std::string timeout_message = fmt::format(
        "{}: startup timeout ({}s) \u2014 service did not reach running state", name, timeout_secs);
    co_return co_await poll_until(std::move(client), std::move(name), timeout_secs, clock,
                                  judge_running, std::move(timeout_message));
}

boost::asio::awaitable<Outcome> wait_exited(VeskProcRPCAPIClient client, std::string name,
                                            std::uint64_t timeout_secs, const PollClock& clock) {
    std::string timeout_message = fmt::format(
        "{}: stop timeout ({}s) \u2014 service did not stop gracefully", name, timeout_secs);
    co_return co_await poll_until(std::move(client), std::move(name), timeout_secs, clock,
                                  judge_exited, std::move(timeout_message));
}

boost::asio::awaitable<Outcome> restart_service(VeskProcRPCAPIClient client,
                                                ServiceDefinition definition, std::string name,
                                                std::uint64_t timeout_secs,
                                                const PollClock& clock) {
    for (ActionSpec& action : definition.actions) {
        ActionSetInput input{std::move(action), std::nullopt};
        auto set = co_await client.action_set(std::move(input));
        if (!set)
            co_return failure(set.error());
    }
    ServiceSetInput service_input{std::move(definition.config)};
    auto service = co_await client.service_set(std::move(service_input));
    if (!service)
        co_return failure(service.error());
    ServiceStatusInput restart_input{name, std::nullopt};
    auto restarted = co_await client.service_restart(std::move(restart_input));
    if (!restarted)
        co_return failure(restarted.error());
    co_return co_await wait_running(std::move(client), std::move(name), timeout_secs, clock);
}

boost::asio::awaitable<Outcome> stop_service(VeskProcRPCAPIClient client, std::string name,
                                             std::uint64_t timeout_secs, const PollClock& clock) {
    ServiceStatusInput query{name, std::nullopt};
    auto status = co_await client.service_status(std::move(query));
    if (!status)
        co_return failure(status.error());
    if (is_one_of(status->state, "created", "exited", "halted")) {
        print_line(name + " is already stopped");
        co_return Outcome();
    }
    ServiceStopInput stop_input{name, std::nullopt, std::nullopt};
    auto stopped = co_await client.service_stop(std::move(stop_input));
    if (!stopped)
        co_return failure(stopped.error());
    co_return co_await wait_exited(std::move(client), std::move(name), timeout_secs, clock);
}

}  // namespace vesk::proc_sdk
