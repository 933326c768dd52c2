#pragma once
// The directive filter: which events of which targets are enabled.
//
// Directives are comma-separated; each is a bare level ("debug") or a target,
// "=" and a level ("vesk_embedder_proxy::rewrite=warn"). A target covers itself
// and the targets below it by module path ("a" covers "a::b", not "ab"); the
// most specific matching target wins, a bare level applies to every target no
// directive names, and a filter without directives enables nothing.
#include "vesk/logging/log.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::logging {

// The least severe level a directive enables; `Off` enables none.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

struct Directive {
    std::string target;  // empty for a bare level
    LevelFilter level;

    friend bool operator==(const Directive&, const Directive&) = default;
};

// The filter the set-up falls back to when the variable is unset or invalid.
inline constexpr std::string_view default_directives = "info";

class Filter {
  public:
    Filter() = default;  // enables nothing
    explicit Filter(std::vector<Directive> directives);

    bool enabled(Level level, std::string_view target) const noexcept {
        // Fast path: nothing is enabled below the most verbose directive.
        if (static_cast<std::uint8_t>(level) < most_verbose_)
            return false;
        if (targeted_.empty())
            return static_cast<std::uint8_t>(level) >= fallback_;
        return enabled_slow(level, target);
    }

  private:
    bool enabled_slow(Level level, std::string_view target) const noexcept;

    std::uint8_t fallback_ = static_cast<std::uint8_t>(LevelFilter::Off);
    std::uint8_t most_verbose_ = static_cast<std::uint8_t>(LevelFilter::Off);
    std::vector<Directive> targeted_;  // longest target first
};

// Parses a level name: trace, debug, info, warn, error or off, in any case.
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

// Strict parse of a directive list: empty items are skipped, and any item that
// is not a valid directive rejects the whole list (nullopt). Surrounding ASCII
// whitespace of an item, a target or a level is ignored. For a target named
// twice, and for several bare levels, the last one counts.
std::optional<Filter> parse_directives(std::string_view text);

// The filter of the logging variable's raw value: unset (nullopt), not valid
// UTF-8 or not parseable gives "info"; set but empty gives a filter that
// enables nothing.
Filter filter_from_variable(const std::optional<std::string>& raw);

}  // namespace vesk::logging
