// --start and --stop: the definitions sent, the checks made before anything is
// sent, and both modes against a scripted fake manager.
#include "vesk/proxy/cli/self_service.hpp"
#include "cli/modes_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk::proxy {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// A std::string and not a bare literal, so that the expected failure text can be put together with
// + between two literals.
const std::string em_dash = "\u2014";

// ---- the checks made before the manager is contacted ----

struct OptionsCase {
    // Becomes the last part of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores, as GoogleTest requires.
    std::string name;
    std::string id;
    std::string upstream;
    std::string listen;
    std::string error;  // empty: accepted
};

// Empty on purpose: it only carries the parameter, since the checks need neither a manager nor an
// environment.
class StartOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

// An accepted case yields an empty string, the same as the empty `error` of its row, so one
// comparison covers both acceptance and the exact text of a refusal.
TEST_P(StartOptionsTest, EveryValueStaysOneWordOfTheCommandLine) {
    const auto& c = GetParam();
    const auto checked = check_start_options(c.id, c.upstream, c.listen);
    EXPECT_EQ(checked.has_value() ? std::string() : checked.error().text, c.error);
}

// Shared by the table and by the mode test further down, so both hold the daemon to the same
// wording.
const std::string id_rule =
    "--vesk-os-id may only contain alphanumeric characters, underscores, and hyphens";

// The words are later joined by single spaces without quoting, so a value with a space would turn
// into more options: the id "x --listen /elsewhere" would add a second --listen. White space is
// judged by code point, not by byte: C2 A0, C2 85 and E3 80 80 are U+00A0, U+0085 and U+3000. The
// "unicode_word" literal is split because a hex escape takes in all hex digits that follow, and
// "de" would be read as part of \xB6. "both_empty" fixes the order: upstream is judged before
// listen.
INSTANTIATE_TEST_SUITE_P(
    Table, StartOptionsTest,
    ::testing::Values(
        OptionsCase{"plain", "node-42_a", "/run/s/u.sock", "/run/s/p.sock", ""},
        OptionsCase{"unicode_word",
                    "n\xC3\xB6"
                    "de",
                    "/tmp/\xC3\xA9/u.sock", "rel/p.sock", ""},
        OptionsCase{"empty_id", "", "/u", "/p", "--vesk-os-id must not be empty"},
        OptionsCase{"id_smuggling_an_option", "x --listen /elsewhere", "/u", "/p", id_rule},
        OptionsCase{"id_with_slash", "a/b", "/u", "/p", id_rule},
        OptionsCase{"upstream_with_space", "a", "/my dir/u.sock", "/p",
                    "--upstream must not contain white space or control characters"},
        OptionsCase{"listen_with_tab", "a", "/u", "/p\t.sock",
                    "--listen must not contain white space or control characters"},
        OptionsCase{"listen_with_newline", "a", "/u", "/p\n--x",
                    "--listen must not contain white space or control characters"},
        OptionsCase{"upstream_with_control", "a", "/u\x01", "/p",
                    "--upstream must not contain white space or control characters"},
        OptionsCase{"listen_with_no_break_space", "a", "/u", "/p\xC2\xA0q",
                    "--listen must not contain white space or control characters"},
        OptionsCase{"listen_with_next_line", "a", "/u", "/p\xC2\x85q",
                    "--listen must not contain white space or control characters"},
        OptionsCase{"upstream_with_ideographic_space", "a", "/u\xE3\x80\x80", "/p",
                    "--upstream must not contain white space or control characters"},
        OptionsCase{"listen_not_utf8", "a", "/u", "/p\xFF", "--listen must be valid UTF-8"},
        // Split at spaces, an empty word would vanish and shift the options.
        OptionsCase{"empty_upstream", "a", "", "/p", "--upstream must not be empty"},
        OptionsCase{"empty_listen", "a", "/u", "", "--listen must not be empty"},
        OptionsCase{"both_empty", "a", "", "", "--upstream must not be empty"}),
    [](const auto& info) { return info.param.name; });

