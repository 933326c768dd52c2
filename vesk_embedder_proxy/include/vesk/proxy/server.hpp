#pragma once
// Daemon mode: validate, bind the proxy's socket, serve until SIGINT/SIGTERM.
#include "vesk/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vesk::proxy {

// Returns success only after a shutdown signal; an error when start-up fails.
boost::asio::awaitable<vesk::Result<void>> run_proxy(std::string vesk_os_id, std::string upstream,
                                                     std::string listen);

// Creates the socket file's parent directories, removes a stale socket and
// binds a listening, non-blocking, close-on-exec Unix socket at `path`.
// Returns its descriptor.
vesk::Result<int> bind_listener(const std::string& path);

}  // namespace vesk::proxy
