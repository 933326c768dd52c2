#pragma once
// What the upstream side of a request may cost: the size of one upstream
// answer, the bytes all requests may hold at once, and how long the connector
// waits on a busy or silent upstream. Set at start-up, read by the connector.
#include <chrono>
#include <cstddef>

namespace vesk::proxy {

inline constexpr std::size_t default_max_answer_bytes = std::size_t{256} * 1024 * 1024;
inline constexpr std::size_t default_memory_budget_bytes = std::size_t{1024} * 1024 * 1024;
inline constexpr std::chrono::milliseconds default_connect_timeout{5'000};
// Zero: no limit; the client decides how long it waits.
inline constexpr std::chrono::milliseconds default_upstream_idle_timeout{0};
// Zero: a fresh upstream connection per exchange, closed after it.
inline constexpr std::size_t default_upstream_keepalive = 0;

struct UpstreamLimits {
    // The largest upstream answer read for one request.
    std::size_t max_answer_bytes = default_max_answer_bytes;
    // Request bodies and upstream answers held across all connections.
    std::size_t memory_budget_bytes = default_memory_budget_bytes;
    // How long a connect to a full upstream backlog is retried.
    std::chrono::milliseconds connect_timeout = default_connect_timeout;
    // Between two reads of an upstream answer; zero is no limit.
    std::chrono::milliseconds idle_timeout = default_upstream_idle_timeout;
    // Idle upstream connections kept per event loop for later exchanges;
    // zero sends `Connection: close` and reads every answer to end of stream.
    std::size_t keepalive = default_upstream_keepalive;
};

}  // namespace vesk::proxy
