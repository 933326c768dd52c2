#pragma once
// How the stand-in manager reads an action: its command line and its signal.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::procman {

// The words of a command line split at spaces, empty words dropped. No shell:
// quotes, `$` and the like are ordinary characters.
std::vector<std::string> split_command(std::string_view script);

// "SIGTERM" or "TERM" to its number; nullopt for a name this manager does not know.
std::optional<int> signal_by_name(std::string_view name);

// "exit status 3", "killed by SIGKILL" for a status from waitpid.
std::string describe_wait_status(int wait_status);

}  // namespace vesk::procman
