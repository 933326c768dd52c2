// The stand-in manager's bookkeeping with a fake process control: what it
// starts, signals and reports, method by method.
#include "registry.hpp"
#include "rpc.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>

namespace vesk::procman {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Records what the registry asks for and touches no real process. Nothing happens by itself
// afterwards: a test plays the operating system and the health prober by calling on_exit,
// on_healthy and on_unhealthy.
class FakeProcesses final : public ProcessControl {
  public:
    vesk::Result<pid_t> spawn(const std::vector<std::string>& argv, const Env& env) override {
        spawned.push_back(argv);
        envs.push_back(env);
        // The attempt is recorded before the failure is returned, so spawned and envs list failed
        // starts too.
        if (fail_spawn) {
            return vesk::Result<pid_t>(boost::system::in_place_error,
                                       Error{"No such file or directory"});
        }
        // Successful starts get 100, 101 and so on, which is why the tests can name the first
        // child 100. A failed start uses up no pid.
        return next_pid++;
    }
    void signal(pid_t pid, int sig) override { signals.emplace_back(pid, sig); }
    // No timer runs here. A test that wants the kill to have happened passes killed_by(SIGKILL) to
    // on_exit.
    void kill_later(pid_t pid, std::chrono::milliseconds delay) override {
        kills.emplace_back(pid, delay);
    }
    void watch_health(std::int64_t run_id, const HealthProbe& probe) override {
        watches.emplace_back(run_id, probe);
    }

    std::vector<std::vector<std::string>> spawned;
    std::vector<Env> envs;
    std::vector<std::pair<pid_t, int>> signals;
    std::vector<std::pair<pid_t, std::chrono::milliseconds>> kills;
    std::vector<std::pair<std::int64_t, HealthProbe>> watches;
    pid_t next_pid = 100;
    bool fail_spawn = false;
};

// Builds a wait status as Linux lays it out: the exit code sits in bits 8 to 15 and the low seven
// bits are zero for a normal exit. exited_with(2) is 0x200, from which WEXITSTATUS reads 2.
int exited_with(int code) {
    return code << 8;
}
// A death by signal has the signal number in the low seven bits, so killed_by(SIGTERM) is plain
// 15, without the core dump flag 0x80.
int killed_by(int sig) {
    return sig;
}

class RegistryTest : public ::testing::Test {
  protected:
    // Must stay declared before registry_, which is constructed from it; members are built in
    // declaration order and destroyed in reverse.
    FakeProcesses processes_;
    Registry registry_{processes_};

    // The result as compact JSON, or "error <code>: <message>".
    std::string call(std::string_view method, std::string_view params) {
        const Reply r = registry_.call(method, json::parse(params));
        if (r.result)
            return json::serialize(*r.result);
        return "error " + std::to_string(r.code) + ": " + r.message;
    }
    // Tests that compare this whole text also check which members are absent: pid is gone once the
    // process has ended, and current_run_id does not appear before the first run.
    std::string status() { return call("service.status", R"({"name":"svc"})"); }

