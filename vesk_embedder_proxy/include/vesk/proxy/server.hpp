#pragma once
// Daemon mode: validate, bind the proxy's socket, serve until SIGINT/SIGTERM.
#include "vesk/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <string>

namespace vesk::proxy {

// Returns success only after a shutdown signal; an error when start-up fails.
boost::asio::awaitable<vesk::Result<void>> run_proxy(std::string vesk_os_id, std::string upstream,
                                                     std::string listen);

// The listening socket and the file it was bound to, told apart from any other
// file later put at the same path by its device and inode.
struct Listener {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// Creates the socket file's parent directories, removes a stale socket and
// binds a listening, non-blocking, close-on-exec Unix socket at `path`.
vesk::Result<Listener> bind_listener(const std::string& path);

// Deletes the socket file at `path` if it is still the one `listener` was
// bound to: a file put there since, or another instance's socket that took
// the path over, stays. Errors are ignored.
void remove_own_socket(const std::string& path, const Listener& listener);

}  // namespace vesk::proxy
