#pragma once
#include <string>

namespace vesk::procman {

// Serves the manager's JSON-RPC interface on `socket_path` until SIGINT or
// SIGTERM, then stops every child (stop signal, SIGKILL after its timeout),
// removes the socket and returns the exit status.
int run_standin(const std::string& socket_path);

}  // namespace vesk::procman
