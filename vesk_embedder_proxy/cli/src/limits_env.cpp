/*
 * Reads numeric limits from the environment and returns a filled Limits or the first error. A
 * single table ties each variable name to a kind and a setter, and parse_limits walks it in order,
 * so the first bad variable ends the parse. The text goes through decimal, which tells malformed
 * input from a number too large, then through the zero and maximum rules of its kind, and only
 * then to the setter. An absent variable leaves the default that Limits was built with.
 */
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

// The kind selects the wording of both errors, the upper bound and whether 0 is accepted: time_ms
// and count_or_none take it, bytes and count refuse it.
enum class Kind { time_ms, bytes, count, count_or_none };

struct Variable {
    std::string_view name;
    Kind kind;
    void (*set)(Limits&, std::uint64_t);
};

// Rows pick their names by index, so a reordering of limit_variables must be repeated here; the
// assertion below compares only the sizes. The setters check nothing themselves and rely on
// parse_limits having bounded the value first.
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

// Digits only: no sign, no space, no base prefix. Digits past what 64 bits
// hold are a value too large, not a value of the wrong form.
struct Decimal {
    bool digits = false;
    std::optional<std::uint64_t> value;  // absent when too large for 64 bits
};

Decimal decimal(std::string_view text) {
    if (text.empty())
        return {};
    // This scan makes every later from_chars failure mean overflow. Without it "12x" would stop at
    // the x and be reported as too large instead of malformed.
    for (const char c : text) {
        if (c < '0' || c > '9')
            return {};
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return {true, std::nullopt};
    return {true, value};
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

std::uint64_t largest(Kind kind) {
    switch (kind) {
        case Kind::time_ms:
            return static_cast<std::uint64_t>(max_time_limit.count());
        case Kind::bytes:
        case Kind::count:
        case Kind::count_or_none:
        default:
            return std::numeric_limits<std::size_t>::max();
    }
}

// What a value of the right form but past the largest accepted is told.
std::string expected_at_most(Kind kind) {
    switch (kind) {
        case Kind::time_ms:
            return fmt::format("at most {} milliseconds (about 31 years), 0 for no limit",
                               largest(kind));
        case Kind::bytes:
            return fmt::format("at most {} bytes", largest(kind));
        case Kind::count_or_none:
            return fmt::format("at most {}, 0 for none", largest(kind));
        case Kind::count:
        default:
            return fmt::format("at most {}", largest(kind));
    }
}

}  // namespace

vesk::Result<Limits> parse_limits(const EnvLookup& env) {
    Limits limits;
    for (const Variable& v : variables) {
        const std::string name(v.name);
        // A variable that is set but empty is not absent: decimal finds no digits in it and the
        // parse fails.
        const auto text = env(name.c_str());
        if (!text)
            continue;
        const Decimal d = decimal(*text);
        const auto invalid = [&](std::string_view what) {
            return make_error(fmt::format("invalid {}=\"{}\": expected {}", name, *text, what));
        };
        const bool zero_allowed = v.kind == Kind::time_ms || v.kind == Kind::count_or_none;
        // Form and zero are judged before size. "0" for a bytes variable is refused here, while
        // 18446744073709551616 has digits but no value, passes this test and is refused by the
        // next one.
        if (!d.digits || (d.value && *d.value == 0 && !zero_allowed))
            return invalid(expected(v.kind));
        // Past this check the value is present and within its kind's bound, which the dereference
        // below needs.
        if (!d.value || *d.value > largest(v.kind))
            return invalid(expected_at_most(v.kind));
        v.set(limits, *d.value);
    }
    return limits;
}

}  // namespace vesk::proxy
