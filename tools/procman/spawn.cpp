/*
 * Starts a child through posix_spawnp and answers with its pid, or with the strerror text of the
 * error number. Signal attributes and file actions are prepared first, used by the one spawn call,
 * and destroyed on both outcomes.
 */
#include "spawn.hpp"

#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

extern char** environ;

namespace vesk::procman {

vesk::Result<pid_t> spawn_process(const std::vector<std::string>& argv) {
    const auto fail = [](int rc) {
        return vesk::Result<pid_t>(boost::system::in_place_error, Error{std::strerror(rc)});
    };
    if (argv.empty())
        return fail(EINVAL);
    // These pointers borrow argv's strings, so argv must stay unchanged until the spawn returns;
    // the null entry ends the list.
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
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The manager's sockets (listener, client connections) stay with the manager.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);

    pid_t pid = 0;
    // The error number is the return value, not errno, so rc can go straight to fail.
    const int rc = posix_spawnp(&pid, args[0], &files, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return fail(rc);
    return pid;
}

}  // namespace vesk::procman
