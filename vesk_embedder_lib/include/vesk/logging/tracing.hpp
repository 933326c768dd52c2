#pragma once
// The daemon's logging set-up: the file layer over the file logger, the two
// console layers, the filter from VESK_LOG, installed once for the process.
//
//   init_tracing();       // first thing in daemon mode; fatal (101) on failure
//   ...serve...
//   shutdown_tracing();   // before exit: every accepted record reaches its file,
//                         // unless the writer is stuck for exit_drain_limit
#include "vesk/core/logger/sink.hpp"
#include "vesk/logging/console.hpp"
#include "vesk/logging/log.hpp"
#include "vesk/logging/pipeline.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::logging {

// The environment variable holding the filter directives.
inline constexpr std::string_view filter_variable = "VESK_LOG";
// Set to a non-empty value, it turns the console colours off.
inline constexpr std::string_view no_color_variable = "NO_COLOR";
// Exit status of a fatal error.
inline constexpr int fatal_exit_status = 101;

// The raw values of the variables the set-up reads (nullopt when unset).
struct TracingEnv {
    std::optional<std::string> vesk_log;
    std::optional<std::string> no_color;
};
TracingEnv read_tracing_env();

// The log root: `home` when set and not empty, else `account_home` when not
// empty, else /tmp; joined with vesk/var/logs.
std::filesystem::path log_root_for(const std::optional<std::string>& home,
                                   const std::optional<std::string>& account_home);

// The current user's home directory from the password database.
std::optional<std::string> account_home_directory();

// log_root_for($HOME, the password database).
std::filesystem::path resolve_log_root();

struct ConsoleSinks {
    std::shared_ptr<LineSink> out;  // TRACE, DEBUG, INFO
    std::shared_ptr<LineSink> err;  // WARN, ERROR
};
ConsoleSinks standard_console_sinks();

// The pipeline of the set-up, in order: the filter from `env.vesk_log`, the
// file layer over `logger` (left out when null), the standard-output layer,
// the standard-error layer; colour from `env.no_color`. Touches no global
// state, so tests build it with their own sinks, logger and clock.
std::unique_ptr<Pipeline> build_pipeline(const TracingEnv& env,
                                         std::shared_ptr<core::Logger> logger, ConsoleSinks sinks,
                                         Clock clock = &system_now);

// Creates the file logger under resolve_log_root() (Drop on overflow), builds
// the pipeline from the process environment and the standard streams, and
// installs it. Fatal, with status 101, when the logger cannot be created
// ("failed to create vesklib_core logger: ...") or a pipeline is installed
// already ("failed to set global default subscriber: ...").
void init_tracing();

// Has the installed pipeline's file logger write out and close its files, so
// that the next records open their paths anew: the hook for SIGHUP, after an
// outside log rotation moved the files away. Never waits for the disk. False
// before init_tracing, after shutdown_tracing, or when the request found the
// log queue full (the writer also notices a moved file by itself, at its next
// write-out).
bool reopen_log_files() noexcept;

// Marks every later line of the log files with the tenant's identifier, in
// the line's tag column ("-" until then). The first identifier set holds.
// Does nothing before init_tracing.
void set_log_tenant(std::string_view vesk_os_id) noexcept;

// How long the drain at exit waits for the file logger's writer.
inline constexpr std::chrono::seconds exit_drain_limit{3};

// Shuts the installed pipeline's file logger down: the queue is drained, the
// files flushed, the writer thread joined. Console output goes on; later
// records of the file layer are refused. Safe to call more than once, and
// before init_tracing (it then does nothing).
//
// A writer that has not finished within exit_drain_limit (a log file that is
// a FIFO nobody reads, a hung file system) is given up on: one line
// "vesk-logger: ..." on standard error says how many records may be lost, and
// the result is false. The writer thread then still runs, so the caller
// should end the process without running static destructors under it.
bool shutdown_tracing() noexcept;

// The bridge for the plain logging facade: the record becomes an event of the
// target "log" (its file source is the service's, vesk_embedder_proxy).
void log_facade(Level level, std::string message) noexcept;

}  // namespace vesk::logging
