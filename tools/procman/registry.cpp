/*
 * Keeps named actions and services and drives at most one child process per service through
 * ProcessControl. Requests enter through call, are checked with Params before anything is stored,
 * and come back as a Reply. A child's life then goes on by callbacks: start records the pid and
 * run id, on_healthy or on_unhealthy settles a starting run, and on_exit clears the pid and either
 * starts the pending restart or records the final state. The flags stop_requested and
 * restart_pending carry a request's intent to that later exit. The maps have no lock, so calls and
 * callbacks must come from one thread.
 */
#include "registry.hpp"

#include "command.hpp"
#include "params.hpp"
#include "vesk/proc_sdk/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <utility>

namespace vesk::procman {
namespace {

namespace json = boost::json;
namespace sdk = vesk::proc_sdk;

void note(const std::string& line) {
    std::fprintf(stderr, "vesk_proc_standin: %s\n", line.c_str());
    std::fflush(stderr);
}

// A success carries a result and code 0; error leaves the result empty, so the presence of a
// result tells the two apart.
Reply ok(json::value result) {
    return Reply{std::move(result), 0, {}};
}
Reply error(std::int64_t code, std::string message) {
    return Reply{std::nullopt, code, std::move(message)};
}
Reply invalid(std::string detail) {
    return error(invalid_params_code, "Invalid params: " + detail);
}

// The action's health check: at most one, and only a socket this manager can
// probe. The check's timeout is not read: a probe is a non-blocking connect,
// which a Unix socket answers at once.
std::optional<HealthProbe> read_health(Params& definition) {
    const std::vector<const json::value*> checks = definition.optional_list("health_checks");
    if (checks.empty())
        return std::nullopt;
    if (checks.size() > 1) {
        definition.fail("only one health check per action is run here");
        return std::nullopt;
    }
    Params check = definition.element(*checks.front(), "health_checks", 0);
    HealthProbe probe;
    probe.socket = check.text("openrpc_socket");
    Params policy = check.optional_nested("health_check_policy");
    const auto start_period = policy.optional_int("start_period_ms");
    const auto interval = policy.optional_int("interval_ms");
    const auto retries = policy.optional_int("retries");
    // action_set looks only at definition.problem(), so the policy's problems go to check here and
    // from check to definition below. The sign test must stay before definition.adopt(check).
    check.adopt(policy);
    for (const auto& value : {start_period, interval, retries}) {
        if (value && *value < 0)
            check.fail("health_check_policy values must not be negative");
    }
    definition.adopt(check);
    // A member left out keeps its HealthProbe default: with only interval_ms 500 given, the probe
    // has start period 0 ms, interval 500 ms and 3 retries.
    if (start_period)
        probe.start_period = std::chrono::milliseconds(*start_period);
    if (interval)
        probe.interval = std::chrono::milliseconds(*interval);
    if (retries)
        probe.retries = *retries;
    return probe;
}

}  // namespace

// Method names must match exactly, case included. A reply can precede the effect it promises:
// restarting a live service is answered before the old process has ended.
Reply Registry::call(std::string_view method, const json::value& params) {
    if (method == "action.set")
        return action_set(params);
    if (method == "service.set")
        return service_set(params);
    if (method == "service.restart")
        return service_restart(params);
    if (method == "service.status")
        return service_status(params);
    if (method == "service.stop")
        return service_stop(params);
    return error(method_not_found_code, "Method not found");
}

// Builds the whole Action aside and stores it only after the last check, so a refused call leaves
// an earlier action of that name as it was.
Reply Registry::action_set(const json::value& params) {
    Params p(params, "params");
    Params definition = p.nested("spec");
    const std::string name = definition.text("name");
    Action action;
    action.script = definition.text("script");
    action.env = definition.optional_text_map("env");
    const auto signal_name = definition.optional_text("stop_signal").value_or("SIGTERM");
    const auto timeout = definition.optional_int("stop_timeout_ms");
    action.health = read_health(definition);
    if (!definition.problem().empty())
        return invalid(definition.problem());
    const auto signal = signal_by_name(signal_name);
    if (!signal)
        return invalid("unknown stop_signal '" + signal_name + "'");
    if (timeout && *timeout < 0)
        return invalid("stop_timeout_ms must not be negative");
    action.stop_signal = *signal;
    if (timeout)
        action.stop_timeout = std::chrono::milliseconds(*timeout);
    // Replaces the entry as a whole; nothing is merged from the old one. A child already running
    // is not touched, but stop_process looks the action up by name, so its next stop uses the new
    // signal and timeout.
    actions_[name] = std::move(action);
    return ok(sdk::to_json(sdk::ActionSetOutput{true}));
}

Reply Registry::service_set(const json::value& params) {
    Params p(params, "params");
    Params config = p.nested("config");
    const std::string context = config.text("context_name");
    Params definition = config.nested("service");
    const std::string name = definition.text("name");
    std::vector<std::string> actions = definition.optional_texts("actions");
    // Both readers are checked before services_[name], which would otherwise create an entry for a
    // refused request.
    if (!config.problem().empty())
        return invalid(config.problem());
    if (!definition.problem().empty())
        return invalid(definition.problem());
    // For a known service only the context and action list change. Its pid, state and run id stay,
    // and the new actions take effect at the next start.
    Service& service = services_[name];  // a new service starts as "created"
    service.context = context;
    service.actions = std::move(actions);
    return ok(sdk::to_json(sdk::ServiceSetOutput{true}));
}

vesk::Result<std::string> Registry::action_of(const std::string& name,
                                              const Service& service) const {
    const auto fail = [](std::string text) {
        return vesk::Result<std::string>(boost::system::in_place_error, Error{std::move(text)});
    };
    // An empty list fails here as well, so front() below always has an element.
    if (service.actions.size() != 1) {
        return fail("service '" + name + "' must name exactly one action to run here");
    }
    if (actions_.count(service.actions.front()) == 0) {
        return fail("action '" + service.actions.front() + "' is not defined");
    }
    return vesk::Result<std::string>(boost::system::in_place_value, service.actions.front());
}

Reply Registry::service_restart(const json::value& params) {
    Params p(params, "params");
    const std::string name = p.text("name");
    if (!p.problem().empty())
        return invalid(p.problem());
    auto it = services_.find(name);
    if (it == services_.end())
        return error(unknown_service_code, "unknown service '" + name + "'");
    Service& service = it->second;
    // Checked before anything is stopped: a live process must not be ended for a restart that
    // could not start.
    if (auto runnable = action_of(name, service); !runnable) {
        return error(not_runnable_code, runnable.error().text);
    }
    // Taken after the checks, so refused requests use up no job id.
    const std::int64_t job_id = next_job_id_++;
    // Repeated restarts of a process that is still stopping each get a job id, but restart_pending
    // is one flag, so a single new process follows.
    if (service.pid) {
        // The new process follows once the old one has been reaped.
        service.restart_pending = true;
        service.state = "restarting";
        stop_process(service);
    } else {
        start(name, service);
    }
    return ok(sdk::to_json(sdk::ServiceRestartOutput{true, job_id}));
}

Reply Registry::service_status(const json::value& params) {
    Params p(params, "params");
    const std::string name = p.text("name");
    if (!p.problem().empty())
        return invalid(p.problem());
    auto it = services_.find(name);
    if (it == services_.end())
        return error(unknown_service_code, "unknown service '" + name + "'");
    const Service& service = it->second;
    sdk::ServiceStatusOutput out;
    out.current_run_id = service.current_run_id;
    out.name = name;
    // Present only while a child is unreaped. During "restarting" this is still the old process,
    // as is the run id above.
    if (service.pid)
        out.pid = static_cast<std::int64_t>(*service.pid);
    out.restarts = service.restarts;
    out.state = service.state;
    return ok(sdk::to_json(out));
}

Reply Registry::service_stop(const json::value& params) {
    Params p(params, "params");
    const std::string name = p.text("name");
    if (!p.problem().empty())
        return invalid(p.problem());
    auto it = services_.find(name);
    if (it == services_.end())
        return error(unknown_service_code, "unknown service '" + name + "'");
    Service& service = it->second;
    std::int64_t cancelled = 0;
    // Clearing the flag keeps on_exit from starting a new process. The reply counts it: restart
    // followed by stop before the old child ends gives 1, a plain stop gives 0.
    if (service.restart_pending) {
        service.restart_pending = false;
        cancelled = 1;
    }
    // With no child there is nothing to signal, and the state stays, for example "created" or
    // "failed".
    if (service.pid) {
        service.stop_requested = true;
        service.state = "stopping";
        stop_process(service);
    }
    return ok(sdk::to_json(sdk::ServiceStopOutput{true, cancelled}));
}

// Begins a new run; the caller must have made sure that no child is left, because the pid is
// overwritten. Failures end in state "failed" and a log line, not in an error to the caller, so a
// client learns of them through service.status.
void Registry::start(const std::string& name, Service& service) {
    service.stop_requested = false;
    service.restart_pending = false;
    // Counts attempts after the first, even ones that fail below: three calls of start leave
    // restarts at 2.
    if (service.started_before)
        ++service.restarts;
    service.started_before = true;
    // A fresh id for each attempt makes a probe left from an earlier run stop, since awaits_health
    // no longer finds its id.
    service.current_run_id = next_run_id_++;

    // Looked up again even though service_restart did so: a service.set may have changed the
    // action list while the old process was stopping.
    const auto runnable = action_of(name, service);
    if (!runnable) {
        service.state = "failed";
        note(name + ": " + runnable.error().text);
        return;
    }
    const Action& action = actions_.at(*runnable);
    const std::vector<std::string> argv = split_command(action.script);
    if (argv.empty()) {
        service.state = "failed";
        note(name + ": the command line is empty");
        return;
    }
    vesk::Result<pid_t> pid = processes_.spawn(argv, action.env);
    if (!pid) {
        service.state = "failed";
        note(name + ": cannot start " + argv.front() + ": " + pid.error().text);
        return;
    }
    service.pid = *pid;
    // Remembered apart from service.actions, which service.set can change while this child runs;
    // stop_process needs the action it was started with.
    service.running_action = *runnable;
    // The names of the variables set for it, not their values.
    std::string env_names;
    // Builds " (env: A B)" for variables A and B. The first name brings the opening text, later
    // ones a space, and the closing bracket is added below only if there was a name.
    for (const auto& [variable, value] : action.env)
        env_names += (env_names.empty() ? " (env: " : " ") + variable;
    note(name + ": started pid " + std::to_string(*pid) + ": " + action.script + env_names +
         (env_names.empty() ? "" : ")"));
    if (!action.health) {
        service.state = "running";
        return;
    }
    // Running only once the child serves: a daemon that dies at once, or
    // never opens its socket, must not be reported as started.
    service.state = "starting";
    // State, pid and socket are in place before watch_health, since a probe may ask awaits_health
    // at once and would give up on a run that is not "starting". The copied socket keeps log lines
    // right if the action is redefined.
    service.health_socket = action.health->socket;
    processes_.watch_health(*service.current_run_id, *action.health);
}

Registry::Service* Registry::starting_run(std::int64_t run_id, std::string* name) {
    for (auto& [service_name, service] : services_) {
        // The pid test lets the callers dereference service->pid. The name is written only on a
        // match.
        if (service.current_run_id == run_id && service.pid && service.state == "starting") {
            *name = service_name;
            return &service;
        }
    }
    return nullptr;
}

// A late result, after a stop, a restart or the child's exit, finds no starting run and changes
// nothing.
void Registry::on_healthy(std::int64_t run_id) {
    std::string name;
    Service* service = starting_run(run_id, &name);
    if (service == nullptr)
        return;
    service->state = "running";
    note(name + ": pid " + std::to_string(*service->pid) +
         " is healthy: " + service->health_socket + " accepts connections");
}

void Registry::on_unhealthy(std::int64_t run_id) {
    std::string name;
    Service* service = starting_run(run_id, &name);
    if (service == nullptr)
        return;
    // Failed, and stopped, so that nothing half-started keeps running.
    service->state = "failed";
    note(name + ": pid " + std::to_string(*service->pid) +
         " failed its health check: " + service->health_socket + " does not accept connections");
    // stop_requested is not set here, so unless a service.stop follows, on_exit keeps "failed"
    // even if the child exits with 0 on the signal.
    stop_process(*service);
}

bool Registry::awaits_health(std::int64_t run_id) const {
    for (const auto& [name, service] : services_) {
        // Must stay the same condition as in starting_run, or a probe could go on for a run whose
        // outcome would be ignored.
        if (service.current_run_id == run_id && service.pid && service.state == "starting")
            return true;
    }
    return false;
}

// Only sends the signal and sets the kill timer; the pid stays until on_exit reports the child
// reaped. Callers set the state and flags themselves, as they differ between stop, restart and a
// failed health check.
void Registry::stop_process(Service& service) {
    if (!service.pid)
        return;
    auto it = actions_.find(service.running_action);
    const Action fallback{};
    const Action& action = it != actions_.end() ? it->second : fallback;
    // The fallback action has stop_signal 0, which as a signal would do nothing to the process, so
    // SIGTERM takes its place.
    processes_.signal(*service.pid, action.stop_signal != 0 ? action.stop_signal : SIGTERM);
    processes_.kill_later(*service.pid, action.stop_timeout);
}

void Registry::on_exit(pid_t pid, int wait_status) {
    for (auto& [name, service] : services_) {
        if (service.pid != pid)
            continue;
        // Cleared before start, which sets the new pid, and so that a kill timer still waiting for
        // this pid finds it untracked.
        service.pid.reset();
        note(name + ": pid " + std::to_string(pid) +
             " ended: " + describe_wait_status(wait_status));
        // Comes before the exit status is judged: when a restart waits, how the old process ended
        // is only logged.
        if (service.restart_pending) {
            start(name, service);
            return;
        }
        const bool clean = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
        // A process stopped on request has done what was asked, whichever signal
        // ended it; only an error exit of its own counts as failed.
        const bool stopped = service.stop_requested && !WIFEXITED(wait_status);
        // One that ends while starting, or after its health check gave up,
        // never served: failed, however it ended.
        const bool served = service.state == "running" || service.stop_requested;
        // Exit 0 while running gives "exited"; so does death by SIGTERM after a stop request. Exit
        // 1 after a stop request, or exit 0 while still starting, gives "failed".
        service.state = served && (clean || stopped) ? "exited" : "failed";
        service.stop_requested = false;
        return;
    }
}

// True from start until on_exit, so also while the child is stopping.
bool Registry::is_tracked(pid_t pid) const {
    for (const auto& [name, service] : services_) {
        if (service.pid == pid)
            return true;
    }
    return false;
}

bool Registry::has_children() const {
    for (const auto& [name, service] : services_) {
        if (service.pid)
            return true;
    }
    return false;
}

void Registry::stop_all() {
    for (auto& [name, service] : services_) {
        // Otherwise on_exit would start a new child during shutdown, and has_children would stay
        // true.
        service.restart_pending = false;
        if (!service.pid)
            continue;
        service.stop_requested = true;
        service.state = "stopping";
        stop_process(service);
    }
}

}  // namespace vesk::procman