// The executable's path is the first word of the registered command line, so it must meet the same
// one-word rule as the options. The refusal repeats the path, which lets the user see which folder
// is at fault.
TEST(ExecutablePathTest, MustBeOneWord) {
    EXPECT_TRUE(check_executable_path("/opt/bin/vesk_embedder_proxy").has_value());
    EXPECT_EQ(error_of(check_executable_path("/opt/my bin/vesk_embedder_proxy")),
              "the path of the running executable must not contain white space or control "
              "characters: /opt/my bin/vesk_embedder_proxy");
    // What the kernel reports for an executable replaced while it runs.
    EXPECT_FALSE(check_executable_path("/opt/bin/vesk_embedder_proxy (deleted)").has_value());
    // Run from a folder whose name is not UTF-8: the text would carry U+FFFD
    // and name a file that does not exist.
    EXPECT_EQ(error_of(check_executable_path("/opt/b\xFFn/vesk_embedder_proxy")),
              "the path of the running executable must be valid UTF-8: /opt/b\xEF\xBF\xBDn/"
              "vesk_embedder_proxy");
    // C3 opens a two-byte UTF-8 sequence, but the string ends there. The cut-off sequence is
    // refused like a wrong byte in the middle, and shows up in the message as a single U+FFFD, the
    // bytes EF BF BD.
    EXPECT_EQ(error_of(check_executable_path("/opt/bin/vesk_embedder_proxy\xC3")),
              "the path of the running executable must be valid UTF-8: "
              "/opt/bin/vesk_embedder_proxy\xEF\xBF\xBD");
}

// The expected name is that of the test binary, so renaming the build target makes this test fail.
// The leading slash matters because the manager is handed this path and need not share the
// caller's working directory.
TEST(ExecutablePathTest, CurrentExecutableIsThisTest) {
    const auto exe = current_executable();
    ASSERT_TRUE(exe.has_value()) << exe.error().text;
    EXPECT_EQ(exe->front(), '/');
    EXPECT_NE(exe->find("self_service_test"), std::string::npos) << *exe;
}

// ---- the definitions ----

const std::string example_script =
    "/opt/bin/vesk_embedder_proxy --vesk-os-id acme --upstream /run/s/vesk_embedder/rpc.sock "
    "--listen /run/s/vesk_embedder_proxy/rpc.sock";

// Values are joined without quotes or escapes. That is only sound because the option and path
// checks have refused anything that would not stay one word.
TEST(DefinitionTest, CommandLineJoinsTheValuesAsTheyAre) {
    EXPECT_EQ(command_line("/opt/bin/vesk_embedder_proxy", "acme", "/run/s/vesk_embedder/rpc.sock",
                           "/run/s/vesk_embedder_proxy/rpc.sock"),
              example_script);
}

TEST(DefinitionTest, ActionAndServiceAsSent) {
    const std::string socket = "/run/s/vesk_embedder_proxy/rpc.sock";
    // The result carries both halves of a registration: the list of actions and the service
    // config. The size is asserted first, since indexing an empty vector would be undefined
    // behaviour.
    proc_sdk::ServiceDefinition d = proxy_service(example_script, socket);
    ASSERT_EQ(d.actions.size(), 1u);
    // The empty optional must leave no trace in the JSON: the expected text has "spec" as its only
    // top-level key, with no null beside it.
    EXPECT_EQ(proc_sdk::to_json_text(proc_sdk::ActionSetInput{d.actions[0], std::nullopt}),
              expected_action_set(example_script, socket));
    EXPECT_EQ(proc_sdk::to_json_text(proc_sdk::ServiceSetInput{d.config}), expected_service_set);
}

// ---- both modes against the fake manager ----

