/*
 * Sets up the process's logging and gives the rest of the program its entry points to it.
 * init_tracing works out the log directory, creates the file logger, has build_pipeline combine it
 * with a stdout and a stderr console layer, and installs the result globally; if the logger or the
 * installation fails, the process ends. The reopen, tenant and shutdown calls fetch the installed
 * pipeline each time and have a defined outcome when there is none, so they may come before
 * init_tracing.
 */
#include "vesk/logging/tracing.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "vesk/logging/vesk_log_layer.hpp"

#include <fmt/format.h>

namespace vesk::logging {

namespace {

constexpr std::string_view fallback_home = "/tmp";
// getpwuid_r's buffer: start from the system's hint, grow on ERANGE up to this.
constexpr std::size_t passwd_buffer_initial = 16 * 1024;
constexpr std::size_t passwd_buffer_max = 1024 * 1024;

// Unset gives nullopt and set-but-empty gives an empty string; the filter depends on that
// difference. The name is copied because getenv needs a terminating zero, which a string_view does
// not promise.
std::optional<std::string> env_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// Writes the message and ends the process at once: the runtime's threads may
// still run, so no static destructors are run under them.
[[noreturn]] void fatal(std::string_view message) {
    std::string line(message);
    line += '\n';
    // _Exit does not flush stdio, so text still buffered in any output stream would be lost
    // without this.
    std::fflush(nullptr);
    FdLineSink(STDERR_FILENO).write_line(line);
    std::_Exit(fatal_exit_status);
}

}  // namespace

TracingEnv read_tracing_env() {
    return TracingEnv{env_value(filter_variable), env_value(no_color_variable)};
}

// Only composes the path. An empty string counts as missing: an empty home with the account home
// "/home/a" gives "/home/a/vesk/var/logs", and with neither the result is "/tmp/vesk/var/logs".
std::filesystem::path log_root_for(const std::optional<std::string>& home,
                                   const std::optional<std::string>& account_home) {
    std::filesystem::path root;
    if (home && !home->empty()) {
        root = *home;
    } else if (account_home && !account_home->empty()) {
        root = *account_home;
    } else {
        root = fallback_home;
    }
    return root / "vesk" / "var" / "logs";
}

std::optional<std::string> account_home_directory() {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit, and the lookup then starts at 16 KiB.
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : passwd_buffer_initial;
    while (true) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // From 16 KiB, six doublings reach the 1 MiB limit; an ERANGE at that size falls through
        // to the nullopt below, so the loop ends.
        if (rc == ERANGE && size < passwd_buffer_max) {
            size *= 2;
            continue;
        }
        // A return code of 0 with a null result means that the user id has no passwd entry.
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr)
            return std::nullopt;
        // pw_dir points into the buffer, which goes away on return, so the text has to be copied
        // here.
        return std::string(entry.pw_dir);
    }
}

std::filesystem::path resolve_log_root() {
    const auto home = env_value("HOME");
    if (home && !home->empty())
        return log_root_for(home, std::nullopt);
    // The passwd lookup runs only when HOME is unset or empty.
    return log_root_for(std::nullopt, account_home_directory());
}

ConsoleSinks standard_console_sinks() {
    return ConsoleSinks{std::make_shared<FdLineSink>(STDOUT_FILENO),
                        std::make_shared<FdLineSink>(STDERR_FILENO)};
}

// Takes its environment, sinks and clock as arguments, so tests can build the same pipeline over
// captured output. A null logger leaves out the file layer; both console layers are there in
// either case and share one colour decision.
std::unique_ptr<Pipeline> build_pipeline(const TracingEnv& env,
                                         std::shared_ptr<core::Logger> logger, ConsoleSinks sinks,
                                         Clock clock) {
    Filter filter = filter_from_variable(env.vesk_log);
    const bool colour = colour_from_variable(env.no_color);
    std::vector<std::unique_ptr<Layer>> layers;
    if (logger) {
        layers.push_back(
            std::make_unique<VeskLogLayer>(std::string(service_src), std::move(logger)));
    }
    layers.push_back(
        std::make_unique<ConsoleLayer>(ConsoleStream::Stdout, colour, std::move(sinks.out)));
    layers.push_back(
        std::make_unique<ConsoleLayer>(ConsoleStream::Stderr, colour, std::move(sinks.err)));
    return std::make_unique<Pipeline>(std::move(filter), std::move(layers), clock);
}

void init_tracing() {
    core::LoggerConfig config;
    config.root = resolve_log_root();  // created by the writer when it first opens a file
    auto logger = core::Logger::with_overflow(std::move(config), core::OverflowPolicy::Drop);
    if (!logger) {
        fatal("failed to create vesklib_core logger: " + core::debug_string(logger.error()));
    }
    auto pipeline =
        build_pipeline(read_tracing_env(), std::move(*logger), standard_console_sinks());
    if (auto installed = install_global(std::move(pipeline)); !installed) {
        // Keep what the pipeline already installed has accepted before leaving.
        shutdown_tracing();
        // Reached only after the shutdown above has returned, since fatal leaves through _Exit and
        // would give a writer thread no time to finish.
        fatal("failed to set global default subscriber: " + installed.error().text);
    }
}

// False when no pipeline is installed as well as when the pipeline reports that it could not
// reopen.
bool reopen_log_files() noexcept {
    const Pipeline* pipeline = installed_pipeline();
    return pipeline != nullptr && pipeline->reopen();
}

void set_log_tenant(std::string_view vesk_os_id) noexcept {
    if (const Pipeline* pipeline = installed_pipeline())
        pipeline->set_tenant(vesk_os_id);
}

// True when there was nothing to shut down or no loss was reported. The wait is bounded by
// exit_drain_limit, so a stuck writer cannot hold up the exit for good.
bool shutdown_tracing() noexcept {
    const Pipeline* pipeline = installed_pipeline();
    if (pipeline == nullptr)
        return true;
    const auto lost = pipeline->shutdown_until(std::chrono::steady_clock::now() + exit_drain_limit);
    if (!lost)
        return true;
    // Formatting allocates and may throw, which would terminate the process from this noexcept
    // function.
    try {
        FdLineSink(STDERR_FILENO)
            .write_line(fmt::format("vesk-logger: the log writer did not finish within {} s at "
                                    "exit; up to {} records may be lost\n",
                                    exit_drain_limit.count(), *lost));
    } catch (...) {
        // Out of memory for the line: the exit goes on without it.
    }
    return false;
}

void log_facade(Level level, std::string message) noexcept {
    if (enabled(level, facade_target))
        emit_message(level, facade_target, std::move(message));
}

}  // namespace vesk::logging
