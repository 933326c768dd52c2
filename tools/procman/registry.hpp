#pragma once
// The stand-in manager's state and its five methods: stored actions and
// services, and one child process per running service. Processes are started
// and signalled through ProcessControl, so the bookkeeping is tested without
// real children; the server reports every reaped child through on_exit.
//
// States: "created" (defined, never started), "starting" (child alive, its
// health check's socket not yet accepting), "running" (with its pid),
// "stopping" (stop signal sent), "restarting" (old process stopping, new one
// to follow), "exited" (ended with status 0 after it ran, or stopped on
// request), "failed" (could not start, ended before it served, its health
// check gave up, or ended badly on its own). A child whose action has no
// health check counts as running once it has been started.
#include "vesk/core/error.hpp"

#include <boost/json/value.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::procman {

inline constexpr std::int64_t invalid_params_code = -32602;
inline constexpr std::int64_t method_not_found_code = -32601;
inline constexpr std::int64_t unknown_service_code = -32001;
inline constexpr std::int64_t not_runnable_code = -32002;

// Used when an action names no stop timeout.
inline constexpr std::chrono::milliseconds default_stop_timeout{10000};
// Used when a health check names no policy, or leaves a member out.
inline constexpr std::chrono::milliseconds default_health_start_period{0};
inline constexpr std::chrono::milliseconds default_health_interval{2000};
inline constexpr std::int64_t default_health_retries = 3;

// How a started child is seen to serve: its socket accepts a connection.
// Failures during the start period do not count; after it, `retries` more
// failed probes `interval` apart give up.
struct HealthProbe {
    std::string socket;
    std::chrono::milliseconds start_period = default_health_start_period;
    std::chrono::milliseconds interval = default_health_interval;
    std::int64_t retries = default_health_retries;
};

// Variables set for a child on top of the manager's own environment.
using Env = std::map<std::string, std::string>;

class ProcessControl {
  public:
    virtual ~ProcessControl() = default;
    // Starts argv[0] (looked up in PATH when it has no slash) with argv, in
    // the manager's environment with `env` set over it.
    virtual vesk::Result<pid_t> spawn(const std::vector<std::string>& argv, const Env& env) = 0;
    virtual void signal(pid_t pid, int sig) = 0;
    // Sends SIGKILL after `delay` unless the child has been reaped by then.
    virtual void kill_later(pid_t pid, std::chrono::milliseconds delay) = 0;
    // Probes until the run is healthy or the probe gives up, and reports the
    // outcome through Registry::on_healthy or on_unhealthy; stops early when
    // Registry::awaits_health says the run no longer waits.
    virtual void watch_health(std::int64_t run_id, const HealthProbe& probe) = 0;
};

// A method's answer: a result, or a JSON-RPC error.
struct Reply {
    std::optional<boost::json::value> result;
    std::int64_t code = 0;
    std::string message;
};

class Registry {
  public:
    explicit Registry(ProcessControl& processes) : processes_(processes) {}

    Reply call(std::string_view method, const boost::json::value& params);
    // A child has ended; `wait_status` as waitpid gives it.
    void on_exit(pid_t pid, int wait_status);
    // The health check of run `run_id` passed, or gave up. Either is ignored
    // unless that run is still starting.
    void on_healthy(std::int64_t run_id);
    void on_unhealthy(std::int64_t run_id);
    bool awaits_health(std::int64_t run_id) const;

    bool is_tracked(pid_t pid) const;
    bool has_children() const;
    // Shutdown: every running child gets its stop signal and its kill timer.
    void stop_all();

  private:
    struct Action {
        std::string script;
        Env env;
        int stop_signal = 0;
        std::chrono::milliseconds stop_timeout = default_stop_timeout;
        std::optional<HealthProbe> health;
    };
    struct Service {
        std::string context;
        std::vector<std::string> actions;
        std::string state = "created";
        std::optional<pid_t> pid;
        std::optional<std::int64_t> current_run_id;
        std::int64_t restarts = 0;
        bool started_before = false;
        bool stop_requested = false;
        bool restart_pending = false;
        std::string running_action;  // the action of the current process
        std::string health_socket;   // what its health check probes, while starting
    };

    Reply action_set(const boost::json::value& params);
    Reply service_set(const boost::json::value& params);
    Reply service_restart(const boost::json::value& params);
    Reply service_status(const boost::json::value& params);
    Reply service_stop(const boost::json::value& params);

    // The single action a service runs, or why it cannot run.
    vesk::Result<std::string> action_of(const std::string& name, const Service& service) const;
    void start(const std::string& name, Service& service);
    // The service whose current run is `run_id` and still starting, if any.
    Service* starting_run(std::int64_t run_id, std::string* name);
    void stop_process(Service& service);

    ProcessControl& processes_;
    std::map<std::string, Action> actions_;
    std::map<std::string, Service> services_;
    std::int64_t next_job_id_ = 1;
    std::int64_t next_run_id_ = 1;
};

}  // namespace vesk::procman