    // action_extra is spliced into the spec object right after script, so it must begin with a
    // comma and hold whole members: ,"stop_timeout_ms":250 gives
    // {"spec":{"name":"act","script":"/bin/prog --x 1","stop_timeout_ms":250}}. A second call
    // replaces the definition. A failing ASSERT_EQ leaves only this function, and the calling test
    // goes on.
    void define(std::string_view action_extra = "") {
        ASSERT_EQ(
            call("action.set", std::string(R"({"spec":{"name":"act","script":"/bin/prog --x 1")") +
                                   std::string(action_extra) + "}}"),
            R"({"ok":true})");
        ASSERT_EQ(
            call(
                "service.set",
                R"({"config":{"context_name":"core","service":{"name":"svc","actions":["act"]}}})"),
            R"({"ok":true})");
    }
};

// The health check the proxy registers, on a socket of its own.
const std::string health_check =
    R"(,"health_checks":[{"action":"act","health_check_policy":{"interval_ms":2000,"retries":3,)"
    R"("start_period_ms":3000,"timeout_ms":5000},"openrpc_socket":"/run/p.sock"}])";

// Defining an action and a service only stores them; no process starts until service.restart.
TEST_F(RegistryTest, DefinedServiceIsCreated) {
    define();
    EXPECT_EQ(status(), R"({"name":"svc","restarts":0,"state":"created"})");
    EXPECT_TRUE(processes_.spawned.empty());
}

// service.restart is also how a service is first started, and that first start leaves restarts at
// 0. The job_id in the reply matches the current_run_id seen afterwards.
TEST_F(RegistryTest, RestartRunsTheActionSplitAtSpaces) {
    define();
    EXPECT_EQ(call("service.restart", R"({"name":"svc"})"), R"({"ok":true,"job_id":1})");
    ASSERT_EQ(processes_.spawned.size(), 1u);
    EXPECT_EQ(processes_.spawned[0], (std::vector<std::string>{"/bin/prog", "--x", "1"}));
    EXPECT_EQ(status(),
              R"({"current_run_id":1,"name":"svc","pid":100,"restarts":0,"state":"running"})");
    EXPECT_TRUE(registry_.is_tracked(100));

    // Reporting the exit removes the pid and the child, while current_run_id stays and names the
    // run that ended.
    registry_.on_exit(100, exited_with(0));
    EXPECT_EQ(status(), R"({"current_run_id":1,"name":"svc","restarts":0,"state":"exited"})");
    EXPECT_FALSE(registry_.has_children());
}

// Each start takes the environment from the action as it is defined at that moment, so the second
// run sees the redefinition.
TEST_F(RegistryTest, TheActionsEnvironmentGoesToItsProcess) {
    define(R"(,"env":{"VESK_LOG":"debug","HOME":"/home/u"})");
    call("service.restart", R"({"name":"svc"})");
    ASSERT_EQ(processes_.envs.size(), 1u);
    EXPECT_EQ(processes_.envs[0], (Env{{"HOME", "/home/u"}, {"VESK_LOG", "debug"}}));
    // An action without one runs in the manager's environment alone.
    define();
    // The first child has to be reported as ended here. Otherwise the next restart would wait for
    // it and no second spawn would be recorded.
    registry_.on_exit(100, exited_with(0));
    call("service.restart", R"({"name":"svc"})");
    ASSERT_EQ(processes_.envs.size(), 2u);
    EXPECT_TRUE(processes_.envs[1].empty());
}

// With a health check a successful spawn is not enough for "running": the run stays in "starting",
// its probe is handed to watch_health, and on_healthy for that run id completes the start.
TEST_F(RegistryTest, WithAHealthCheckRunningWaitsForTheSocket) {
    define(health_check);
    call("service.restart", R"({"name":"svc"})");
    EXPECT_EQ(status(),
              R"({"current_run_id":1,"name":"svc","pid":100,"restarts":0,"state":"starting"})");
    ASSERT_EQ(processes_.watches.size(), 1u);
    const auto& [run_id, probe] = processes_.watches[0];
    EXPECT_EQ(run_id, 1);
    EXPECT_EQ(probe.socket, "/run/p.sock");
    EXPECT_EQ(probe.start_period, 3000ms);
    EXPECT_EQ(probe.interval, 2000ms);
    EXPECT_EQ(probe.retries, 3);
    // The answer is per run: true while the run is starting, false once a health result has come
    // in or the run is being stopped.
    EXPECT_TRUE(registry_.awaits_health(1));

    registry_.on_healthy(1);
    EXPECT_EQ(json::parse(status()).at("state"), "running");
    EXPECT_FALSE(registry_.awaits_health(1));
    registry_.on_exit(100, exited_with(0));
    EXPECT_EQ(json::parse(status()).at("state"), "exited");
}

// A check that names only its socket is accepted, and the missing policy is filled in from the
// default constants.
TEST_F(RegistryTest, HealthCheckWithoutPolicyUsesTheDefaults) {
    define(R"(,"health_checks":[{"openrpc_socket":"p.sock"}])");
    call("service.restart", R"({"name":"svc"})");
    ASSERT_EQ(processes_.watches.size(), 1u);
    const HealthProbe& probe = processes_.watches[0].second;
    EXPECT_EQ(probe.socket, "p.sock");
    EXPECT_EQ(probe.start_period, default_health_start_period);
    EXPECT_EQ(probe.interval, default_health_interval);
    EXPECT_EQ(probe.retries, default_health_retries);
}

// How a child that has a health check ends, and what that leaves.
struct StartingExitCase {
    std::string name;
    std::string before;  // "", "healthy", "unhealthy", "stop"
    // Raw wait status for on_exit, made with exited_with or killed_by.
    int wait_status;
    std::string state;
};

class RegistryStartingTest : public RegistryTest,
                             public ::testing::WithParamInterface<StartingExitCase> {};

// Each row starts run 1 as pid 100 in "starting", applies one step and then ends the process. The
// step matters as much as the wait status: exit code 0 gives "failed" before the socket has
// accepted and "exited" after it.
TEST_P(RegistryStartingTest, EndStateOfAChildWithAHealthCheck) {
    const auto& c = GetParam();
    define(health_check);
    call("service.restart", R"({"name":"svc"})");
    // An empty `before` matches none of the three steps, so the child ends while still "starting".
    if (c.before == "healthy")
        registry_.on_healthy(1);
    if (c.before == "unhealthy")
        registry_.on_unhealthy(1);
    if (c.before == "stop")
        call("service.stop", R"({"name":"svc"})");
    registry_.on_exit(100, c.wait_status);
    EXPECT_EQ(json::parse(status()).at("state"), c.state.c_str());
    // A late report for the ended run changes nothing.
    registry_.on_healthy(1);
    EXPECT_EQ(json::parse(status()).at("state"), c.state.c_str());
}

// The last two rows share the wait status 15 and differ in the end state: after service.stop the
// death was asked for and gives "exited", while after on_unhealthy the failure is kept. The names
// become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryStartingTest,
    ::testing::Values(
        // Ended before its socket accepted: it never served.
        StartingExitCase{"dies_at_once", "", exited_with(2), "failed"},
        StartingExitCase{"ends_cleanly_before_serving", "", exited_with(0), "failed"},
        StartingExitCase{"killed_before_serving", "", killed_by(SIGSEGV), "failed"},
        StartingExitCase{"ends_after_serving", "healthy", exited_with(0), "exited"},
        StartingExitCase{"crashes_after_serving", "healthy", exited_with(1), "failed"},
        StartingExitCase{"stopped_while_starting", "stop", killed_by(SIGTERM), "exited"},
        // The health check gave up and the manager stopped the child itself.
        StartingExitCase{"stopped_after_giving_up", "unhealthy", killed_by(SIGTERM), "failed"}),
    [](const auto& info) { return info.param.name; });

