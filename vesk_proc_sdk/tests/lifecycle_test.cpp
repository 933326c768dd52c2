// The client and the lifecycle operations against a scripted fake manager, on
// a clock that moves only when the waits sleep.
#include "vesk/proc_sdk/lifecycle.hpp"
#include "fake_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesk::proc_sdk {
namespace {

using testing::FakeClock;
using testing::FakeManager;
using testing::run_sync;
using testing::TempDir;
using Strings = std::vector<std::string>;

// The expected error messages below are put together around this character.
const std::string em_dash = "\u2014";

struct Captured {
    vesk::Result<void> outcome;
    std::string out;  // what reached standard output
};

// Runs the operation to its end with standard output redirected. The capture ends before the
// caller makes its assertions, so their failure messages are not swallowed, and calls must not be
// nested, since GoogleTest allows one capture at a time. The leading :: is needed because a plain
// testing would name vesk::testing here.
template <class Op>
Captured captured(Op op) {
    ::testing::internal::CaptureStdout();
    vesk::Result<void> outcome = run_sync(op());
    return Captured{std::move(outcome), ::testing::internal::GetCapturedStdout()};
}

// Gives a readable text for a success, so a test that expects an error fails with a clear mismatch
// and does not ask a successful result for its error.
std::string error_of(const Captured& r) {
    return r.outcome.has_value() ? "<success>" : r.outcome.error().text;
}

// GoogleTest builds a new fixture for each test, so the recorded calls, the scripts and the fake
// clock start afresh every time.
class LifecycleTest : public ::testing::Test {
  protected:
    // Declaration order matters: the directory supplies the socket path, the manager is set up on
    // it, and the client takes the path from the manager. Destruction runs the other way round.
    TempDir dir_;
    FakeManager manager_{dir_.file("m.sock")};
    VeskProcRPCAPIClient client_{manager_.path()};
    FakeClock clock_;

    // Capturing by reference is fine here, because run_sync finishes the operation before this
    // function returns.
    Captured running(std::uint64_t timeout) {
        return captured([&] { return wait_running(client_, "svc", timeout, clock_); });
    }
    Captured exited(std::uint64_t timeout) {
        return captured([&] { return wait_exited(client_, "svc", timeout, clock_); });
    }
    Captured stop(std::uint64_t timeout = 15) {
        return captured([&] { return stop_service(client_, "svc", timeout, clock_); });
    }
};

TEST_F(LifecycleTest, WaitRunningPollsUntilRunningAndShowsThePid) {
    // The first answer leads to one pause and the second ends the wait, hence two queries but a
    // single sleep.
    manager_.script_status({R"({"state":"starting"})", R"({"state":"running","pid":7})"});
    const Captured r = running(30);
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r);
    EXPECT_EQ(r.out, "svc started successfully (pid: Some(7))\n");
    EXPECT_EQ(manager_.methods(), (Strings{"service.status", "service.status"}));
    for (const auto& call : manager_.calls())
        EXPECT_EQ(call.params, R"({"name":"svc"})");
    EXPECT_EQ(clock_.sleeps(), 1);
}

TEST_F(LifecycleTest, WaitRunningAcceptsOkWithoutPid) {
    // "ok" counts as running just as "running" does. A null pid decodes as absent and is shown as
    // None.
    manager_.script_status({R"({"state":"ok","pid":null})"});
    const Captured r = running(30);
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r);
    EXPECT_EQ(r.out, "svc started successfully (pid: None)\n");
}

TEST_F(LifecycleTest, StatesAreComparedExactly) {
    // Neither the capitalised "Running" nor a result without a state ends the wait, so the third
    // result has to be fetched.
    manager_.script_status({R"({"state":"Running"})", "{}", R"({"state":"running","pid":4321})"});
    const Captured r = running(30);
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r);
    EXPECT_EQ(r.out, "svc started successfully (pid: Some(4321))\n");
    EXPECT_EQ(manager_.calls().size(), 3u);
}

