// --start and --stop on top of the process-manager client. The daemon is
// described to the manager by one action, which runs this very executable in
// daemon mode, and one service naming that action.
#include "vesk/proxy/cli/self_service.hpp"

#include "vesk/openrpc/utf8.hpp"
#include "vesk/proc_sdk/lifecycle.hpp"
#include "vesk/proc_sdk/socket.hpp"
#include "vesk/proxy/cli/identifier.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace vesk::proxy {
namespace {

using proc_sdk::ActionSpec;
using proc_sdk::VeskProcRPCAPIClient;

// How the manager runs, watches and stops the daemon.
constexpr std::int64_t stop_timeout_ms = 10000;
constexpr std::int64_t retry_delay_ms = 2000;
constexpr std::int64_t retry_max_attempts = 5;
constexpr std::int64_t retry_max_delay_ms = 60000;
constexpr std::int64_t retry_start_timeout_ms = 30000;
constexpr std::int64_t health_interval_ms = 2000;
constexpr std::int64_t health_retries = 3;
constexpr std::int64_t health_start_period_ms = 3000;
constexpr std::int64_t health_timeout_ms = 5000;

vesk::Result<void> fail(std::string text) {
    return vesk::Result<void>(boost::system::in_place_error, Error{std::move(text)});
}

// True when every character is well-formed UTF-8 and neither white space nor a
// control character, so that splitting at spaces cannot cut the value apart.
bool is_one_word(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
        if (u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR)
            return false;
    }
    return true;
}

vesk::Result<void> check_path_option(std::string_view option, std::string_view path) {
    // An empty value would vanish when the command line is split at spaces,
    // and the daemon would take the next option for the path.
    if (path.empty())
        return fail(std::string(option) + " must not be empty");
    if (openrpc::find_utf8_fault(path))
        return fail(std::string(option) + " must be valid UTF-8");
    if (!is_one_word(path)) {
        return fail(std::string(option) + " must not contain white space or control characters");
    }
    return {};
}

}  // namespace

vesk::Result<void> check_start_options(std::string_view vesk_os_id, std::string_view upstream,
                                       std::string_view listen) {
    if (auto id = validate_vesk_os_id(vesk_os_id); !id)
        return id;
    if (auto up = check_path_option("--upstream", upstream); !up)
        return up;
    return check_path_option("--listen", listen);
}

vesk::Result<void> check_executable_path(std::string_view executable) {
    // A replaced byte would name a file that does not exist; the message shows
    // the path with the replacement, so that it stays readable text.
    if (openrpc::find_utf8_fault(executable)) {
        return fail("the path of the running executable must be valid UTF-8: " +
                    openrpc::utf8_lossy(executable));
    }
    if (!is_one_word(executable)) {
        return fail(
            "the path of the running executable must not contain white space or control "
            "characters: " +
            std::string(executable));
    }
    return {};
}

std::string command_line(std::string_view executable, std::string_view vesk_os_id,
                         std::string_view upstream, std::string_view listen) {
    std::string out(executable);
    out.append(" --vesk-os-id ").append(vesk_os_id);
    out.append(" --upstream ").append(upstream);
    out.append(" --listen ").append(listen);
    return out;
}

vesk::Result<std::string> current_executable() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return vesk::Result<std::string>(boost::system::in_place_error, Error{ec.message()});
    return vesk::Result<std::string>(boost::system::in_place_value, exe.native());
}

ActionSpec proxy_action(std::string script, const std::string& service_socket) {
    ActionSpec action;
    action.name = std::string(service_name);
    action.script = std::move(script);
    action.interpreter = "exec";
    action.is_process = true;
    action.stop_signal = "SIGTERM";
    action.stop_timeout_ms = stop_timeout_ms;
    action.retry_policy = proc_sdk::RetryPolicy{
        .backoff = true,
        .delay_ms = retry_delay_ms,
        .max_attempts = retry_max_attempts,
        .max_delay_ms = retry_max_delay_ms,
        .stability_period_ms = std::nullopt,
        .start_timeout_ms = retry_start_timeout_ms,
    };
    action.health_checks = std::vector<proc_sdk::HealthCheck>{proc_sdk::HealthCheck{
        .action = std::string(service_name),
        .health_check_policy =
            proc_sdk::HealthCheckPolicy{
                .interval_ms = health_interval_ms,
                .retries = health_retries,
                .start_period_ms = health_start_period_ms,
                .timeout_ms = health_timeout_ms,
            },
        .http_url = std::nullopt,
        .openrpc_http_url = std::nullopt,
        .openrpc_socket = service_socket,
        .tcp_port = std::nullopt,
    }};
    action.kill_other = proc_sdk::KillOther{
        .action = std::nullopt,
        .port = std::nullopt,
        .process_filters = std::nullopt,
        .socket = proc_sdk::Strings{service_socket},
    };
    return action;
}

proc_sdk::ServiceDefinition proxy_service(std::string script, const std::string& service_socket) {
    proc_sdk::ServiceBuilder builder{std::string(managed_context), std::string(service_name)};
    builder.description(std::string(managed_description))
        .status("start")
        .service_class("user")
        .action(proxy_action(std::move(script), service_socket));
    return std::move(builder).build();
}

boost::asio::awaitable<vesk::Result<void>> self_start(std::string vesk_os_id, std::string upstream,
                                                      std::string listen) {
    // Checked before the manager is contacted, so a bad value sends nothing.
    if (auto ok = check_start_options(vesk_os_id, upstream, listen); !ok)
        co_return ok;

    // One deadline for the whole start, the probe included: a manager that
    // never answers cannot hold --start past its time limit.
    const proc_sdk::Deadline deadline = proc_sdk::deadline_after(start_timeout_secs);
    auto client = co_await proc_sdk::connect_for_start(proc_sdk::default_path(),
                                                       std::string(service_name), deadline);
    if (!client)
        co_return vesk::Result<void>(boost::system::in_place_error, client.error());
    auto executable = current_executable();
    if (!executable)
        co_return vesk::Result<void>(boost::system::in_place_error, executable.error());
    if (auto ok = check_executable_path(*executable); !ok)
        co_return ok;

    // The health check and the kill-other entry name the socket the daemon
    // will listen on: the one its command line carries.
    std::string script = command_line(*executable, vesk_os_id, upstream, listen);
    co_return co_await proc_sdk::restart_service(std::move(*client),
                                                 proxy_service(std::move(script), listen),
                                                 std::string(service_name), deadline);
}

boost::asio::awaitable<vesk::Result<void>> self_stop() {
    const proc_sdk::Deadline deadline = proc_sdk::deadline_after(stop_timeout_secs);
    auto client = co_await proc_sdk::connect_for_stop(proc_sdk::default_path(),
                                                      std::string(service_name), deadline);
    if (!client)
        co_return vesk::Result<void>(boost::system::in_place_error, client.error());
    co_return co_await proc_sdk::stop_service(std::move(*client), std::string(service_name),
                                              deadline);
}

}  // namespace vesk::proxy