// Giving up marks the run as failed at once, though the child is still alive. The pid therefore
// stays in the status until on_exit reports the end, and the child is stopped with the action's
// own signal and timeout.
TEST_F(RegistryTest, HealthCheckThatGivesUpFailsAndStopsTheChild) {
    define(health_check + R"(,"stop_signal":"SIGINT","stop_timeout_ms":250)");
    call("service.restart", R"({"name":"svc"})");
    registry_.on_unhealthy(1);
    EXPECT_EQ(status(),
              R"({"current_run_id":1,"name":"svc","pid":100,"restarts":0,"state":"failed"})");
    EXPECT_EQ(processes_.signals, (std::vector<std::pair<pid_t, int>>{{100, SIGINT}}));
    ASSERT_EQ(processes_.kills.size(), 1u);
    EXPECT_EQ(processes_.kills[0].second, 250ms);
    EXPECT_FALSE(registry_.awaits_health(1));
}

// Health results carry a run id, because one for run 1 can still arrive when run 2 has taken over
// the service. Such a result must neither mark run 2 as running nor stop it.
TEST_F(RegistryTest, HealthReportsForAnOlderRunAreIgnored) {
    define(health_check);
    call("service.restart", R"({"name":"svc"})");
    call("service.restart", R"({"name":"svc"})");  // run 1 stopping, run 2 to follow
    EXPECT_FALSE(registry_.awaits_health(1));
    registry_.on_healthy(1);
    EXPECT_EQ(json::parse(status()).at("state"), "restarting");
    // The exit of pid 100 is what lets run 2 start, which is why the second watch appears only
    // now.
    registry_.on_exit(100, killed_by(SIGTERM));
    ASSERT_EQ(processes_.watches.size(), 2u);
    EXPECT_EQ(processes_.watches[1].first, 2);
    // Both kinds of late result are tried. Taken for run 2, the first would fail it and the second
    // would declare it running before its socket accepts.
    registry_.on_unhealthy(1);
    registry_.on_healthy(1);
    EXPECT_EQ(json::parse(status()).at("state"), "starting");
    registry_.on_healthy(2);
    EXPECT_EQ(status(),
              R"({"current_run_id":2,"name":"svc","pid":101,"restarts":1,"state":"running"})");
}