TEST_F(LifecycleTest, WaitRunningFailsAtOnceOnAFailedState) {
    for (const std::string state : {"failed", "error"}) {
        // Each pass replaces the script, while the manager's record of calls goes on growing,
        // which is why the totals are checked after the loop.
        manager_.script_status({R"({"state":")" + state + R"("})"});
        const Captured r = running(30);
        EXPECT_EQ(error_of(r),
                  "svc: startup failed " + em_dash + " service entered state '" + state + "'");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(manager_.calls().size(), 2u);
    // The failure is returned before the pause that would follow a poll, so the clock never moves.
    EXPECT_EQ(clock_.sleeps(), 0);
}

// The deadline is examined before each query and passes only when the clock
// is strictly later: with 30 s and 500 ms polls, queries at 0, 0.5, ... 30 s.
TEST_F(LifecycleTest, WaitRunningTimesOutAfterTheLastPollBeforeTheDeadline) {
    manager_.script_status({R"({"state":"starting"})"});
    const Captured r = running(30);
    EXPECT_EQ(error_of(r),
              "svc: startup timeout (30s) " + em_dash + " service did not reach running state");
    // 30 s in steps of 0.5 s makes 60 intervals and so 61 queries. The query at exactly 30 s is
    // still allowed; the sleep after it takes the clock to 30.5 s, past the deadline, which makes
    // 61 sleeps too.
    EXPECT_EQ(manager_.calls().size(), 61u);
    EXPECT_EQ(clock_.sleeps(), 61);
}

TEST_F(LifecycleTest, WaitExitedOutcomes) {
    // "running" keeps the wait going and "halted" ends it; the next script shows that "exited"
    // does the same.
    manager_.script_status({R"({"state":"running"})", R"({"state":"halted"})"});
    Captured r = exited(15);
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r);
    EXPECT_EQ(r.out, "svc stopped successfully\n");

    manager_.script_status({R"({"state":"exited"})"});
    r = exited(15);
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r);
    EXPECT_EQ(r.out, "svc stopped successfully\n");

    manager_.script_status({R"({"state":"error"})"});
    // Unlike the startup message, this one does not quote the state it saw.
    // StopOfAFailedServiceFailsAtTheFirstPoll expects the same text for "failed".
    EXPECT_EQ(error_of(exited(15)), "svc: stop failed " + em_dash + " service entered error state");
}

TEST_F(LifecycleTest, WaitExitedTimesOut) {
    manager_.script_status({R"({"state":"running","pid":3})"});
    const Captured r = exited(15);
    EXPECT_EQ(error_of(r),
              "svc: stop timeout (15s) " + em_dash + " service did not stop gracefully");
    // 15 s in steps of 0.5 s gives 30 intervals, so 31 queries including the one at 0.
    EXPECT_EQ(manager_.calls().size(), 31u);
}

// At the first check the clock equals the deadline and is not later than it, so one query goes
// out. The sleep after it moves the clock past the deadline.
TEST_F(LifecycleTest, ZeroTimeoutStillPollsOnce) {
    manager_.script_status({R"({"state":"starting"})"});
    EXPECT_EQ(error_of(running(0)),
              "svc: startup timeout (0s) " + em_dash + " service did not reach running state");
    EXPECT_EQ(manager_.calls().size(), 1u);
}

TEST_F(LifecycleTest, StatusFailureEndsTheWait) {
    // The second result has a state of the wrong type. The decoding error is returned at once, not
    // treated as an unknown state to be polled again.
    manager_.script_status({R"({"state":"starting"})", R"({"state":1})"});
    EXPECT_EQ(error_of(running(30)),
              "Deserialization error: Failed to deserialize result: invalid type: integer `1`, "
              "expected a string for field `state`");
    // rpc_error_answer makes a whole HTTP answer, which the fake passes on unwrapped, so one
    // script can mix results and errors.
    manager_.script_status({R"({"state":"running"})", testing::rpc_error_answer(-32001, "gone")});
    EXPECT_EQ(error_of(exited(15)), "RPC error -32001: gone");
}

TEST_F(LifecycleTest, StopSendsNothingForAServiceThatIsNotRunning) {
    // "created" is included: a service that has not been started counts as stopped.
    for (const std::string state : {"created", "exited", "halted"}) {
        manager_.script_status({R"({"state":")" + state + R"("})"});
        const Captured r = stop();
        ASSERT_TRUE(r.outcome.has_value()) << error_of(r);
        EXPECT_EQ(r.out, "svc is already stopped\n");
    }
    // One status query for each state and no service.stop among them.
    EXPECT_EQ(manager_.methods(), (Strings{"service.status", "service.status", "service.status"}));
}

