// What --start registers beyond the fixed definitions: values that start with
// "-", paths made absolute, the caller's settings carried and checked first,
// and the manager's texts printed as one bounded line.
#include "cli/modes_fixture.hpp"
#include "vesk/proxy/cli/manager_text.hpp"
#include "vesk/proxy/cli/self_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

namespace vesk::proxy {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// ---- pure pieces ----

TEST(CommandLineTest, AValueThatStartsWithAHyphenIsJoinedAfterEquals) {
    EXPECT_EQ(command_line("/bin/p", "-acme", "/u", "/l"),
              "/bin/p --vesk-os-id=-acme --upstream /u --listen /l");
    EXPECT_EQ(command_line("/bin/p", "a-", "-u", "--l"),
              "/bin/p --vesk-os-id a- --upstream=-u --listen=--l");
    // The daemon's parser reads the joined words back as the same values.
    const std::string line = command_line("/bin/p", "-acme", "-u", "/l");
    Strings words;
    for (std::size_t at = line.find(' ') + 1; at != 0; at = line.find(' ', at) + 1)
        words.push_back(line.substr(at, line.find(' ', at) - at));
    const auto parsed = parse_cli(
        words, [](const char*) { return std::optional<std::string>(); }, Defaults{});
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    EXPECT_EQ(*std::get<Cli>(parsed).vesk_os_id, "-acme");
    EXPECT_EQ(std::get<Cli>(parsed).upstream, "-u");
}

TEST(AbsolutePathTest, RelativePathsJoinTheWorkingDirectory) {
    const struct {
        std::string cwd, path, absolute;
    } cases[] = {
        {"/w", "/run/p.sock", "/run/p.sock"},
        {"/w", "rel/p.sock", "/w/rel/p.sock"},
        {"/w", "./vesk/var/sockets/vesk_embedder_proxy/rpc.sock",
         "/w/vesk/var/sockets/vesk_embedder_proxy/rpc.sock"},
        {"/w", "a/./b/../p.sock", "/w/a/b/../p.sock"},  // ".." is left to the file system
        {"/w", "-odd.sock", "/w/-odd.sock"},
        {"/", "p.sock", "/p.sock"},
        {"/w/", "p.sock", "/w/p.sock"},
        {"/w", "a//b", "/w/a//b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(absolute_path(c.cwd, c.path), c.absolute) << c.path;
}

TEST(OneBoundedLineTest, ControlCharactersAreEscapedAsTheConsoleDoes) {
    EXPECT_EQ(one_bounded_line("first\nFailed to start: forged\x1b[2J"),
              "first\\nFailed to start: forged\\x1b[2J");
    EXPECT_EQ(one_bounded_line("a\r\tb\x7f\xc2\x85\xff\xc3"), "a\\r\\tb\\x7f\\x85\\xff\\xc3");
    EXPECT_EQ(one_bounded_line("caf\xc3\xa9 \xe2\x80\x94 ok"), "caf\xc3\xa9 \xe2\x80\x94 ok");
}

TEST(OneBoundedLineTest, ALongTextIsCutWithAMark) {
    const std::string exact(max_printed_text_bytes, 'x');
    EXPECT_EQ(one_bounded_line(exact), exact);
    EXPECT_EQ(one_bounded_line(exact + "y"), exact + " [... cut: 4097 bytes in all]");
    // Never inside a character, nor inside an escape's text.
    const std::string wide = std::string(max_printed_text_bytes - 1, 'x') + "\xc3\xa9" + "tail";
    EXPECT_EQ(one_bounded_line(wide),
              std::string(max_printed_text_bytes - 1, 'x') + " [... cut: 4101 bytes in all]");
    const std::string controls(2 * max_printed_text_bytes, '\n');
    const std::string cut = one_bounded_line(controls);
    EXPECT_EQ(cut.find('\n'), std::string::npos);
    EXPECT_TRUE(cut.ends_with(" [... cut: 8192 bytes in all]")) << cut.substr(4000);
    EXPECT_LE(cut.size(), max_printed_text_bytes + 32);
}

// ---- against the fake manager ----

// The working directory of one test, restored after.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::string& dir) : old_(*working_directory()) {
        EXPECT_EQ(::chdir(dir.c_str()), 0);
    }
    ~ScopedCwd() { (void)::chdir(old_.c_str()); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::string old_;
};

class StartTest : public ModesTest {
  protected:
    // The action's parameters as sent, after a start that succeeded.
    std::string registered_action() {
        const auto calls = manager_.calls();
        return calls.empty() ? "<nothing sent>" : calls.front().params;
    }
    std::string script(const std::string& args) { return *current_executable() + args; }
};

TEST_F(StartTest, TheCallersSettingsTravelInTheActionsEnvironment) {
    ScopedEnv env({{"VESK_PROC_SOCKET", manager_.path()},
                   {"VESK_SOCKET_DIR", "/run/s"},
                   {"HOME", "/home/u"},
                   {"VESK_LOG", "debug,vesk_embedder_proxy::rewrite=warn"},
                   {"NO_COLOR", ""},
                   {"VESK_PROXY_HEADER_TIMEOUT_MS", "5000"},
                   {"VESK_PROXY_SOMETHING_NEW", "x \"y\""},
                   {"VESK_OS_ID_NOT_CARRIED", "1"},
                   {"EMBEDDER_PROXY_SOCKET", std::nullopt}});
    manager_.script_status({R"({"state":"running","pid":9})"});
    const Captured r = start("acme", "/run/s/u.sock", "/run/s/p.sock");
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r.outcome);
    EXPECT_EQ(
        registered_action(),
        expected_action_set(
            script(" --vesk-os-id acme --upstream /run/s/u.sock --listen /run/s/p.sock"),
            "/run/s/p.sock",
            R"({"HOME":"/home/u","NO_COLOR":"","VESK_LOG":"debug,vesk_embedder_proxy::rewrite=warn",)"
            R"("VESK_PROXY_HEADER_TIMEOUT_MS":"5000","VESK_PROXY_SOMETHING_NEW":"x \"y\"",)"
            R"("VESK_SOCKET_DIR":"/run/s"})"));
}