// The redefinition must not cut off the pending check, since on_healthy(1) is what takes this run
// out of "starting".
TEST_F(RegistryTest, RedefiningTheActionWhileStartingKeepsTheRunsCheck) {
    define(health_check);
    call("service.restart", R"({"name":"svc"})");
    define();  // the action now has no health check; the run keeps its own
    EXPECT_TRUE(registry_.awaits_health(1));
    registry_.on_healthy(1);
    EXPECT_EQ(json::parse(status()).at("state"), "running");
}

// A stop sends the signal and requests the delayed kill in the same call, both with the action's
// values. The state stays "stopping" until the exit is reported.
TEST_F(RegistryTest, StopSendsTheActionsSignalAndArmsTheKill) {
    define(R"(,"stop_signal":"SIGINT","stop_timeout_ms":250)");
    call("service.restart", R"({"name":"svc"})");
    // `cancelled` counts pending restarts dropped by the stop; here none was waiting.
    EXPECT_EQ(call("service.stop", R"({"name":"svc"})"), R"({"ok":true,"cancelled":0})");
    EXPECT_EQ(processes_.signals, (std::vector<std::pair<pid_t, int>>{{100, SIGINT}}));
    ASSERT_EQ(processes_.kills.size(), 1u);
    EXPECT_EQ(processes_.kills[0].first, 100);
    EXPECT_EQ(processes_.kills[0].second, 250ms);
    EXPECT_EQ(json::parse(status()).at("state"), "stopping");

    // After a requested stop a death by SIGKILL still counts as "exited", although it is not the
    // signal the action asked for.
    registry_.on_exit(100, killed_by(SIGKILL));  // the kill timer had to fire
    EXPECT_EQ(json::parse(status()).at("state"), "exited");
}

TEST_F(RegistryTest, DefaultsAreSigtermAndTenSeconds) {
    define();
    call("service.restart", R"({"name":"svc"})");
    call("service.stop", R"({"name":"svc"})");
    // at() throws when nothing was recorded, so a missing signal or kill fails the test instead of
    // reading past the end of the vector.
    EXPECT_EQ(processes_.signals.at(0).second, SIGTERM);
    EXPECT_EQ(processes_.kills.at(0).second, 10000ms);
}

// One way for a run without a health check to end: whether service.stop came first, the wait
// status, and the state expected after on_exit.
struct ExitCase {
    bool stop_requested;
    int wait_status;
    std::string state;
};

class RegistryExitTest : public RegistryTest, public ::testing::WithParamInterface<ExitCase> {};

// No health check is defined, so the run is "running" as soon as it is spawned and the end state
// depends on the stop request and the wait status alone.
TEST_P(RegistryExitTest, EndStateFollowsHowTheProcessEnded) {
    define();
    call("service.restart", R"({"name":"svc"})");
    if (GetParam().stop_requested)
        call("service.stop", R"({"name":"svc"})");
    registry_.on_exit(100, GetParam().wait_status);
    EXPECT_EQ(json::parse(status()).at("state"), GetParam().state.c_str());
}

// A stop request excuses a death by signal but not a bad exit code. With a stop, status 15
// (SIGTERM) gives "exited" and 0x200 (exit code 2) gives "failed"; without one, a signal death
// such as SIGSEGV is "failed" as well.
INSTANTIATE_TEST_SUITE_P(Table, RegistryExitTest,
                         ::testing::Values(ExitCase{false, exited_with(0), "exited"},
                                           ExitCase{false, exited_with(1), "failed"},
                                           ExitCase{false, killed_by(SIGSEGV), "failed"},
                                           ExitCase{true, exited_with(0), "exited"},
                                           ExitCase{true, killed_by(SIGTERM), "exited"},
                                           ExitCase{true, exited_with(2), "failed"}));

// Restarting a live service only signals the old process and keeps the new run pending, so two
// processes of one service never overlap in this sequence.
TEST_F(RegistryTest, RestartOfARunningServiceWaitsForTheOldProcess) {
    define();
    call("service.restart", R"({"name":"svc"})");
    // The number is handed out when the restart is accepted, before the process exists, and shows
    // up as current_run_id once run 2 starts.
    EXPECT_EQ(call("service.restart", R"({"name":"svc"})"), R"({"ok":true,"job_id":2})");
    EXPECT_EQ(processes_.spawned.size(), 1u);
    EXPECT_EQ(json::parse(status()).at("state"), "restarting");
    EXPECT_EQ(processes_.signals.size(), 1u);

    // With a restart pending, on_exit spawns the next process itself instead of settling on an end
    // state. This second start raises restarts to 1.
    registry_.on_exit(100, killed_by(SIGTERM));
    EXPECT_EQ(processes_.spawned.size(), 2u);
    EXPECT_EQ(status(),
              R"({"current_run_id":2,"name":"svc","pid":101,"restarts":1,"state":"running"})");
}

