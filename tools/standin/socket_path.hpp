#pragma once
// Where the stand-in listens by default: the path the proxy uses as its default
// upstream, so that the two meet without options.
#include <string>

namespace vesk::standin {

// `socket_dir` + "/vesk_embedder/rpc.sock", where socket_dir is $VESK_SOCKET_DIR
// if set (even empty) and valid UTF-8, else $HOME + "/vesk/var/sockets" if HOME
// is set and valid UTF-8, else "./vesk/var/sockets". Null means unset.
std::string default_upstream_path(const char* vesk_socket_dir, const char* home);

// The same, read from the process environment.
std::string default_upstream_path_from_env();

}  // namespace vesk::standin
