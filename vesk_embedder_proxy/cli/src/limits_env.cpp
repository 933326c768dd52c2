#include "vesk/proxy/cli/limits_env.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace vesk::proxy {
namespace {

using std::chrono::milliseconds;

enum class Kind { time_ms, bytes, count, count_or_none };

struct Variable {
    std::string_view name;
    Kind kind;
    void (*set)(Limits&, std::uint64_t);
};

constexpr Variable variables[] = {
    {limit_variables[0], Kind::time_ms,
     [](Limits& l, std::uint64_t v) { l.client.header_timeout = milliseconds(v); }},
    {limit_variables[1], Kind::time_ms,
     [](Limits& l, std::uint64_t v) { l.client.body_timeout = milliseconds(v); }},
    {limit_variables[2], Kind::time_ms,
     [](Limits& l, std::uint64_t v) { l.client.keepalive_timeout = milliseconds(v); }},
    {limit_variables[3], Kind::time_ms,
     [](Limits& l, std::uint64_t v) { l.client.send_timeout = milliseconds(v); }},
    {limit_variables[4], Kind::bytes,
     [](Limits& l, std::uint64_t v) { l.upstream.max_answer_bytes = v; }},
    {limit_variables[5], Kind::bytes,
     [](Limits& l, std::uint64_t v) { l.upstream.memory_budget_bytes = v; }},
    {limit_variables[6], Kind::count, [](Limits& l, std::uint64_t v) { l.max_connections = v; }},
    {limit_variables[7], Kind::time_ms,
     [](Limits& l, std::uint64_t v) { l.upstream.connect_timeout = milliseconds(v); }},
    {limit_variables[8], Kind::time_ms,
     [](Limits& l, std::uint64_t v) { l.upstream.idle_timeout = milliseconds(v); }},
    {limit_variables[9], Kind::time_ms,
     [](Limits& l, std::uint64_t v) { l.client.shutdown_grace = milliseconds(v); }},
    {limit_variables[10], Kind::count_or_none,
     [](Limits& l, std::uint64_t v) { l.upstream.keepalive = v; }},
};
static_assert(std::size(variables) == std::size(limit_variables));

// Digits only: no sign, no space, no base prefix.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string_view expected(Kind kind) {
    switch (kind) {
        case Kind::time_ms:
            return "a decimal number of milliseconds, 0 for no limit";
        case Kind::bytes:
            return "a decimal number of bytes, at least 1";
        case Kind::count_or_none:
            return "a decimal number, 0 for none";
        case Kind::count:
        default:
            return "a decimal number, at least 1";
    }
}

bool in_range(Kind kind, std::uint64_t value) {
    switch (kind) {
        case Kind::time_ms:
            return value <= static_cast<std::uint64_t>(max_time_limit.count());
        case Kind::count_or_none:
            return value <= std::numeric_limits<std::size_t>::max();
        case Kind::bytes:
        case Kind::count:
        default:
            return value >= 1 && value <= std::numeric_limits<std::size_t>::max();
    }
}

}  // namespace

vesk::Result<Limits> parse_limits(const EnvLookup& env) {
    Limits limits;
    for (const Variable& v : variables) {
        const std::string name(v.name);
        const auto text = env(name.c_str());
        if (!text)
            continue;
        const auto value = decimal(*text);
        if (!value || !in_range(v.kind, *value))
            return make_error(
                fmt::format("invalid {}=\"{}\": expected {}", name, *text, expected(v.kind)));
        v.set(limits, *value);
    }
    return limits;
}

}  // namespace vesk::proxy