// A stop that arrives while a restart waits for the old process must win. It drops the waiting run
// and reports it as cancelled, so the exit that follows starts nothing.
TEST_F(RegistryTest, StopCancelsAPendingRestart) {
    define();
    call("service.restart", R"({"name":"svc"})");
    call("service.restart", R"({"name":"svc"})");
    EXPECT_EQ(call("service.stop", R"({"name":"svc"})"), R"({"ok":true,"cancelled":1})");
    registry_.on_exit(100, killed_by(SIGTERM));
    EXPECT_EQ(processes_.spawned.size(), 1u);
    EXPECT_EQ(json::parse(status()).at("state"), "exited");
}

// Stopping a service that was never started succeeds without effect: no signal is sent, and the
// state stays "created" instead of turning into "exited".
TEST_F(RegistryTest, StopOfAServiceThatDoesNotRunChangesNothing) {
    define();
    EXPECT_EQ(call("service.stop", R"({"name":"svc","remove_jobs":false})"),
              R"({"ok":true,"cancelled":0})");
    EXPECT_EQ(json::parse(status()).at("state"), "created");
    EXPECT_TRUE(processes_.signals.empty());
}

// A failed spawn still uses up a run id. The status then shows run 1 as "failed" with no pid,
// because there never was a process.
TEST_F(RegistryTest, ProcessThatCannotStartFails) {
    define();
    processes_.fail_spawn = true;
    call("service.restart", R"({"name":"svc"})");
    EXPECT_EQ(status(), R"({"current_run_id":1,"name":"svc","restarts":0,"state":"failed"})");
}

// define() sets both the action and the service again. Neither may reset the record of the live
// run, or the registry would lose track of pid 100.
TEST_F(RegistryTest, RedefiningKeepsTheRunningProcess) {
    define();
    call("service.restart", R"({"name":"svc"})");
    define();
    EXPECT_EQ(json::parse(status()).at("pid"), 100);
}

// stop_all only asks the children to end. has_children stays true until on_exit has been called
// for them, so a shutdown has to go on delivering exits until it turns false.
TEST_F(RegistryTest, StopAllSignalsEveryChild) {
    define();
    call("service.restart", R"({"name":"svc"})");
    registry_.stop_all();
    EXPECT_EQ(processes_.signals.size(), 1u);
    EXPECT_TRUE(registry_.has_children());
    registry_.on_exit(100, killed_by(SIGTERM));
    EXPECT_FALSE(registry_.has_children());
}

// One request that must be refused. `reply` is in the text form made by call, "error <code>:
// <message>".
struct RefusalCase {
    std::string method;
    std::string params;
    std::string reply;
};

class RegistryRefusalTest : public RegistryTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

// No define() here: the registry is empty, so a well-formed service name is still unknown.
TEST_P(RegistryRefusalTest, AnswersWithAnError) {
    EXPECT_EQ(call(GetParam().method, GetParam().params), GetParam().reply);
}

