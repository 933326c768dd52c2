#include "vesk/logging/filter.hpp"

#include "vesk/core/ascii.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "utf8.hpp"

namespace vesk::logging {

namespace {

constexpr std::string_view ascii_whitespace = " \t\r\n\f\v";

std::string_view trim(std::string_view text) noexcept {
    const auto first = text.find_first_not_of(ascii_whitespace);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(ascii_whitespace);
    return text.substr(first, last - first + 1);
}

// A target is a module path or any other name without the directive
// syntax's own characters and without whitespace or control characters.
bool is_valid_target(std::string_view target) noexcept {
    if (target.empty())
        return false;
    return std::none_of(target.begin(), target.end(), [](char c) {
        // Without the cast, a signed char would make bytes from 0x80 up negative and fail the <=
        // 0x20 test, refusing non-ASCII names.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20U || byte == 0x7FU || c == '=' || c == ',';
    });
}

// `a` covers `a` itself and `a::...`, but not `ab`.
bool covers(std::string_view directive_target, std::string_view target) noexcept {
    if (!target.starts_with(directive_target))
        return false;
    const auto rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) {
    // Later directives override earlier ones for the same target.
    std::map<std::string, LevelFilter> by_target;
    std::optional<LevelFilter> bare;
    for (auto& directive : directives) {
        if (directive.target.empty()) {
            bare = directive.level;
        } else {
            by_target.insert_or_assign(std::move(directive.target), directive.level);
        }
    }
    // With no bare level given, fallback_ keeps its initial value.
    if (bare)
        fallback_ = static_cast<std::uint8_t>(*bare);
    // The lowest level code admits the most, so this ends as the minimum over the fallback and
    // each target: "error,net=debug" gives debug.
    most_verbose_ = fallback_;
    for (auto& [target, level] : by_target) {
        most_verbose_ = std::min(most_verbose_, static_cast<std::uint8_t>(level));
        targeted_.push_back(Directive{target, level});
    }
    // Longest target first makes the most specific directive win: with "a=warn,a::b=trace", the
    // target "a::b::c" meets "a::b" before "a".
    std::stable_sort(targeted_.begin(), targeted_.end(), [](const auto& a, const auto& b) {
        return a.target.size() > b.target.size();
    });
}

bool Filter::enabled_slow(Level level, std::string_view target) const noexcept {
    const auto code = static_cast<std::uint8_t>(level);
    for (const auto& directive : targeted_) {
        if (covers(directive.target, target))
            return code >= static_cast<std::uint8_t>(directive.level);
    }
    return code >= fallback_;
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
        {"trace", LevelFilter::Trace},
        {"debug", LevelFilter::Debug},
        {"info", LevelFilter::Info},
        {"warn", LevelFilter::Warn},
        {"error", LevelFilter::Error},
        {"off", LevelFilter::Off},
    }};
    for (const auto& [name, level] : names) {
        if (vesk::iequals(text, name))
            return level;
    }
    return std::nullopt;
}

std::optional<Filter> parse_directives(std::string_view text) {
    std::vector<Directive> directives;
    while (true) {
        const auto comma = text.find(',');
        // Without a comma, `comma` is npos and substr takes the whole rest. Blank items are
        // skipped, so "info,,net=debug," is accepted.
        const auto item = trim(text.substr(0, comma));
        if (!item.empty()) {
            // The split is at the first '=', so "a=b=info" leaves "b=info" as the level text and
            // is rejected.
            const auto equals = item.find('=');
            if (equals == std::string_view::npos) {
                const auto level = parse_level_filter(item);
                if (!level)
                    return std::nullopt;
                directives.push_back(Directive{"", *level});
            } else {
                const auto target = trim(item.substr(0, equals));
                const auto level = parse_level_filter(trim(item.substr(equals + 1)));
                if (!is_valid_target(target) || !level)
                    return std::nullopt;
                directives.push_back(Directive{std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return Filter(std::move(directives));
}

// A variable that is set but empty parses to a filter without directives; the default applies when
// it is unset, not valid UTF-8 or malformed.
Filter filter_from_variable(const std::optional<std::string>& raw) {
    if (raw && detail::is_valid_utf8(*raw)) {
        if (auto parsed = parse_directives(*raw))
            return std::move(*parsed);
    }
    // Dereferenced unchecked: default_directives must itself parse.
    return *parse_directives(default_directives);
}

}  // namespace vesk::logging
