/*
 * Starts and stops a service by sending requests to the manager and then polling its status until
 * a judge function gives an outcome or the deadline passes. Starting and stopping share one poll
 * loop and differ in the judge and the timeout message they hand to it. The Deadline is fixed once
 * and passed by value through the steps, so time spent on early calls shortens the later wait. The
 * overloads taking seconds only compute that deadline and forward. The clock travels by reference
 * through the coroutines, so it must outlive the operation.
 */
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

// An absent state matches nothing, so the judges poll on and stop_service goes on to send its
// stop. The emptiness check on `c` keeps a two-candidate call from matching a state that is an
// empty text.
bool is_one_of(const std::optional<std::string>& state, std::string_view a, std::string_view b,
               std::string_view c = {}) {
    if (!state)
        return false;
    return *state == a || *state == b || (!c.empty() && *state == c);
}

// What one poll of a wait saw: keep polling, or the wait's outcome.
using Verdict = std::optional<Outcome>;

// A state outside both pairs, or an absent one, gives nullopt and the loop polls again.
Verdict judge_running(const std::string& name, const ServiceStatusOutput& status) {
    if (is_one_of(status.state, "running", "ok")) {
        print_line(name + " started successfully (pid: " + optional_form(status.pid) + ")");
        // This is a Verdict holding a successful Outcome, which ends the wait; an empty Verdict
        // would continue it.
        return Outcome();
    }
    if (is_one_of(status.state, "error", "failed")) {
        // Dereferencing needs a present state, which a true is_one_of implies.
        return failure(name + ": startup failed \u2014 service entered state '" + *status.state +
                       "'");
    }
    return std::nullopt;
}

// An error state ends the wait at once instead of running into the deadline. "created" counts as
// stopped in stop_service but not here, where it means another poll.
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

// A call's failure as the operation reports it: a call cut off by the
// deadline ends the operation with its timeout message.
Outcome call_failure(const openrpc::OpenRpcError& e, const std::string& timeout_message) {
    if (e.kind == openrpc::OpenRpcError::Kind::Timeout)
        return failure(timeout_message);
    // Other kinds of failure keep their own display text.
    return failure(e);
}

// Polls until `judge` gives an outcome or the deadline passes. The deadline is
// checked before each query, strictly later counting as passed.
boost::asio::awaitable<Outcome> poll_until(VeskProcRPCAPIClient client, std::string name,
                                           Deadline deadline, const PollClock& clock, Judge judge,
                                           std::string timeout_message) {
    for (;;) {
        // On a clock moved only by sleeping, with a 1 s timeout and calls that succeed, the
        // queries happen at 0, 500 and 1000 ms, because 1000 is not later than the deadline. The
        // check at 1500 ms then gives the timeout.
        if (clock.now() > deadline.at)
            co_return failure(std::move(timeout_message));
        // The name is copied in each round, since the judge and the next query still need it.
        ServiceStatusInput query{name, std::nullopt};
        RpcResult<ServiceStatusOutput> status =
            co_await client.service_status(std::move(query), clock.call_deadline(deadline.at));
        // A failed status call ends the wait; it is not retried on the next round.
        if (!status)
            co_return call_failure(status.error(), timeout_message);
        // The condition tests whether there is a verdict, not whether it is a success, so a
        // failure outcome leaves the loop here too.
        if (Verdict verdict = judge(name, *status))
            co_return std::move(*verdict);
        // The pause is not shortened to fit the deadline, so the timeout may be reported up to
        // about one interval late.
        co_await clock.sleep(poll_interval);
    }
}

boost::asio::awaitable<vesk::Result<VeskProcRPCAPIClient>> connect_within(
    std::string socket_path, Deadline deadline, const PollClock& clock,
    std::string timeout_message) {
    using Connected = vesk::Result<VeskProcRPCAPIClient>;
    auto client = co_await VeskProcRPCAPIClient::connect_socket(std::move(socket_path),
                                                                clock.call_deadline(deadline.at));
    if (!client) {
        // call_failure yields a Result without a value, so its error is wrapped again in the type
        // that would carry the client.
        Outcome failed = call_failure(client.error(), timeout_message);
        co_return Connected(boost::system::in_place_error, failed.error());
    }
    co_return Connected(boost::system::in_place_value, std::move(*client));
}

}  // namespace

