#pragma once
// Every bound of the daemon in one table: the ones its environment sets and
// the fixed ones, each with its value as the code has it, its unit, its
// variable (settable ones) and where it applies. The values are the
// constants themselves, so the table cannot drift from the code; the
// README's two Limits tables are checked against it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::proxy {

struct LimitEntry {
    std::string_view name;               // the constant's name in the code
    std::optional<std::uint64_t> value;  // absent: derived at start-up
    std::string_view unit;               // "ms", "s", "bytes", or what is counted
    std::string_view variable;           // empty: fixed
    std::string_view applies;            // where the bound holds
};

// The settable bounds first, in the order of their variables, then the fixed
// ones, from the client's side to the upstream's and the process's.
std::span<const LimitEntry> limits_table();

}  // namespace vesk::proxy