TEST_F(LifecycleTest, StopWithoutAStateSendsTheStopAndWaits) {
    // The first result answers the query made before the stop. It has no state, which is not taken
    // as stopped, so the stop is sent and the other two results feed the polls after it.
    manager_.script_status({"{}", R"({"state":"stopping"})", R"({"state":"exited"})"});
    const Captured r = stop();
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r);
    EXPECT_EQ(r.out, "svc stopped successfully\n");
    EXPECT_EQ(manager_.methods(),
              (Strings{"service.status", "service.stop", "service.status", "service.status"}));
    EXPECT_EQ(manager_.calls()[1].params, R"({"name":"svc"})");
}

TEST_F(LifecycleTest, StopOfAFailedServiceFailsAtTheFirstPoll) {
    // One result serves both queries, since the last one repeats. "failed" is not among the states
    // taken as already stopped, so service.stop is still sent before the first poll reports the
    // failure.
    manager_.script_status({R"({"state":"failed"})"});
    EXPECT_EQ(error_of(stop()), "svc: stop failed " + em_dash + " service entered error state");
    EXPECT_EQ(manager_.methods(), (Strings{"service.status", "service.stop", "service.status"}));
}

TEST_F(LifecycleTest, StopErrorIsReturned) {
    manager_.script_status({R"({"state":"running"})"});
    manager_.answer("service.stop", testing::rpc_error_answer(-32000, "cannot stop"));
    EXPECT_EQ(error_of(stop()), "RPC error -32000: cannot stop");
    // No status query follows the refused stop, so the wait never begins.
    EXPECT_EQ(manager_.methods(), (Strings{"service.status", "service.stop"}));
}

// Two actions are enough to show their order and to tell a failure at the first one from a failure
// later on.
ServiceDefinition two_actions() {
    ActionSpec a;
    a.name = "a1";
    a.script = "run 1";
    ActionSpec b;
    b.name = "a2";
    b.script = "run 2";
    ServiceBuilder builder("core", "svc");
    builder.status("start").action(a).action(b);
    return std::move(builder).build();
}

TEST_F(LifecycleTest, RestartSendsEveryDefinitionThenWaits) {
    manager_.script_status({R"({"state":"starting"})", R"({"state":"running","pid":9})"});
    const Captured r =
        captured([&] { return restart_service(client_, two_actions(), "svc", 30, clock_); });
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r);
    EXPECT_EQ(r.out, "svc started successfully (pid: Some(9))\n");
    const auto calls = manager_.calls();
    // Two action.set calls, one service.set, one service.restart and two status polls make six.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].method, "action.set");
    EXPECT_EQ(calls[0].params, R"({"spec":{"name":"a1","script":"run 1"}})");
    EXPECT_EQ(calls[1].method, "action.set");
    EXPECT_EQ(calls[1].params, R"({"spec":{"name":"a2","script":"run 2"}})");
    EXPECT_EQ(calls[2].method, "service.set");
    // The service refers to its actions by name only; their specs went out in the two calls before
    // this one.
    EXPECT_EQ(
        calls[2].params,
        R"({"config":{"context_name":"core","service":{"actions":["a1","a2"],"name":"svc","status":"start"}}})");
    EXPECT_EQ(calls[3].method, "service.restart");
    EXPECT_EQ(calls[3].params, R"({"name":"svc"})");
    EXPECT_EQ(calls[4].method, "service.status");
    EXPECT_EQ(calls[5].method, "service.status");
}

TEST_F(LifecycleTest, RpcErrorFromActionSetStopsEverything) {
    manager_.answer("action.set", testing::rpc_error_answer(-32602, "bad action"));
    const Captured r =
        captured([&] { return restart_service(client_, two_actions(), "svc", 30, clock_); });
    EXPECT_EQ(error_of(r), "RPC error -32602: bad action");
    // The second action is not sent after the first is refused, and neither service.set nor
    // service.restart is reached.
    EXPECT_EQ(manager_.methods(), (Strings{"action.set"}));
    EXPECT_EQ(r.out, "");
}