TEST_F(StartTest, RelativePathsAreRegisteredAgainstTheCallersDirectory) {
    ScopedEnv env({{"VESK_PROC_SOCKET", manager_.path()}});
    const ScopedCwd cwd(dir_.path());
    manager_.script_status({R"({"state":"running","pid":9})"});
    const Captured r = start("-acme", "./up.sock", "rel/p.sock");
    ASSERT_TRUE(r.outcome.has_value()) << error_of(r.outcome);
    const std::string listen = dir_.path() + "/rel/p.sock";
    EXPECT_EQ(registered_action(),
              expected_action_set(script(" --vesk-os-id=-acme --upstream " + dir_.path() +
                                         "/up.sock --listen " + listen),
                                  listen));
}

// Refused before the manager hears of it, with the case's environment and
// command line.
struct RefusalCase {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    Strings args;
    std::string error;
};

class StartRefusalTest : public ModesTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartRefusalTest, NothingIsRegistered) {
    const auto& c = GetParam();
    auto vars = c.env;
    vars.emplace("VESK_PROC_SOCKET", manager_.path());
    for (const char* name :
         {"VESK_SOCKET_DIR", "EMBEDDER_PROXY_SOCKET", "EMBEDDER_UPSTREAM_SOCKET"})
        vars.emplace(name, std::nullopt);
    vars.emplace("HOME", "/home/u");
    ScopedEnv env(vars);
    Strings args = {"--start", "--vesk-os-id", "acme"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const EnvLookup process = process_env();
    const ParseOutcome parsed = parse_cli(args, process, compute_defaults(process));
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    EXPECT_EQ(error_of(start(start_request(std::get<Cli>(parsed))).outcome), c.error);
    EXPECT_TRUE(manager_.calls().empty());
}

const std::string long_dir = "/tmp/" + std::string(90, 'd');

INSTANTIATE_TEST_SUITE_P(
    Table, StartRefusalTest,
    ::testing::Values(
        // What the daemon would stop at, in the daemon's own words.
        RefusalCase{"limit_not_a_number",
                    {{"VESK_PROXY_HEADER_TIMEOUT_MS", "abc"}},
                    {},
                    "invalid VESK_PROXY_HEADER_TIMEOUT_MS=\"abc\": expected a decimal number of "
                    "milliseconds, 0 for no limit"},
        RefusalCase{"size_zero",
                    {{"VESK_PROXY_MEMORY_BUDGET_BYTES", "0"}},
                    {},
                    "invalid VESK_PROXY_MEMORY_BUDGET_BYTES=\"0\": expected a decimal number of "
                    "bytes, at least 1"},
        RefusalCase{"strict_not_0_or_1",
                    {{"VESK_PROXY_STRICT", "yes"}},
                    {},
                    "invalid VESK_PROXY_STRICT=\"yes\": expected 0 or 1"},
        RefusalCase{"home_not_utf8",
                    {{"HOME", "/home/\xff"}},
                    {"--listen", "/run/p.sock", "--upstream", "/run/u.sock"},
                    "HOME is not valid UTF-8, so it cannot be handed to the service"},
        RefusalCase{"vesk_log_not_utf8",
                    {{"VESK_LOG", "debug\xc3"}},
                    {"--listen", "/run/p.sock"},
                    "VESK_LOG is not valid UTF-8, so it cannot be handed to the service"},
        // A daemon registered with these could never bind.
        RefusalCase{"listen_too_long",
                    {},
                    {"--listen", long_dir + "/vesk_embedder_proxy/rpc.sock"},
                    "--listen gives a socket path of 124 bytes, longer than the 107 a Unix "
                    "socket path may hold: " +
                        long_dir + "/vesk_embedder_proxy/rpc.sock"},
        RefusalCase{"socket_dir_too_long",
                    {{"VESK_SOCKET_DIR", long_dir}},
                    {"--listen", "/run/p.sock"},
                    "VESK_SOCKET_DIR gives a socket path of 118 bytes, longer than the 107 a "
                    "Unix socket path may hold: " +
                        long_dir + "/vesk_embedder/rpc.sock"},
        // The default comes from the variable: the variable is named.
        RefusalCase{"socket_dir_with_space",
                    {{"VESK_SOCKET_DIR", "/my dir"}},
                    {},
                    "VESK_SOCKET_DIR must not contain white space or control characters"},
        RefusalCase{"home_with_space",
                    {{"HOME", "/home/a b"}},
                    {"--upstream", "/run/u.sock"},
                    "HOME must not contain white space or control characters"},
        RefusalCase{"upstream_given_with_space",
                    {{"VESK_SOCKET_DIR", "/my dir"}},
                    {"--upstream", "/x y"},
                    "--upstream must not contain white space or control characters"}),
    [](const auto& info) { return info.param.name; });

std::string rpc_error(std::string_view message_json) {
    return vesk::testing::http_answer(
        200, "OK",
        std::string(R"({"jsonrpc":"2.0","error":{"code":1,"message":")") +
            std::string(message_json) + R"("},"id":1})");
}

TEST_F(StartTest, TheManagersTextIsPrintedAsOneBoundedLine) {
    ScopedEnv env({{"VESK_PROC_SOCKET", manager_.path()}});
    manager_.answer("action.set", rpc_error(R"(first\nFailed to start: forged\u001b[2J)"));
    EXPECT_EQ(error_of(start("acme", "/u", "/p").outcome),
              "RPC error 1: first\\nFailed to start: forged\\x1b[2J");

    manager_.answer("action.set", rpc_error(std::string(1 << 20, 'm')));
    const std::string cut = error_of(start("acme", "/u", "/p").outcome);
    EXPECT_EQ(cut, "RPC error 1: " + std::string(max_printed_text_bytes - 13, 'm') +
                       " [... cut: 1048589 bytes in all]");

    manager_.script_status({rpc_error(R"(gone\r\u0007)")});
    EXPECT_EQ(error_of(stop().outcome), "RPC error 1: gone\\r\\x07");
}

}  // namespace
}  // namespace vesk::proxy
