// vesk_proc_standin: a small but real process manager for tests and the demo.
// It keeps actions and services, runs each service's action as a child
// process and answers the manager's JSON-RPC methods on its Unix socket.
#include "server.hpp"
#include "vesk/proc_sdk/socket.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage =
    "Usage: vesk_proc_standin [--socket PATH]\n"
    "\n"
    "Serves the process manager's JSON-RPC interface on PATH (default: the\n"
    "manager's usual socket, from VESK_PROC_SOCKET, VESK_SOCKET_DIR or HOME)\n"
    "until SIGINT or SIGTERM, which stop every child it runs.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string socket_path = vesk::proc_sdk::default_path();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage.data(), stdout);
            return 0;
        }
        if (arg == "--socket" && i + 1 < argc) {
            socket_path = argv[++i];
        } else if (arg.substr(0, 9) == "--socket=") {
            socket_path = std::string(arg.substr(9));
        } else {
            std::fprintf(stderr, "vesk_proc_standin: unexpected argument '%s'\n%s", argv[i],
                         usage.data());
            return 2;
        }
    }
    return vesk::procman::run_standin(socket_path);
}