TEST_F(ModesTest, StartSendsTheFourCallsInOrder) {
    ScopedEnv env({{"VESK_PROC_SOCKET", manager_.path()}, {"VESK_SOCKET_DIR", "/run/s"}});
    manager_.script_status({R"({"state":"starting"})", R"({"state":"running","pid":4321})"});
    const Captured r =
        start("acme", "/run/s/vesk_embedder/rpc.sock", "/run/s/vesk_embedder_proxy/rpc.sock");
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r.outcome);
    EXPECT_EQ(r.out, "vesk_embedder_proxy started successfully (pid: Some(4321))\n");

    const auto exe = current_executable();
    ASSERT_TRUE(exe.has_value());
    const std::string script =
        *exe +
        " --vesk-os-id acme --upstream /run/s/vesk_embedder/rpc.sock --listen "
        "/run/s/vesk_embedder_proxy/rpc.sock";
    const auto calls = manager_.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].method, "action.set");
    // The variables the daemon reads travel with it.
    EXPECT_EQ(calls[0].params, expected_action_set(script, "/run/s/vesk_embedder_proxy/rpc.sock",
                                                   R"({"VESK_SOCKET_DIR":"/run/s"})"));
    EXPECT_EQ(calls[1].method, "service.set");
    EXPECT_EQ(calls[1].params, expected_service_set);
    EXPECT_EQ(calls[2].method, "service.restart");
    EXPECT_EQ(calls[2].params, R"({"name":"vesk_embedder_proxy"})");
    for (std::size_t i = 3; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].method, "service.status");
        EXPECT_EQ(calls[i].params, R"({"name":"vesk_embedder_proxy"})");
    }
}

// The command line as main() gets it, parsed with the environment of the
// case; `socket` is what the health check and the kill-other entry must name.
struct RegisteredSocketCase {
    std::string name;
    // std::nullopt means unset; a variable left out of the map is unset as well, by the test body.
    std::map<std::string, std::optional<std::string>> env;
    Strings args;
    std::string socket;
};

// Takes the parameter through WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test base beside the one from ModesTest.
class RegisteredSocketTest : public ModesTest,
                             public ::testing::WithParamInterface<RegisteredSocketCase> {};

TEST_P(RegisteredSocketTest, HealthCheckAndKillOtherNameTheListenPath) {
    const auto& c = GetParam();
    // Every variable the command line reads is the case's, or unset.
    auto vars = c.env;
    vars.emplace("VESK_PROC_SOCKET", manager_.path());
    for (const char* name : {"VESK_SOCKET_DIR", "HOME", "EMBEDDER_PROXY_SOCKET",
                             "EMBEDDER_UPSTREAM_SOCKET", "VESK_OS_ID"})
        vars.emplace(name, std::nullopt);
    ScopedEnv env(vars);
    const EnvLookup process = process_env();
    const ParseOutcome parsed = parse_cli(c.args, process, compute_defaults(process));
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    const Cli& cli = std::get<Cli>(parsed);
    EXPECT_EQ(cli.listen, c.socket);
    manager_.script_status({R"({"state":"running","pid":1})"});

    const Captured r = start(start_request(cli));
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r.outcome);
    const auto exe = current_executable();
    ASSERT_TRUE(exe.has_value());
    const auto cwd = working_directory();
    ASSERT_TRUE(cwd.has_value());
    // A relative default is registered as the daemon would resolve it here.
    const std::string registered = absolute_path(*cwd, c.socket);
    const std::string upstream = absolute_path(*cwd, cli.upstream);
    // The socket variables that are set travel with the daemon.
    std::string env_json;
    for (const char* name : {"HOME", "VESK_SOCKET_DIR"}) {
        if (const auto it = c.env.find(name); it != c.env.end() && it->second)
            env_json +=
                (env_json.empty() ? "{" : ",") + ("\"" + it->first + "\":\"" + *it->second + "\"");
    }
    if (!env_json.empty())
        env_json += "}";
    const auto calls = manager_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].params, expected_action_set(command_line(*exe, "acme", upstream, registered),
                                                   registered, env_json));
}

