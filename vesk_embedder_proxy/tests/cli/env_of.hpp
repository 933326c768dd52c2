#pragma once
// For tests: an environment made of a fixed set of variables.
#include "vesk/proxy/cli/cli.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vesk::proxy::testing {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

}  // namespace vesk::proxy::testing
