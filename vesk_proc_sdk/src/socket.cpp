/*
 * Works out the manager's socket path from environment variables, read through a lookup that the
 * caller can replace, with a fixed directory under /tmp as the last resort.
 */
#include "vesk/proc_sdk/socket.hpp"

#include "vesk/openrpc/utf8.hpp"

#include <cstdlib>

namespace vesk::proc_sdk {
namespace {

std::optional<std::string> utf8_var(const EnvLookup& env, const char* name) {
    std::optional<std::string> value = env(name);
    // A value with a UTF-8 fault counts as unset, so default_path moves on to its next choice.
    if (value && openrpc::find_utf8_fault(*value))
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // An empty dir yields the bare name, not "/name", and a trailing slash is not doubled: "a/"
    // and "b" give "a/b".
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += name;
    return out;
}

std::string default_path(const EnvLookup& env) {
    // This variable is the complete path and is returned untouched; the choices below only supply
    // a directory.
    if (auto explicit_path = utf8_var(env, "VESK_PROC_SOCKET"))
        return *explicit_path;
    std::string dir;
    if (auto socket_dir = utf8_var(env, "VESK_SOCKET_DIR")) {
        dir = *socket_dir;
    } else if (auto home = utf8_var(env, "HOME")) {
        dir = join_path(*home, "vesk/var/sockets");
    } else {
        dir = "/tmp/vesk/var/sockets";
    }
    // With only HOME=/home/u set, the result is /home/u/vesk/var/sockets/vesk_proc/rpc.sock.
    return join_path(join_path(dir, "vesk_proc"), "rpc.sock");
}

std::string default_path() {
    return default_path(process_env);
}

}  // namespace vesk::proc_sdk
