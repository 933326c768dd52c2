#pragma once
// The command line: five long options, three of them backed by environment
// variables, parsed into `Cli`.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::proxy {

inline constexpr std::string_view service_name = "vesk_embedder_proxy";

struct Cli {
    bool start = false;
    bool stop = false;
    std::optional<std::string> vesk_os_id;
    std::string upstream;
    std::string listen;
    // What a check of the path names when it fails: the option (given on the
    // command line or by its own variable), or the variable its default was
    // derived from ("VESK_SOCKET_DIR", "HOME").
    std::string upstream_origin = "--upstream";
    std::string listen_origin = "--listen";
};

// Reads one environment variable: nothing when unset, the raw bytes otherwise
// (an empty value is a value).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// The directory of the services' sockets: VESK_SOCKET_DIR (valid UTF-8, taken
// as is), else HOME + "/vesk/var/sockets", else "./vesk/var/sockets".
std::string socket_dir(const EnvLookup& env);
// The variable socket_dir took its value from: "VESK_SOCKET_DIR", "HOME", or
// empty for the relative fallback.
std::string socket_dir_origin(const EnvLookup& env);

struct Defaults {
    std::string upstream;  // socket_dir + "/vesk_embedder/rpc.sock"
    std::string listen;    // socket_dir + "/vesk_embedder_proxy/rpc.sock"
    std::string origin;    // socket_dir_origin
};
Defaults compute_defaults(const EnvLookup& env);
// The defaults of this process, computed once from its environment.
const Defaults& process_defaults();

// What the command line asks for: a configuration, help (exit 0), or an error
// with its usage text (exit 2).
struct HelpRequested {
    std::string text;
};
struct UsageError {
    std::string text;
};
using ParseOutcome = std::variant<Cli, HelpRequested, UsageError>;

// `args` excludes the program name.
ParseOutcome parse_cli(const std::vector<std::string>& args, const EnvLookup& env,
                       const Defaults& defaults);

std::string short_help(const Defaults& defaults);
std::string long_help(const Defaults& defaults);

}  // namespace vesk::proxy