TEST_F(LifecycleTest, ErrorsFromServiceSetAndRestartStopThere) {
    manager_.answer("service.set", testing::rpc_error_answer(1, "no set"));
    EXPECT_EQ(error_of(captured(
                  [&] { return restart_service(client_, two_actions(), "svc", 30, clock_); })),
              "RPC error 1: no set");
    EXPECT_EQ(manager_.methods(), (Strings{"action.set", "action.set", "service.set"}));

    // An ok of false is no error, so this run gets past service.set and on to the restart, which
    // then fails.
    manager_.answer("service.set", testing::rpc_result_answer(R"({"ok":false})"));
    manager_.answer("service.restart", testing::http_answer(503, "Busy", "later"));
    // The expected text carries the standard phrase for status 503, not the "Busy" given to the
    // fake, followed by the body of the answer.
    EXPECT_EQ(error_of(captured(
                  [&] { return restart_service(client_, two_actions(), "svc", 30, clock_); })),
              "Transport error: HTTP 503 Service Unavailable from /rpc: later");
}

// Neither ok being false nor a negative job_id stops the operation; the polled state alone decides
// that the start succeeded.
TEST_F(LifecycleTest, ResultFlagsAreNotLookedAt) {
    manager_.answer("action.set", testing::rpc_result_answer(R"({"ok":false})"));
    manager_.answer("service.restart", testing::rpc_result_answer(R"({"ok":false,"job_id":-1})"));
    manager_.script_status({R"({"state":"running","pid":1})"});
    const Captured r =
        captured([&] { return restart_service(client_, two_actions(), "svc", 30, clock_); });
    EXPECT_TRUE(r.outcome.has_value()) << error_of(r);
}

TEST_F(LifecycleTest, RealClockPausesBetweenPolls) {
    manager_.script_status({R"({"state":"starting"})", R"({"state":"running","pid":2})"});
    // Without a clock argument the operation uses real time, so this test really waits once
    // between its two polls.
    const Captured r = captured([&] { return wait_running(client_, "svc", 30); });
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r);
    EXPECT_EQ(r.out, "svc started successfully (pid: Some(2))\n");
}

// ---- a manager that never answers, and one that answers slowly ----

constexpr auto cut_off_after = std::chrono::milliseconds(50);

// One row of the table below. The start flag selects both the operation and the timeout message
// expected from it.
struct SilentCase {
    std::string name;
    std::string method;    // the call that is never answered
    std::size_t from = 0;  // for "service.status": from this call on
    bool start = true;     // restart_service, else stop_service
    Strings sent;          // every call the manager received
};

// Joins the fixture with GoogleTest's parameter interface, so each row gets its own manager,
// client and clock.
class SilentManagerTest : public LifecycleTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentManagerTest, EndsWithTheOperationsTimeoutMessage) {
    const SilentCase& c = GetParam();
    // "starting" suits both operations: it keeps a start polling, and it is not a stopped state,
    // so a stop goes on to send service.stop.
    manager_.script_status({R"({"state":"starting"})"});
    manager_.never_answer(c.method, c.from);
    // The fake clock cannot expire during a call, so this short stretch of real time is what ends
    // the unanswered one.
    clock_.set_call_time(cut_off_after);
    const Captured r = captured([&] {
        return c.start ? restart_service(client_, two_actions(), "svc", 30, clock_)
                       : stop_service(client_, "svc", 15, clock_);
    });
    // A call that is cut off is reported as the timeout of the whole operation. The message names
    // the full 30 s or 15 s, although only about 50 ms of real time went by in that call.
    EXPECT_EQ(error_of(r),
              c.start
                  ? "svc: startup timeout (30s) " + em_dash + " service did not reach running state"
                  : "svc: stop timeout (15s) " + em_dash + " service did not stop gracefully");
    EXPECT_EQ(r.out, "");
    // The unanswered call is the last in the list, and nothing is sent after it.
    EXPECT_EQ(manager_.methods(), c.sent);
}

// The number counts status calls from 0. In third_start_poll, calls 0 and 1 are answered and call
// 2 is not. In first_stop_poll, call 0 is the check made before service.stop, so 1 is the first
// poll after it. The lambda at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, SilentManagerTest,
    ::testing::Values(
        SilentCase{"action_set", "action.set", 0, true, {"action.set"}},
        SilentCase{
            "service_set", "service.set", 0, true, {"action.set", "action.set", "service.set"}},
        SilentCase{"service_restart",
                   "service.restart",
                   0,
                   true,
                   {"action.set", "action.set", "service.set", "service.restart"}},
        SilentCase{"third_start_poll",
                   "service.status",
                   2,
                   true,
                   {"action.set", "action.set", "service.set", "service.restart", "service.status",
                    "service.status", "service.status"}},
        SilentCase{"stop_status", "service.status", 0, false, {"service.status"}},
        SilentCase{"service_stop", "service.stop", 0, false, {"service.status", "service.stop"}},
        SilentCase{"first_stop_poll",
                   "service.status",
                   1,
                   false,
                   {"service.status", "service.stop", "service.status"}}),
    [](const auto& info) { return info.param.name; });

