#pragma once
// The proxy's limits from the environment: one VESK_PROXY_* variable per
// limit, each a decimal integer; an unset variable keeps the default.
#include "vesk/core/error.hpp"
#include "vesk/proxy/cli/cli.hpp"
#include "vesk/proxy/http/client_limits.hpp"
#include "vesk/proxy/upstream/upstream_limits.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk::proxy {

// The largest time limit accepted, about 31 years: deadlines computed from it
// stay far from the clock's range.
inline constexpr std::chrono::milliseconds max_time_limit{1'000'000'000'000};

struct Limits {
    ClientLimits client;  // client.max_connections is set from max_connections
    // Unset: derived from the open-file limit (default_max_connections).
    std::optional<std::size_t> max_connections;
    UpstreamLimits upstream;
};

// The variables, in the order they are read and documented.
inline constexpr std::string_view limit_variables[] = {
    "VESK_PROXY_HEADER_TIMEOUT_MS",        "VESK_PROXY_BODY_TIMEOUT_MS",
    "VESK_PROXY_KEEPALIVE_TIMEOUT_MS",     "VESK_PROXY_SEND_TIMEOUT_MS",
    "VESK_PROXY_MAX_ANSWER_BYTES",         "VESK_PROXY_MEMORY_BUDGET_BYTES",
    "VESK_PROXY_MAX_CONNECTIONS",          "VESK_PROXY_CONNECT_TIMEOUT_MS",
    "VESK_PROXY_UPSTREAM_IDLE_TIMEOUT_MS", "VESK_PROXY_SHUTDOWN_GRACE_MS",
    "VESK_PROXY_UPSTREAM_KEEPALIVE",
};

// Time limits (…_MS) take 0 to mean no limit and at most max_time_limit;
// sizes and the connection cap are at least 1; the upstream connections kept
// alive may be 0 (none: a fresh connection per exchange). The error names the first
// variable whose value is not valid.
vesk::Result<Limits> parse_limits(const EnvLookup& env);

}  // namespace vesk::proxy
