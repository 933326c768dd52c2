/*
 * Selects the environment variables a service is handed and checks the settings the daemon would
 * read. process_env_entries copies the process environment into name and value pairs, service_env
 * filters them through is_carried into a map, and validate_daemon_env runs both parsers only for
 * their errors.
 */
#include "vesk/proxy/cli/service_env.hpp"

#include "vesk/core/utf8.hpp"
#include "vesk/proxy/cli/limits_env.hpp"
#include "vesk/proxy/cli/tenancy_env.hpp"

#include <algorithm>

extern char** environ;

namespace vesk::proxy {

bool is_carried(std::string_view name) {
    return name.starts_with(carried_prefix) ||
           std::find(std::begin(carried_names), std::end(carried_names), name) !=
               std::end(carried_names);
}

std::vector<EnvEntry> process_env_entries() {
    std::vector<EnvEntry> out;
    // environ itself can be null, for example after clearenv, so the pointer is tested as well as
    // the entry.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Only the first equals sign separates: "A=b=c" becomes the name A and the value "b=c".
        const auto equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;  // not a variable: nothing a lookup by name could find
        out.push_back(
            EnvEntry{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
    }
    return out;
}

vesk::Result<std::map<std::string, std::string>> service_env(std::span<const EnvEntry> entries) {
    std::map<std::string, std::string> out;
    for (const EnvEntry& e : entries) {
        if (!is_carried(e.name) || out.contains(e.name))
            continue;  // a name given twice: getenv sees the first one
        // Runs after the filter, so malformed bytes in a variable that is not carried do not fail
        // the call.
        if (vesk::json::find_utf8_fault(e.name) || vesk::json::find_utf8_fault(e.value)) {
            return make_error(e.name +
                              " is not valid UTF-8, so it cannot be handed to the service");
        }
        out.emplace(e.name, e.value);
    }
    return out;
}

vesk::Result<void> validate_daemon_env(const EnvLookup& env) {
    if (auto limits = parse_limits(env); !limits)
        return limits.error();
    if (auto tenancy = parse_tenancy(env); !tenancy)
        return tenancy.error();
    return {};
}

}  // namespace vesk::proxy
