#pragma once
// Registering, (re)starting and stopping a service through the manager, and
// waiting for the outcome by polling its status every 500 ms until a deadline.
// Failures are plain errors: a call's OpenRpcError display text, or one of the
// messages of the waits. The outcome lines go to standard output.
#include "vesk/core/error.hpp"
#include "vesk/proc_sdk/builders.hpp"
#include "vesk/proc_sdk/openrpc_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::proc_sdk {

inline constexpr std::chrono::milliseconds poll_interval{500};

// The time source and the pause between polls. The waits use the monotonic
// clock; tests substitute a clock that moves only when the waits sleep.
class PollClock {
  public:
    virtual ~PollClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const = 0;
    // The instant of std::chrono::steady_clock by which a call to the manager
    // must be over for the operation to end by `deadline` of this clock; the
    // calls wait on real timers.
    virtual std::chrono::steady_clock::time_point call_deadline(
        std::chrono::steady_clock::time_point deadline) const = 0;
};

// std::chrono::steady_clock and an asio timer on the calling coroutine's executor.
const PollClock& steady_poll_clock();

// One deadline for a whole operation: every call to the manager, the polls
// and their pauses. A call still waiting when it passes is cut off and the
// operation ends with its timeout message, as if the deadline had passed
// between two polls, so a manager that never answers cannot hold it longer.
struct Deadline {
    std::chrono::steady_clock::time_point at;  // on the waits' clock
    std::uint64_t timeout_secs;                // as the timeout message shows it
};
Deadline deadline_after(std::uint64_t timeout_secs, const PollClock& clock = steady_poll_clock());

// "<name>: startup timeout (30s) — service did not reach running state" and
// "<name>: stop timeout (15s) — service did not stop gracefully".
std::string startup_timeout_message(std::string_view name, std::uint64_t timeout_secs);
std::string stop_timeout_message(std::string_view name, std::uint64_t timeout_secs);

// VeskProcRPCAPIClient::connect_socket within the deadline of a start or a
// stop of `name`; a probe cut off by it ends with that timeout message.
boost::asio::awaitable<vesk::Result<VeskProcRPCAPIClient>> connect_for_start(
    std::string socket_path, std::string name, Deadline deadline,
    const PollClock& clock = steady_poll_clock());
boost::asio::awaitable<vesk::Result<VeskProcRPCAPIClient>> connect_for_stop(
    std::string socket_path, std::string name, Deadline deadline,
    const PollClock& clock = steady_poll_clock());

// "action.set" for each action, "service.set", "service.restart", then
// wait_running, all within one deadline. Stops at the first failed call;
// nothing sent is undone.
boost::asio::awaitable<vesk::Result<void>> restart_service(
    VeskProcRPCAPIClient client, ServiceDefinition definition, std::string name, Deadline deadline,
    const PollClock& clock = steady_poll_clock());
// The same with a deadline `timeout_secs` from now.
boost::asio::awaitable<vesk::Result<void>> restart_service(
    VeskProcRPCAPIClient client, ServiceDefinition definition, std::string name,
    std::uint64_t timeout_secs, const PollClock& clock = steady_poll_clock());

// "service.status"; "<name> is already stopped" for a service that never ran or
// has ended, otherwise "service.stop" and wait_exited, all within one deadline.
boost::asio::awaitable<vesk::Result<void>> stop_service(
    VeskProcRPCAPIClient client, std::string name, Deadline deadline,
    const PollClock& clock = steady_poll_clock());
boost::asio::awaitable<vesk::Result<void>> stop_service(
    VeskProcRPCAPIClient client, std::string name, std::uint64_t timeout_secs,
    const PollClock& clock = steady_poll_clock());

boost::asio::awaitable<vesk::Result<void>> wait_running(
    VeskProcRPCAPIClient client, std::string name, Deadline deadline,
    const PollClock& clock = steady_poll_clock());
boost::asio::awaitable<vesk::Result<void>> wait_running(
    VeskProcRPCAPIClient client, std::string name, std::uint64_t timeout_secs,
    const PollClock& clock = steady_poll_clock());

boost::asio::awaitable<vesk::Result<void>> wait_exited(
    VeskProcRPCAPIClient client, std::string name, Deadline deadline,
    const PollClock& clock = steady_poll_clock());
boost::asio::awaitable<vesk::Result<void>> wait_exited(
    VeskProcRPCAPIClient client, std::string name, std::uint64_t timeout_secs,
    const PollClock& clock = steady_poll_clock());

// "Some(4321)" or "None", as the start message shows the pid.
std::string optional_form(const std::optional<std::int64_t>& value);

}  // namespace vesk::proc_sdk
