/*
 * Prepares argument, environment, signal and descriptor state in the parent, then starts the child
 * with a single posix_spawnp call. The argv and envp arrays only borrow pointers into strings, so
 * those strings must stay alive and unchanged until that call returns. Errors come back as
 * strerror text.
 */
#include "spawn.hpp"

#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string_view>

extern char** environ;

namespace vesk::procman {

namespace {

// This process's environment without the variables `env` sets, then those.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' makes find return npos, so the whole entry is taken as the name.
        // Leaving out overridden names keeps the inherited value from standing ahead of the new
        // one.
        if (!env.contains(std::string(text.substr(0, text.find('=')))))
            out.emplace_back(text);
    }
    for (const auto& [name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

}  // namespace

vesk::Result<pid_t> spawn_process(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& env) {
    const auto fail = [](int rc) {
        return vesk::Result<pid_t>(boost::system::in_place_error, Error{std::strerror(rc)});
    };
    if (argv.empty())
        return fail(EINVAL);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A signal mask and ignored signals survive exec, so without these two attributes a child
    // could start with its stop signal blocked or ignored.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The manager's sockets (listener, client connections) stay with the manager.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);

    const std::vector<std::string> environment = child_environment(env);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so rc is what fail receives, not errno.
    const int rc = posix_spawnp(&pid, args[0], &files, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return fail(rc);
    return pid;
}

}  // namespace vesk::procman
