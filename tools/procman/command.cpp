/*
 * Splits command lines into words and translates between signal names, signal numbers and wait
 * statuses, with one table serving both directions so that a name accepted as input is also the
 * one printed.
 */
#include "command.hpp"

#include <sys/wait.h>

#include <csignal>
#include <string>
#include <utility>

namespace vesk::procman {
namespace {

struct NamedSignal {
    std::string_view name;
    int number;
};

constexpr NamedSignal known_signals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
    {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM},
};

}  // namespace

std::vector<std::string> split_command(std::string_view script) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= script.size()) {
        // Without a further space `find` returns `npos`, which is cut to the size so that the last
        // word ends there. For "a  b" the ends are 1, 2 and 4: the middle round is empty and adds
        // nothing, and `start` becomes 5, which ends the loop.
        const std::size_t end = std::min(script.find(' ', start), script.size());
        if (end > start)
            words.emplace_back(script.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::optional<int> signal_by_name(std::string_view name) {
    if (name.substr(0, 3) == "SIG")
        name.remove_prefix(3);
    for (const auto& s : known_signals) {
        if (s.name == name)
            return s.number;
    }
    return std::nullopt;
}

std::string describe_wait_status(int wait_status) {
    if (WIFEXITED(wait_status))
        return "exit status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        for (const auto& s : known_signals) {
            if (s.number == sig)
                return "killed by SIG" + std::string(s.name);
        }
        return "killed by signal " + std::to_string(sig);
    }
    return "status " + std::to_string(wait_status);
}

}  // namespace vesk::procman
