#pragma once
// The tenancy settings from the environment: strict mode, its allow-list, the
// peers' uids and the socket file's mode. Each unset variable keeps the
// default, which is the proxy's plain behaviour.
#include "vesk/core/error.hpp"
#include "vesk/proxy/cli/cli.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy {

struct TenancySettings {
    // VESK_PROXY_STRICT: "0" (the default) or "1".
    bool strict = false;
    // VESK_PROXY_ALLOW_METHODS: method names separated by commas, matched
    // exactly; an empty value allows none. Only strict mode looks at them.
    std::vector<std::string> allowed_methods;
    // VESK_PROXY_ALLOWED_UIDS: decimal uids separated by commas. Unset:
    // everyone the socket file's permissions let in.
    std::optional<std::vector<uid_t>> allowed_uids;
    // VESK_PROXY_SOCKET_MODE: an octal mode up to 0777 ("0660", "660").
    // Unset: the mode the umask gives.
    std::optional<mode_t> socket_mode;
};

// The variables, in the order they are read and documented.
inline constexpr std::string_view tenancy_variables[] = {
    "VESK_PROXY_STRICT",
    "VESK_PROXY_ALLOW_METHODS",
    "VESK_PROXY_ALLOWED_UIDS",
    "VESK_PROXY_SOCKET_MODE",
};

// The largest uid accepted: (uid_t)-1 means "no uid" to the kernel.
inline constexpr unsigned long long max_uid = 4'294'967'294ULL;
// The most permissive socket mode accepted: no set-id or sticky bits.
inline constexpr mode_t max_socket_mode = 0777;

// The error names the first variable whose value is not valid, in the form
// the other variables' errors take: invalid NAME="value": expected ….
vesk::Result<TenancySettings> parse_tenancy(const EnvLookup& env);

}  // namespace vesk::proxy
