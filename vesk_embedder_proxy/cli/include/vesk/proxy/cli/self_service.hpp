#pragma once
// --start and --stop: the proxy hands itself to the process manager as a
// managed service, or has the manager stop it. Both print their outcome on
// standard output and return an error for the caller to report.
#include "vesk/core/error.hpp"
#include "vesk/proc_sdk/builders.hpp"
#include "vesk/proxy/cli/cli.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::proxy {

inline constexpr std::string_view managed_context = "core";
inline constexpr std::string_view managed_description =
    "Vesk Embedder - namespace-isolating proxy for vesk_embedder_server";
inline constexpr std::uint64_t start_timeout_secs = 30;
inline constexpr std::uint64_t stop_timeout_secs = 15;

// Registers the proxy's action and service with the manager, has it (re)start
// the service and waits until the manager reports it running.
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
vesk::Result<void> check_start_options(std::string_view vesk_os_id, std::string_view upstream,
                                       std::string_view listen);
vesk::Result<void> check_executable_path(std::string_view executable);

// "<exe> --vesk-os-id <id> --upstream <upstream> --listen <listen>".
std::string command_line(std::string_view executable, std::string_view vesk_os_id,
                         std::string_view upstream, std::string_view listen);

// The action that runs the daemon, and the service that names it; the
// health check and the kill-other entry name `service_socket`, the path the
// daemon listens on.
proc_sdk::ActionSpec proxy_action(std::string script, const std::string& service_socket);
proc_sdk::ServiceDefinition proxy_service(std::string script, const std::string& service_socket);

// The running executable's absolute path, its bytes as the kernel gives them.
vesk::Result<std::string> current_executable();

}  // namespace vesk::proxy