// Leaves --listen out, so the path must come from the environment or the defaults;
// start_acme_elsewhere gives it outright.
const Strings start_acme = {"--start", "--vesk-os-id", "acme"};
const Strings start_acme_elsewhere = {"--start", "--vesk-os-id", "acme", "--listen",
                                      "/elsewhere/p.sock"};

// The rows go through the sources of the listen path: the option, EMBEDDER_PROXY_SOCKET,
// VESK_SOCKET_DIR, then HOME, then the current directory. Paths are joined as plain text and not
// normalised: HOME "/home/u/" gives "/home/u//vesk/...", and the registered path must keep both
// slashes to equal the one the daemon gets.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisteredSocketTest,
    ::testing::Values(
        // No --listen and the usual variables: the default service socket, as before.
        RegisteredSocketCase{"socket_dir",
                             {{"VESK_SOCKET_DIR", "/run/s"}, {"HOME", "/home/u"}},
                             start_acme,
                             "/run/s/vesk_embedder_proxy/rpc.sock"},
        RegisteredSocketCase{"home",
                             {{"VESK_SOCKET_DIR", std::nullopt}, {"HOME", "/home/u"}},
                             start_acme,
                             "/home/u/vesk/var/sockets/vesk_embedder_proxy/rpc.sock"},
        RegisteredSocketCase{"home_with_slash",
                             {{"VESK_SOCKET_DIR", std::nullopt}, {"HOME", "/home/u/"}},
                             start_acme,
                             "/home/u//vesk/var/sockets/vesk_embedder_proxy/rpc.sock"},
        // The daemon listens elsewhere, so that is where the manager must look
        // and what it may clear; the default path may belong to another instance.
        RegisteredSocketCase{"listen_elsewhere",
                             {{"VESK_SOCKET_DIR", "/run/s"}, {"HOME", "/home/u"}},
                             start_acme_elsewhere,
                             "/elsewhere/p.sock"},
        RegisteredSocketCase{
            "listen_from_environment",
            {{"VESK_SOCKET_DIR", "/run/s"}, {"EMBEDDER_PROXY_SOCKET", "/run/other.sock"}},
            start_acme,
            "/run/other.sock"},
        // An empty socket directory: the daemon listens at the root.
        RegisteredSocketCase{"empty_socket_dir",
                             {{"VESK_SOCKET_DIR", ""}, {"HOME", "/home/u"}},
                             start_acme,
                             "/vesk_embedder_proxy/rpc.sock"},
        // Without HOME the daemon's own default holds; nothing else is needed.
        RegisteredSocketCase{"neither_variable",
                             {{"VESK_SOCKET_DIR", std::nullopt}, {"HOME", std::nullopt}},
                             start_acme_elsewhere,
                             "/elsewhere/p.sock"},
        RegisteredSocketCase{"neither_variable_default_listen",
                             {{"VESK_SOCKET_DIR", std::nullopt}, {"HOME", std::nullopt}},
                             start_acme,
                             "./vesk/var/sockets/vesk_embedder_proxy/rpc.sock"}),
    [](const auto& info) { return info.param.name; });

// Calls the start mode directly and not through the parser, which shows that self_start makes the
// checks itself.
TEST_F(ModesTest, StartRefusesAnUnsafeCommandLineBeforeSendingAnything) {
    ScopedEnv env({{"VESK_PROC_SOCKET", manager_.path()}, {"VESK_SOCKET_DIR", "/run/s"}});
    EXPECT_EQ(error_of(start("x --listen /elsewhere", "/u", "/p").outcome), id_rule);
    EXPECT_EQ(error_of(start("", "/u", "/p").outcome), "--vesk-os-id must not be empty");
    EXPECT_EQ(error_of(start("acme", "/u", "/my p.sock").outcome),
              "--listen must not contain white space or control characters");
    EXPECT_EQ(error_of(start("acme", "", "/p").outcome), "--upstream must not be empty");
    EXPECT_EQ(error_of(start("acme", "/u", "").outcome), "--listen must not be empty");
    // The fake manager is listening at the configured path, so an empty list means that nothing
    // was sent, not that it could not be reached.
    EXPECT_TRUE(manager_.calls().empty());
}

