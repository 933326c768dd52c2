#pragma once
// Where the process manager's socket is: VESK_PROC_SOCKET as is, else
// <socket dir>/vesk_proc/rpc.sock with the socket dir from VESK_SOCKET_DIR,
// HOME/vesk/var/sockets or /tmp/vesk/var/sockets, first usable wins. A variable
// that is set but not valid UTF-8 counts as unset.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::proc_sdk {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::string default_path();
std::string default_path(const EnvLookup& env);

// Filesystem-path joining: one "/" between the parts unless `dir` is empty or
// already ends with one.
std::string join_path(std::string_view dir, std::string_view name);

// The process environment.
std::optional<std::string> process_env(const char* name);

}  // namespace vesk::proc_sdk
