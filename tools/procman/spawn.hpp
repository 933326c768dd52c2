#pragma once
#include "vesk/core/error.hpp"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vesk::procman {

// Starts argv[0] (searched in PATH when it has no slash) with argv and this
// process's environment, each variable of `env` set over it, without a shell. The child starts with
// default signal dispositions, an empty signal mask and only descriptors 0, 1 and 2 open.
vesk::Result<pid_t> spawn_process(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& env = {});

}  // namespace vesk::procman