std::string optional_form(const std::optional<std::int64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

Deadline deadline_after(std::uint64_t timeout_secs, const PollClock& clock) {
    // The seconds are stored beside the instant because the timeout messages show the duration
    // asked for, which the instant alone cannot give back.
    return Deadline{clock.now() + std::chrono::seconds(timeout_secs), timeout_secs};
}

std::string startup_timeout_message(std::string_view name, std::uint64_t timeout_secs) {
    return fmt::format("{}: startup timeout ({}s) \u2014 service did not reach running state", name,
                       timeout_secs);
}

std::string stop_timeout_message(std::string_view name, std::uint64_t timeout_secs) {
    return fmt::format("{}: stop timeout ({}s) \u2014 service did not stop gracefully", name,
                       timeout_secs);
}

boost::asio::awaitable<vesk::Result<VeskProcRPCAPIClient>> connect_for_start(
    std::string socket_path, std::string name, Deadline deadline, const PollClock& clock) {
    // The name serves only this message; the probe itself does not use it.
    std::string timeout_message = startup_timeout_message(name, deadline.timeout_secs);
    co_return co_await connect_within(std::move(socket_path), deadline, clock,
                                      std::move(timeout_message));
}

boost::asio::awaitable<vesk::Result<VeskProcRPCAPIClient>> connect_for_stop(
    std::string socket_path, std::string name, Deadline deadline, const PollClock& clock) {
    std::string timeout_message = stop_timeout_message(name, deadline.timeout_secs);
    co_return co_await connect_within(std::move(socket_path), deadline, clock,
                                      std::move(timeout_message));
}

boost::asio::awaitable<Outcome> wait_running(VeskProcRPCAPIClient client, std::string name,
                                             Deadline deadline, const PollClock& clock) {
    // Built first, because the call below moves the name away.
    std::string timeout_message = startup_timeout_message(name, deadline.timeout_secs);
    co_return co_await poll_until(std::move(client), std::move(name), deadline, clock,
                                  judge_running, std::move(timeout_message));
}

boost::asio::awaitable<Outcome> wait_running(VeskProcRPCAPIClient client, std::string name,
                                             std::uint64_t timeout_secs, const PollClock& clock) {
    // An awaitable starts running only when awaited, so the timeout counts from that moment and
    // not from the creation of the coroutine.
    const Deadline deadline = deadline_after(timeout_secs, clock);
    co_return co_await wait_running(std::move(client), std::move(name), deadline, clock);
}

boost::asio::awaitable<Outcome> wait_exited(VeskProcRPCAPIClient client, std::string name,
                                            Deadline deadline, const PollClock& clock) {
    std::string timeout_message = stop_timeout_message(name, deadline.timeout_secs);
    co_return co_await poll_until(std::move(client), std::move(name), deadline, clock, judge_exited,
                                  std::move(timeout_message));
}

boost::asio::awaitable<Outcome> wait_exited(VeskProcRPCAPIClient client, std::string name,
                                            std::uint64_t timeout_secs, const PollClock& clock) {
    const Deadline deadline = deadline_after(timeout_secs, clock);
    co_return co_await wait_exited(std::move(client), std::move(name), deadline, clock);
}

boost::asio::awaitable<Outcome> restart_service(VeskProcRPCAPIClient client,
                                                ServiceDefinition definition, std::string name,
                                                Deadline deadline, const PollClock& clock) {
    const std::string timeout_message = startup_timeout_message(name, deadline.timeout_secs);
    // Captures the parameters by reference; they live in this coroutine's frame, so the lambda
    // must not be kept beyond it.
    const auto until = [&] { return clock.call_deadline(deadline.at); };
    // The specs are moved out one by one, which uses up the definition. Actions go first because
    // the service refers to them by name.
    for (ActionSpec& action : definition.actions) {
        ActionSetInput input{std::move(action), std::nullopt};
        auto set = co_await client.action_set(std::move(input), until());
        if (!set)
            co_return call_failure(set.error(), timeout_message);
    }
    ServiceSetInput service_input{std::move(definition.config)};
    auto service = co_await client.service_set(std::move(service_input), until());
    if (!service)
        co_return call_failure(service.error(), timeout_message);
    // The name is copied here because wait_running still needs it.
    ServiceStatusInput restart_input{name, std::nullopt};
    auto restarted = co_await client.service_restart(std::move(restart_input), until());
    if (!restarted)
        co_return call_failure(restarted.error(), timeout_message);
    // The wait gets what the calls left over: with a 30 s deadline and 4 s spent above, 26 s
    // remain for polling.
    co_return co_await wait_running(std::move(client), std::move(name), deadline, clock);
}

boost::asio::awaitable<Outcome> restart_service(VeskProcRPCAPIClient client,
                                                ServiceDefinition definition, std::string name,
                                                std::uint64_t timeout_secs,
                                                const PollClock& clock) {
    const Deadline deadline = deadline_after(timeout_secs, clock);
    co_return co_await restart_service(std::move(client), std::move(definition), std::move(name),
                                       deadline, clock);
}

boost::asio::awaitable<Outcome> stop_service(VeskProcRPCAPIClient client, std::string name,
                                             Deadline deadline, const PollClock& clock) {
    const std::string timeout_message = stop_timeout_message(name, deadline.timeout_secs);
    ServiceStatusInput query{name, std::nullopt};
    auto status =
        co_await client.service_status(std::move(query), clock.call_deadline(deadline.at));
    if (!status)
        co_return call_failure(status.error(), timeout_message);
    // Other states, including "error" and an absent one, go on to the stop request.
    if (is_one_of(status->state, "created", "exited", "halted")) {
        print_line(name + " is already stopped");
        co_return Outcome();
    }
    // The absent context and remove_jobs are left out of the parameters, so only the name is sent.
    ServiceStopInput stop_input{name, std::nullopt, std::nullopt};
    auto stopped =
        co_await client.service_stop(std::move(stop_input), clock.call_deadline(deadline.at));
    if (!stopped)
        co_return call_failure(stopped.error(), timeout_message);
    // The stop reply does not end the operation; success is reported once a poll sees "exited" or
    // "halted".
    co_return co_await wait_exited(std::move(client), std::move(name), deadline, clock);
}

boost::asio::awaitable<Outcome> stop_service(VeskProcRPCAPIClient client, std::string name,
                                             std::uint64_t timeout_secs, const PollClock& clock) {
    const Deadline deadline = deadline_after(timeout_secs, clock);
    co_return co_await stop_service(std::move(client), std::move(name), deadline, clock);
}

}  // namespace vesk::proc_sdk
