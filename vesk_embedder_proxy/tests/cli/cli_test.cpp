#include "vesk/proxy/cli/cli.hpp"

#include "cli/env_of.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vesk::proxy {
namespace {

using testing::env_of;

const Defaults defaults{"/d/vesk_embedder/rpc.sock", "/d/vesk_embedder_proxy/rpc.sock", {}};

// The EXPECT does not end the test, so on another outcome an empty Cli is returned and the
// caller's comparisons go on. Calling std::get on the wrong alternative would throw instead.
Cli parse_ok(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto outcome = parse_cli(args, env_of(std::move(env)), defaults);
    EXPECT_TRUE(std::holds_alternative<Cli>(outcome));
    return std::holds_alternative<Cli>(outcome) ? std::get<Cli>(outcome) : Cli{};
}

// One row holds the input and the complete expected Cli, so it also shows that an option leaves
// the other fields at their defaults.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // nullopt means that neither the flag nor the variable gave an id. An empty string is an id
    // that was given: "--vesk-os-id=" yields "" even while VESK_OS_ID is "b".
    std::optional<std::string> id;
    std::string upstream;
    std::string listen;
    bool start, stop;
};

TEST(Cli, OptionsEnvironmentAndDefaults) {
    const std::string du = defaults.upstream, dl = defaults.listen;
    // A flag wins over the variable, and the variable over the default: with
    // EMBEDDER_PROXY_SOCKET=/tmp/p.sock, "--listen /tmp/q.sock" gives /tmp/q.sock, and without the
    // flag /tmp/p.sock. The equals form splits at the first equals sign and takes the rest as it
    // stands, so "--upstream=/a=b" gives "/a=b", and "--listen=--start" sets listen to "--start"
    // while start stays false.
    const std::vector<OptionCase> cases = {
        {"nothing", {}, {}, std::nullopt, du, dl, false, false},
        {"env id", {}, {{"VESK_OS_ID", "node42"}}, "node42", du, dl, false, false},
        {"flag beats env", {"--vesk-os-id", "a"}, {{"VESK_OS_ID", "b"}}, "a", du, dl, false, false},
        {"empty env id is present", {}, {{"VESK_OS_ID", ""}}, "", du, dl, false, false},
        {"equals form",
         {"--listen=/run/x.sock"},
         {},
         std::nullopt,
         du,
         "/run/x.sock",
         false,
         false},
        {"listen flag beats env",
         {"--listen", "/tmp/q.sock"},
         {{"EMBEDDER_PROXY_SOCKET", "/tmp/p.sock"}},
         std::nullopt,
         du,
         "/tmp/q.sock",
         false,
         false},
        {"listen env",
         {},
         {{"EMBEDDER_PROXY_SOCKET", "/tmp/p.sock"}},
         std::nullopt,
         du,
         "/tmp/p.sock",
         false,
         false},
        {"upstream env",
         {},
         {{"EMBEDDER_UPSTREAM_SOCKET", "/u.sock"}},
         std::nullopt,
         "/u.sock",
         dl,
         false,
         false},
        {"empty upstream env counts",
         {},
         {{"EMBEDDER_UPSTREAM_SOCKET", ""}},
         std::nullopt,
         "",
         dl,
         false,
         false},
        {"equals form, empty id",
         {"--vesk-os-id="},
         {{"VESK_OS_ID", "b"}},
         "",
         du,
         dl,
         false,
         false},
        {"equals form, empty listen",
         {"--listen=", "--start"},
         {},
         std::nullopt,
         du,
         "",
         true,
         false},
        {"equals form keeps later equals signs",
         {"--upstream=/a=b", "--vesk-os-id=x=y"},
         {},
         "x=y",
         "/a=b",
         dl,
         false,
         false},
        {"equals form takes a value that looks like an option",
         {"--listen=--start"},
         {},
         std::nullopt,
         du,
         "--start",
         false,
         false},
        {"empty value as the next word",
         {"--listen", "", "--stop"},
         {},
         std::nullopt,
         du,
         "",
         false,
         true},
        {"a lone hyphen is a value", {"--vesk-os-id", "-"}, {}, "-", du, dl, false, false},
        {"start and stop", {"--start", "--stop"}, {}, std::nullopt, du, dl, true, true},
        {"stop alone", {"--stop"}, {}, std::nullopt, du, dl, false, true},
    };
    for (const auto& c : cases) {
        // All rows share the checks below, so the row's name is what tells a failure's origin.
        SCOPED_TRACE(c.name);
        auto cli = parse_ok(c.args, c.env);
        EXPECT_EQ(cli.vesk_os_id, c.id);
        EXPECT_EQ(cli.upstream, c.upstream);
        EXPECT_EQ(cli.listen, c.listen);
        EXPECT_EQ(cli.start, c.start);
        EXPECT_EQ(cli.stop, c.stop);
    }
}