// On the real clock the cut-off is the time left of the operation's deadline.
TEST_F(LifecycleTest, RealClockCutsASilentManagerOffAtTheDeadline) {
    manager_.never_answer("service.set");
    // Both action.set calls are answered, and service.set then uses up what is left of the one
    // second.
    const Captured r = captured([&] { return restart_service(client_, two_actions(), "svc", 1); });
    EXPECT_EQ(error_of(r),
              "svc: startup timeout (1s) " + em_dash + " service did not reach running state");
    EXPECT_EQ(manager_.methods(), (Strings{"action.set", "action.set", "service.set"}));
}

TEST_F(LifecycleTest, SlowAnswersWithinTheDeadlineChangeNothing) {
    // The start makes five calls one after another, about one second of delay in all, far inside
    // its 30 s.
    manager_.delay_answers(std::chrono::milliseconds(200));
    // The start uses up the first result. The stop's opening query gets "halted", so the stop ends
    // there without sending service.stop.
    manager_.script_status({R"({"state":"running","pid":5})", R"({"state":"halted"})"});
    const Captured started =
        captured([&] { return restart_service(client_, two_actions(), "svc", 30); });
    ASSERT_TRUE(started.outcome.has_value()) << error_of(started);
    EXPECT_EQ(started.out, "svc started successfully (pid: Some(5))\n");
    const Captured stopped = captured([&] { return stop_service(client_, "svc", 15); });
    ASSERT_TRUE(stopped.outcome.has_value()) << error_of(stopped);
    EXPECT_EQ(stopped.out, "svc is already stopped\n");
}

TEST(ConnectForTest, ProbesWithinTheDeadline) {
    TempDir dir;
    FakeManager manager(dir.file("m.sock"));
    // Both connection attempts below share this one deadline.
    const Deadline deadline = deadline_after(30);
    auto client = run_sync(connect_for_start(manager.path(), "svc", deadline));
    ASSERT_TRUE(client.has_value()) << client.error().text;
    EXPECT_EQ(client->transport().socket_path(), manager.path());
    const std::string absent = dir.file("none.sock");
    // The socket file does not exist, so the connection error itself is returned, not the stop
    // timeout message.
    auto none = run_sync(connect_for_stop(absent, "svc", deadline));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text,
              "Connection error: Failed to connect to " + absent + ": No such file or directory");
}

TEST(ConnectSocketTest, ProbesWithoutSpendingAnId) {
    TempDir dir;
    FakeManager manager(dir.file("m.sock"));
    auto client = run_sync(VeskProcRPCAPIClient::connect_socket(manager.path()));
    ASSERT_TRUE(client.has_value()) << client.error().display();
    EXPECT_EQ(client->transport().socket_path(), manager.path());
    EXPECT_EQ(client->transport().rpc_path(), "/rpc");
    EXPECT_TRUE(manager.calls().empty());  // the probe sent nothing
    manager.script_status({R"({"state":"created"})"});
    // The first call that the manager records is this query, at index 0, and its empty context is
    // left out of the parameters.
    ASSERT_TRUE(
        run_sync(client->service_status(ServiceStatusInput{"x", std::nullopt})).has_value());
    EXPECT_EQ(manager.calls().at(0).params, R"({"name":"x"})");
}

// The path lies in a new temporary directory where no socket was created. The text from display()
// has the same form as the error text that connect_for_stop gives in this case.
TEST(ConnectSocketTest, NobodyListening) {
    TempDir dir;
    const std::string path = dir.file("none.sock");
    auto client = run_sync(VeskProcRPCAPIClient::connect_socket(path));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().display(),
              "Connection error: Failed to connect to " + path + ": No such file or directory");
}

// This is the form in which the start message shows the pid. A negative number is shown like any
// other, and only an empty optional gives None.
TEST(OptionalFormTest, ShowsSomeOrNone) {
    EXPECT_EQ(optional_form(4321), "Some(4321)");
    EXPECT_EQ(optional_form(-1), "Some(-1)");
    EXPECT_EQ(optional_form(std::nullopt), "None");
}

}  // namespace
}  // namespace vesk::proc_sdk
