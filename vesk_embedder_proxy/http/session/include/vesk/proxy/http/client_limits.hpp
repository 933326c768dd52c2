#pragma once
// What one client may cost the serving loop: how long it may keep the proxy
// waiting at each step of a request, how many clients are served at once, and
// how long requests in flight may still run after a shutdown signal.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk::proxy {

// A time limit of zero is no limit.
inline constexpr std::chrono::milliseconds default_header_timeout{60'000};
inline constexpr std::chrono::milliseconds default_body_timeout{60'000};
inline constexpr std::chrono::milliseconds default_keepalive_timeout{75'000};
inline constexpr std::chrono::milliseconds default_send_timeout{60'000};
inline constexpr std::chrono::milliseconds default_shutdown_grace{5'000};

// Descriptors kept out of the connection cap's reach: the listener, the
// runtime's own, standard streams, the log files and some slack.
inline constexpr std::uint64_t descriptor_reserve = 64;
// Each connection in flight holds its own descriptor and its upstream call's.
inline constexpr std::uint64_t descriptors_per_connection = 2;

struct ClientLimits {
    // From a connection's start (its first request) or from the first byte
    // of a later request until the request head has been read.
    std::chrono::milliseconds header_timeout = default_header_timeout;
    // Between two reads of a request body.
    std::chrono::milliseconds body_timeout = default_body_timeout;
    // How long a connection may wait for its next request.
    std::chrono::milliseconds keepalive_timeout = default_keepalive_timeout;
    // Between two writes of an answer that hand the kernel some of it.
    std::chrono::milliseconds send_timeout = default_send_timeout;
    // Client connections served at once; the rest wait in the listen backlog.
    std::size_t max_connections = 1;
    // After SIGINT/SIGTERM, how long requests in flight may still finish;
    // zero closes them at once.
    std::chrono::milliseconds shutdown_grace = default_shutdown_grace;
};

// The connection cap that leaves every connection room for its upstream call
// under the soft limit of open files, and the reserve besides. At least one.
constexpr std::size_t default_max_connections(std::uint64_t open_file_limit) {
    if (open_file_limit <= descriptor_reserve + descriptors_per_connection)
        return 1;
    return static_cast<std::size_t>((open_file_limit - descriptor_reserve) /
                                    descriptors_per_connection);
}

}  // namespace vesk::proxy
