#pragma once
// --start and --stop: the proxy hands itself to the process manager as a
// managed service, or has the manager stop it. Both print their outcome on
// standard output and return an error for the caller to report.
#include "vesk/core/error.hpp"
#include "vesk/proc_sdk/builders.hpp"
#include "vesk/proxy/cli/cli.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vesk::proxy {

inline constexpr std::string_view managed_context = "core";
inline constexpr std::string_view managed_description =
    "Vesk Embedder - namespace-isolating proxy for vesk_embedder_server";
inline constexpr std::uint64_t start_timeout_secs = 30;
inline constexpr std::uint64_t stop_timeout_secs = 15;

// The longest Unix socket path, in bytes: the kernel's field less its
// terminating zero.
inline constexpr std::size_t max_socket_path_bytes = sizeof(sockaddr_un::sun_path) - 1;

// What --start registers: the identifier and both paths, each path with what
// a failed check of it names (Cli's origins).
struct StartRequest {
    std::string vesk_os_id;
    std::string upstream;
    std::string listen;
    std::string upstream_origin = "--upstream";
    std::string listen_origin = "--listen";
};
StartRequest start_request(const Cli& cli);  // cli.vesk_os_id must be present

// Registers the proxy's action and service with the manager, has it (re)start
// the service and waits until the manager reports it running. The paths are
// made absolute against the working directory, the caller's settings are
// checked and carried in the action's environment, all before the manager is
// contacted. Texts from the manager in the error are one bounded line.
boost::asio::awaitable<vesk::Result<void>> self_start(StartRequest request);
boost::asio::awaitable<vesk::Result<void>> self_start(std::string vesk_os_id, std::string upstream,
                                                      std::string listen);
// Has the manager stop the service and waits until it has stopped.
boost::asio::awaitable<vesk::Result<void>> self_stop();

// ---- pure pieces, tested on their own ----

// The manager runs the action's command line split at spaces, without a
// shell, so every value joined into it must stay one plain word. The
// identifier must pass the daemon's own rule; the paths must be non-empty,
// valid UTF-8 and hold no white space or control character. The executable's
// path too must be valid UTF-8: a replacement character would name another file.
// A path must also fit a Unix socket address (max_socket_path_bytes). A
// failed check names the path's origin ("--listen", "VESK_SOCKET_DIR").
vesk::Result<void> check_start_options(std::string_view vesk_os_id, std::string_view upstream,
                                       std::string_view listen);
vesk::Result<void> check_path(std::string_view origin, std::string_view path);
vesk::Result<void> check_executable_path(std::string_view executable);

// `path` as the daemon, run in another working directory, must be given it:
// unchanged when absolute, else `cwd` joined with it, "." components left
// out ("./vesk/x" from /home/u is /home/u/vesk/x).
std::string absolute_path(std::string_view cwd, std::string_view path);
// The process's working directory.
vesk::Result<std::string> working_directory();

// "<exe> --vesk-os-id <id> --upstream <upstream> --listen <listen>"; a value
// that starts with "-" is joined as "--opt=value", the one form in which the
// daemon's parser takes it as a value.
std::string command_line(std::string_view executable, std::string_view vesk_os_id,
                         std::string_view upstream, std::string_view listen);

// The action that runs the daemon, and the service that names it; the
// health check and the kill-other entry name `service_socket`, the path the
// daemon listens on; `env` is the action's environment, left out when empty.
proc_sdk::ActionSpec proxy_action(std::string script, const std::string& service_socket,
                                  std::map<std::string, std::string> env = {});
proc_sdk::ServiceDefinition proxy_service(std::string script, const std::string& service_socket,
                                          std::map<std::string, std::string> env = {});

// The running executable's absolute path, its bytes as the kernel gives them.
vesk::Result<std::string> current_executable();

}  // namespace vesk::proxy