TEST(Cli, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        // Some rows give just the offending word, others the wording as well; the search below
        // accepts either anywhere in the text.
        std::string says;  // part of the error line
    };
    // A missing value is reported for the option that lacks it, even if well-formed options
    // follow: in "--listen --stop --vesk-os-id a" the error is about --listen. Likewise
    // "--upstream -h" is an error and not a request for help. For a flag the equals sign alone is
    // too much, so "--stop=" fails with the empty value ''.
    const std::vector<Case> cases = {
        {{"--port", "1"}, "--port"},
        {{"--listen"}, "a value is required for '--listen <LISTEN>'"},
        {{"extra"}, "extra"},
        {{"-l", "x"}, "-l"},
        {{"--version"}, "--version"},
        {{"-V"}, "-V"},
        // An option where a value belongs is not taken as the value.
        {{"--vesk-os-id", "--start"}, "a value is required for '--vesk-os-id <VESK_OS_ID>'"},
        {{"--listen", "--stop", "--vesk-os-id", "a"}, "a value is required for '--listen"},
        {{"--upstream", "-h"}, "a value is required for '--upstream <UPSTREAM>'"},
        {{"--vesk-os-id", "a", "--upstream"}, "a value is required for '--upstream"},
        // A flag takes no value.
        {{"--start=1"}, "unexpected value '1' for '--start'"},
        {{"--stop="}, "unexpected value '' for '--stop'"},
        {{"--help=yes"}, "unexpected value 'yes' for '--help'"},
    };
    for (const auto& c : cases) {
        // The first argument labels the row, so a row needs at least one.
        SCOPED_TRACE(c.args[0]);
        auto outcome = parse_cli(c.args, env_of({}), defaults);
        // This has to be an ASSERT, since the std::get below throws on any other alternative.
        ASSERT_TRUE(std::holds_alternative<UsageError>(outcome));
        const auto& text = std::get<UsageError>(outcome).text;
        // The usage line is expected with every error, whatever its cause.
        EXPECT_NE(text.find("Usage: vesk_embedder_proxy [OPTIONS]"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

TEST(Cli, ShortAndLongHelp) {
    auto short_out = parse_cli({"-h"}, env_of({}), defaults);
    auto long_out = parse_cli({"--help"}, env_of({}), defaults);
    ASSERT_TRUE(std::holds_alternative<HelpRequested>(short_out));
    ASSERT_TRUE(std::holds_alternative<HelpRequested>(long_out));
    // Both names refer to text inside short_out and long_out, which must outlive them.
    const auto& s = std::get<HelpRequested>(short_out).text;
    const auto& l = std::get<HelpRequested>(long_out).text;
    // These parts belong to both forms of help. Nothing is set in the environment here, so the
    // "[env: ...]" parts end right after the equals sign.
    for (const char* text :
         {"Namespace-isolating proxy for vesk_embedder_server",
          "Register with Vesk Proc and start as managed service",
          "Stop the managed service via Vesk Proc",
          "Path to the upstream vesk_embedder_server Unix socket",
          "Path for the proxy's own Unix socket (what clients connect to)",
          "--vesk-os-id <VESK_OS_ID>", "--upstream <UPSTREAM>", "--listen <LISTEN>",
          "[env: VESK_OS_ID=]", "[env: EMBEDDER_UPSTREAM_SOCKET=]", "[env: EMBEDDER_PROXY_SOCKET=]",
          "[default: /d/vesk_embedder/rpc.sock]", "[default: /d/vesk_embedder_proxy/rpc.sock]"}) {
        EXPECT_NE(s.find(text), std::string::npos) << text;
        EXPECT_NE(l.find(text), std::string::npos) << text;
    }
    // Both forms hold this sentence, but in the long one a full stop and a blank line must follow,
    // as more paragraphs come after it.
    const std::string short_id =
        "Vesk-OS identifier \u2014 used as namespace prefix (e.g. \"node42\")";
    EXPECT_NE(s.find(short_id), std::string::npos);
    // The short form has to leave out the paragraphs that the long form is checked for below.
    EXPECT_EQ(s.find("Required for daemon mode"), std::string::npos);
    EXPECT_EQ(s.find("Sits in front of"), std::string::npos);
    EXPECT_NE(l.find(short_id + ".\n\n"), std::string::npos) << l;
    EXPECT_NE(
        l.find("Required for daemon mode and --start. Can also be set via VESK_OS_ID env var."),
        std::string::npos);
    // The pieces join into one string without line breaks, so help text wrapped inside this
    // sentence would not match.
    EXPECT_NE(l.find("Sits in front of a shared vesk_embedder_server and transparently prepends a "
                     "vesk_os_id prefix to every namespace, giving each Vesk-OS instance an "
                     "isolated view of the shared embedder."),
              std::string::npos);
}

TEST(Cli, SocketDir) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string dir;
    };
    // VESK_SOCKET_DIR is used exactly as given, even when empty or with blanks around it. Without
    // it the directory is HOME plus "/vesk/var/sockets", with no tidying, so "/home/u/" leads to a
    // double slash; without HOME it starts at ".". A value that is not valid UTF-8 counts as
    // unset: "/bad\xff" falls back to HOME, and a HOME of "\xc3\x28" falls back to ".".
    const std::vector<Case> cases = {
        {{{"HOME", "/home/u"}}, "/home/u/vesk/var/sockets"},
        {{{"HOME", "/home/u/"}}, "/home/u//vesk/var/sockets"},
        {{{"VESK_SOCKET_DIR", "/run/s"}, {"HOME", "/home/u"}}, "/run/s"},
        {{{"VESK_SOCKET_DIR", ""}, {"HOME", "/home/u"}}, ""},
        {{{"VESK_SOCKET_DIR", " /s "}}, " /s "},
        {{}, "./vesk/var/sockets"},
        {{{"VESK_SOCKET_DIR", "/bad\xff"}, {"HOME", "/home/u"}}, "/home/u/vesk/var/sockets"},
        {{{"HOME", "\xc3\x28"}}, "./vesk/var/sockets"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socket_dir(env_of(c.env)), c.dir);
    }
    // The rest of each path brings its own leading slash, so an empty directory gives paths
    // directly under the root.
    auto d = compute_defaults(env_of({{"VESK_SOCKET_DIR", ""}}));
    EXPECT_EQ(d.upstream, "/vesk_embedder/rpc.sock");
    EXPECT_EQ(d.listen, "/vesk_embedder_proxy/rpc.sock");
    d = compute_defaults(env_of({{"HOME", "/home/u"}}));
    EXPECT_EQ(d.upstream, "/home/u/vesk/var/sockets/vesk_embedder/rpc.sock");
    EXPECT_EQ(d.listen, "/home/u/vesk/var/sockets/vesk_embedder_proxy/rpc.sock");
}

}  // namespace
}  // namespace vesk::proxy
