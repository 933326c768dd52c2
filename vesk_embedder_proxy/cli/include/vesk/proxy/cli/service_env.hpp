#pragma once
// The environment --start hands to the managed daemon. The manager runs the
// daemon in an environment of its own, so the settings the caller gave
// through variables travel in the action's `env`, and are checked here as the
// daemon will check them, before anything is registered.
#include "vesk/core/error.hpp"
#include "vesk/proxy/cli/cli.hpp"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy {

// Every variable whose name starts with this is carried when it is set.
inline constexpr std::string_view carried_prefix = "VESK_PROXY_";
// And these, each when it is set (an empty value is a value).
inline constexpr std::string_view carried_names[] = {"VESK_LOG", "NO_COLOR", "HOME",
                                                     "VESK_SOCKET_DIR"};

// Whether --start carries the variable `name` (when it is set).
bool is_carried(std::string_view name);

struct EnvEntry {
    std::string name;
    std::string value;
};

// The process's environment as name/value pairs, in the order it holds them.
std::vector<EnvEntry> process_env_entries();

// The carried variables out of `entries`. A value that is not valid UTF-8
// cannot be written into the manager's JSON unchanged, so it is refused,
// naming the variable, rather than altered on the way.
vesk::Result<std::map<std::string, std::string>> service_env(std::span<const EnvEntry> entries);

// Every variable the daemon checks at start-up, checked as it does: the
// error is the daemon's own text ("invalid VESK_PROXY_...=\"...\": ..."), so
// --start refuses exactly what the managed daemon would stop at. Each of the
// daemon's variable parsers is called from here, in the order the daemon
// calls them.
vesk::Result<void> validate_daemon_env(const EnvLookup& env);

}  // namespace vesk::proxy
