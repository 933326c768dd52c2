// --start and --stop on top of the process-manager client. The daemon is
// described to the manager by one action, which runs this very executable in
// daemon mode, and one service naming that action.
#include "vesk/proxy/cli/self_service.hpp"

#include "vesk/openrpc/utf8.hpp"
#include "vesk/proc_sdk/lifecycle.hpp"
#include "vesk/proc_sdk/socket.hpp"
#include "vesk/proxy/cli/identifier.hpp"
#include "vesk/proxy/cli/manager_text.hpp"
#include "vesk/proxy/cli/service_env.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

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

// "--listen -odd" would be read as an option with no value.
void append_option(std::string& out, std::string_view option, std::string_view value) {
    out.append(" ").append(option);
    out.append(value.starts_with('-') ? "=" : " ").append(value);
}

// A manager's text in the error: one line, of bounded length.
vesk::Result<void> printable(vesk::Result<void> outcome) {
    if (outcome)
        return outcome;
    Error e = outcome.error();
    e.text = one_bounded_line(e.text);
    return e;
}

}  // namespace

vesk::Result<void> check_path(std::string_view origin, std::string_view path) {
    // An empty value would vanish when the command line is split at spaces,
    // and the daemon would take the next option for the path.
    if (path.empty())
        return fail(std::string(origin) + " must not be empty");
    if (openrpc::find_utf8_fault(path))
        return fail(std::string(origin) + " must be valid UTF-8");
    if (!is_one_word(path))
        return fail(std::string(origin) + " must not contain white space or control characters");
    // A daemon registered with it could never bind.
    if (path.size() > max_socket_path_bytes) {
        return fail(
            fmt::format("{} gives a socket path of {} bytes, longer than the {} a Unix "
                        "socket path may hold: {}",
                        origin, path.size(), max_socket_path_bytes, path));
    }
    return {};
}

vesk::Result<void> check_start_options(std::string_view vesk_os_id, std::string_view upstream,
                                       std::string_view listen) {
    if (auto id = validate_vesk_os_id(vesk_os_id); !id)
        return id;
    if (auto up = check_path("--upstream", upstream); !up)
        return up;
    return check_path("--listen", listen);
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

std::string absolute_path(std::string_view cwd, std::string_view path) {
    if (path.starts_with('/'))
        return std::string(path);
    std::string out(cwd);
    if (out.ends_with('/'))
        out.pop_back();
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (const std::string_view part = path.substr(start, end - start); part != ".")
            out.append("/").append(part);
        start = end + 1;
    }
    return out;
}

vesk::Result<std::string> working_directory() {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
        return vesk::Result<std::string>(
            boost::system::in_place_error,
            Error{"cannot make the socket paths absolute: the working directory: " + ec.message()});
    }
    return vesk::Result<std::string>(boost::system::in_place_value, cwd.native());
}

std::string command_line(std::string_view executable, std::string_view vesk_os_id,
                         std::string_view upstream, std::string_view listen) {
    std::string out(executable);
    append_option(out, "--vesk-os-id", vesk_os_id);
    append_option(out, "--upstream", upstream);
    append_option(out, "--listen", listen);
    return out;
}

vesk::Result<std::string> current_executable() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return vesk::Result<std::string>(boost::system::in_place_error, Error{ec.message()});
    return vesk::Result<std::string>(boost::system::in_place_value, exe.native());
}

ActionSpec proxy_action(std::string script, const std::string& service_socket,
                        std::map<std::string, std::string> env) {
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
    if (!env.empty())
        action.env = std::move(env);
    return action;
}

proc_sdk::ServiceDefinition proxy_service(std::string script, const std::string& service_socket,
                                          std::map<std::string, std::string> env) {
    proc_sdk::ServiceBuilder builder{std::string(managed_context), std::string(service_name)};
    builder.description(std::string(managed_description))
        .status("start")
        .service_class("user")
        .action(proxy_action(std::move(script), service_socket, std::move(env)));
    return std::move(builder).build();
}

StartRequest start_request(const Cli& cli) {
    return StartRequest{*cli.vesk_os_id, cli.upstream, cli.listen, cli.upstream_origin,
                        cli.listen_origin};
}

namespace {

boost::asio::awaitable<vesk::Result<void>> start_checked(StartRequest request) {
    if (auto id = validate_vesk_os_id(request.vesk_os_id); !id)
        co_return id;
    // The manager runs the daemon in a working directory of its own: a
    // relative path would name another socket there.
    auto cwd = working_directory();
    if (!cwd)
        co_return vesk::Result<void>(boost::system::in_place_error, cwd.error());
    // The given value is checked first, so that an empty one is reported as
    // such rather than as the working directory it resolves to.
    for (const auto& [origin, path] : {std::pair{request.upstream_origin, &request.upstream},
                                       std::pair{request.listen_origin, &request.listen}}) {
        if (auto given = check_path(origin, *path); !given)
            co_return given;
        *path = absolute_path(*cwd, *path);
        if (auto resolved = check_path(origin, *path); !resolved)
            co_return resolved;
    }
    // The settings the daemon would stop at are refused now, with its text.
    if (auto settings = validate_daemon_env(process_env()); !settings)
        co_return settings;
    auto env = service_env(process_env_entries());
    if (!env)
        co_return vesk::Result<void>(boost::system::in_place_error, env.error());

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
    std::string script =
        command_line(*executable, request.vesk_os_id, request.upstream, request.listen);
    co_return co_await proc_sdk::restart_service(
        std::move(*client), proxy_service(std::move(script), request.listen, std::move(*env)),
        std::string(service_name), deadline);
}

boost::asio::awaitable<vesk::Result<void>> stop_checked() {
    const proc_sdk::Deadline deadline = proc_sdk::deadline_after(stop_timeout_secs);
    auto client = co_await proc_sdk::connect_for_stop(proc_sdk::default_path(),
                                                      std::string(service_name), deadline);
    if (!client)
        co_return vesk::Result<void>(boost::system::in_place_error, client.error());
    co_return co_await proc_sdk::stop_service(std::move(*client), std::string(service_name),
                                              deadline);
}

}  // namespace

boost::asio::awaitable<vesk::Result<void>> self_start(StartRequest request) {
    co_return printable(co_await start_checked(std::move(request)));
}

boost::asio::awaitable<vesk::Result<void>> self_start(std::string vesk_os_id, std::string upstream,
                                                      std::string listen) {
    StartRequest request;
    request.vesk_os_id = std::move(vesk_os_id);
    request.upstream = std::move(upstream);
    request.listen = std::move(listen);
    co_return co_await self_start(std::move(request));
}

boost::asio::awaitable<vesk::Result<void>> self_stop() {
    co_return printable(co_await stop_checked());
}

}  // namespace vesk::proxy