// The three registration calls succeed here; it is the state reported afterwards that turns the
// start into an error. "failed" ends the wait, unlike "starting".
TEST_F(ModesTest, StartReportsAFailedService) {
    ScopedEnv env({{"VESK_PROC_SOCKET", manager_.path()}, {"VESK_SOCKET_DIR", "/run/s"}});
    manager_.script_status({R"({"state":"failed"})"});
    EXPECT_EQ(error_of(start("acme", "/u", "/p").outcome),
              "vesk_embedder_proxy: startup failed " + em_dash + " service entered state 'failed'");
}

TEST_F(ModesTest, StartStopsAtAnRpcError) {
    ScopedEnv env({{"VESK_PROC_SOCKET", manager_.path()}, {"VESK_SOCKET_DIR", "/run/s"}});
    manager_.answer("action.set", vesk::testing::rpc_error_answer(-32602, "invalid params"));
    EXPECT_EQ(error_of(start("acme", "/u", "/p").outcome), "RPC error -32602: invalid params");
    EXPECT_EQ(manager_.methods(), (Strings{"action.set"}));
}

// Stopping is idempotent: an "exited" service counts as success with its own message, and the
// single status request shows that the state is read before any stop is sent.
TEST_F(ModesTest, StopOfAStoppedServiceSendsNoStop) {
    ScopedEnv env({{"VESK_PROC_SOCKET", manager_.path()}});
    manager_.script_status({R"({"state":"exited"})"});
    const Captured r = stop();
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r.outcome);
    EXPECT_EQ(r.out, "vesk_embedder_proxy is already stopped\n");
    EXPECT_EQ(manager_.methods(), (Strings{"service.status"}));
}

TEST_F(ModesTest, StopOfARunningService) {
    ScopedEnv env({{"VESK_PROC_SOCKET", manager_.path()}});
    // The first answer makes the mode send a stop. The second is read after it and confirms the
    // end, so success means that the service has gone and not merely that the request was
    // accepted.
    manager_.script_status({R"({"state":"running","pid":5})", R"({"state":"exited"})"});
    const Captured r = stop();
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r.outcome);
    EXPECT_EQ(r.out, "vesk_embedder_proxy stopped successfully\n");
    EXPECT_EQ(manager_.methods(), (Strings{"service.status", "service.stop", "service.status"}));
    // Index 1 is the service.stop, between the two status calls.
    EXPECT_EQ(manager_.calls()[1].params, R"({"name":"vesk_embedder_proxy"})");
}

// There is a directory but no fake manager, so the connection itself must fail. With both socket
// variables unset, the manager's path is derived from HOME, here the temporary directory, which
// keeps a manager running on the developer's machine out of reach.
TEST(ModesWithoutManagerTest, BothModesNameTheSocket) {
    TempDir dir;
    ScopedEnv env({{"VESK_PROC_SOCKET", std::nullopt},
                   {"VESK_SOCKET_DIR", std::nullopt},
                   {"HOME", dir.path()}});
    // Repeats the default layout below HOME, with vesk_proc as the folder of the manager's socket.
    const std::string path = dir.path() + "/vesk/var/sockets/vesk_proc/rpc.sock";
    // The system's text for ENOENT: the socket file does not exist. The path is part of the
    // message, so the user can see which default was used.
    const std::string expected =
        "Connection error: Failed to connect to " + path + ": No such file or directory";
    EXPECT_EQ(error_of(run_sync(self_stop())), expected);
    EXPECT_EQ(error_of(run_sync(self_start("acme", "/u", "/p"))), expected);
    // A bad value is refused before the manager's socket is even tried.
    EXPECT_EQ(error_of(run_sync(self_start("acme", "", "/p"))), "--upstream must not be empty");
}

}  // namespace
}  // namespace vesk::proxy
