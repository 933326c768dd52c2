#pragma once
// How the daemon divides its open-file limit: a few descriptors for the
// process itself, three for each worker thread's event loop (its epoll, its
// wake-up descriptor and its timer), and two for each client connection (the
// client and its upstream call). Pure, so the arithmetic is tested on a table.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vesk::proxy {

// Measured after start-up: the standard streams, /dev/null, the listening
// socket, the log file, the signal pipe and the main loop's descriptors, with
// room for a log file opened beside the old one at rotation.
inline constexpr std::uint64_t process_descriptors = 16;
inline constexpr std::uint64_t worker_descriptors = 3;
inline constexpr std::uint64_t connection_descriptors = 2;
// Fewer connections than this at once is no service: start-up stops instead.
inline constexpr std::size_t min_connections = 4;

struct DescriptorPlan {
    unsigned workers = 1;             // worker threads, one event loop each
    std::size_t max_connections = 0;  // client connections at once
};

// The plan for `open_files` descriptors on `processors` processors: a worker
// per processor, unless their loops would take more than half of the limit
// (then fewer, at least one), and every descriptor left for connections.
DescriptorPlan plan_descriptors(std::uint64_t open_files, unsigned processors);

// The smallest open-file limit that leaves min_connections with one worker.
inline constexpr std::uint64_t min_open_files =
    process_descriptors + worker_descriptors + min_connections * connection_descriptors;

}  // namespace vesk::proxy