// -32601 and -32602 are the JSON-RPC codes for an unknown method and bad parameters, while -32001
// is the registry's own code for an unknown service. Messages give the full path of the offending
// field with list positions, such as health_checks[0]. A second health check is refused, not
// silently dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryRefusalTest,
    ::testing::Values(
        RefusalCase{"service.status", R"({"name":"nope"})", "error -32001: unknown service 'nope'"},
        RefusalCase{"service.stop", R"({"name":"nope"})", "error -32001: unknown service 'nope'"},
        RefusalCase{"service.restart", R"({"name":"nope"})",
                    "error -32001: unknown service 'nope'"},
        RefusalCase{"service.status", "{}",
                    "error -32602: Invalid params: missing field `params.name`"},
        RefusalCase{"service.status", "[1]",
                    "error -32602: Invalid params: `params` must be an object"},
        RefusalCase{"action.set", R"({"spec":{"name":"a"}})",
                    "error -32602: Invalid params: missing field `params.spec.script`"},
        RefusalCase{"action.set", R"({"spec":{"name":"a","script":7}})",
                    "error -32602: Invalid params: `params.spec.script` must be a string"},
        RefusalCase{"action.set", R"({"spec":{"name":"a","script":"x","stop_signal":"SIGNOPE"}})",
                    "error -32602: Invalid params: unknown stop_signal 'SIGNOPE'"},
        RefusalCase{"action.set", R"({"spec":{"name":"a","script":"x","env":{"K":1}}})",
                    "error -32602: Invalid params: `params.spec.env` must be an object of "
                    "strings"},
        RefusalCase{"action.set", R"({"spec":{"name":"a","script":"x","env":["K=v"]}})",
                    "error -32602: Invalid params: `params.spec.env` must be an object of "
                    "strings"},
        RefusalCase{"action.set", R"({"spec":{"name":"a","script":"x","stop_timeout_ms":-1}})",
                    "error -32602: Invalid params: stop_timeout_ms must not be negative"},
        RefusalCase{"action.set",
                    R"({"spec":{"name":"a","script":"x","health_checks":[{"tcp_port":80}]}})",
                    "error -32602: Invalid params: missing field "
                    "`params.spec.health_checks[0].openrpc_socket`"},
        RefusalCase{"action.set",
                    R"({"spec":{"name":"a","script":"x","health_checks":[{"openrpc_socket":"s"},)"
                    R"({"openrpc_socket":"t"}]}})",
                    "error -32602: Invalid params: only one health check per action is run here"},
        RefusalCase{"action.set",
                    R"({"spec":{"name":"a","script":"x","health_checks":[{"openrpc_socket":"s",)"
                    R"("health_check_policy":{"retries":-1}}]}})",
                    "error -32602: Invalid params: health_check_policy values must not be "
                    "negative"},
        RefusalCase{"action.set",
                    R"({"spec":{"name":"a","script":"x","health_checks":[{"openrpc_socket":"s",)"
                    R"("health_check_policy":{"interval_ms":"2s"}}]}})",
                    "error -32602: Invalid params: "
                    "`params.spec.health_checks[0].health_check_policy.interval_ms` must be an "
                    "integer"},
        RefusalCase{"action.set", R"({"spec":{"name":"a","script":"x","health_checks":{}}})",
                    "error -32602: Invalid params: `params.spec.health_checks` must be a list"},
        RefusalCase{"service.set", R"({"config":{"service":{"name":"s"}}})",
                    "error -32602: Invalid params: missing field `params.config.context_name`"},
        RefusalCase{"service.set",
                    R"({"config":{"context_name":"c","service":{"name":"s","actions":[1]}}})",
                    "error -32602: Invalid params: `params.config.service.actions` must be a list "
                    "of strings"},
        RefusalCase{"service.frobnicate", "{}", "error -32601: Method not found"}));

// service.set accepts an action name that is not defined; the reference is resolved at
// service.restart, which then answers -32002. Definitions can therefore arrive in either order.
TEST_F(RegistryTest, ServiceMustNameOneDefinedAction) {
    call("service.set",
         R"({"config":{"context_name":"c","service":{"name":"svc","actions":["ghost"]}}})");
    EXPECT_EQ(call("service.restart", R"({"name":"svc"})"),
              "error -32002: action 'ghost' is not defined");
    // Replaces the same service with one that has no actions list. That too is accepted here and
    // refused at the restart.
    call("service.set", R"({"config":{"context_name":"c","service":{"name":"svc"}}})");
    EXPECT_EQ(call("service.restart", R"({"name":"svc"})"),
              "error -32002: service 'svc' must name exactly one action to run here");
}

// These cases go through handle_rpc with whole request bodies, unlike the tests that use the
// registry directly. The id comes back with its own type, the number 7 or the string "a".
TEST_F(RegistryTest, EnvelopeEchoesTheIdAndWrapsErrors) {
    define();
    EXPECT_EQ(
        handle_rpc(R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":7})",
                   registry_),
        R"({"jsonrpc":"2.0","result":{"name":"svc","restarts":0,"state":"created"},"id":7})");
    EXPECT_EQ(handle_rpc(R"({"jsonrpc":"2.0","method":"nope","id":"a"})", registry_),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"a"})");
    // A body that does not parse has no id to echo, so the answer carries null.
    EXPECT_EQ(handle_rpc("{", registry_),
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
    // Valid JSON that is no valid request still has its id echoed when it can be read.
    EXPECT_EQ(handle_rpc(R"({"id":1})", registry_),
              R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":1})");
    // An empty batch is answered with one error object, not with an array.
    EXPECT_EQ(handle_rpc("[]", registry_),
              R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})");
}

}  // namespace
}  // namespace vesk::procman
