/*
 * Checks how a log filter string turns into yes-or-no answers for a level and a target. The main
 * table feeds variable values through filter_from_variable and asks the resulting Filter about
 * several probes; a malformed value is expected to act as "info" there. The strict parser below
 * that layer is tested separately, because it must report the same mistakes instead of hiding
 * them. Level names and the default-constructed filter have short tests of their own. The cases
 * share no mutable state, so their order is free.
 */
#include "vesk/logging/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::logging {
namespace {

using L = Level;

// One question to a filter and the answer expected. The target is a view, so rows must be built
// from string literals or other text that outlives the table.
struct Probe {
    Level level;
    std::string_view target;
    bool enabled;
};

// The optional keeps unset apart from set-but-empty, which give opposite results: unset lets Info
// through, while "" blocks even Error.
struct FilterCase {
    std::optional<std::string> variable;  // nullopt: unset
    std::vector<Probe> probes;
};

const std::vector<FilterCase>& filter_cases() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::vector<FilterCase> cases{
        // Unset: "info" for every target.
        {std::nullopt,
         {{L::Info, "vesk_embedder_proxy", true},
          {L::Warn, "other", true},
          {L::Error, "", true},
          {L::Debug, "vesk_embedder_proxy", false},
          {L::Trace, "x", false}}},
        {"warn",
         {{L::Info, "vesk_embedder_proxy", false},
          {L::Warn, "vesk_embedder_proxy", true},
          {L::Error, "log", true},
          {L::Debug, "a", false}}},
        {"error",
         {{L::Warn, "vesk_embedder_proxy", false}, {L::Error, "vesk_embedder_proxy", true}}},
        {"debug,vesk_embedder_proxy::rewrite=warn",
         {{L::Debug, "vesk_embedder_proxy", true},
          {L::Trace, "vesk_embedder_proxy", false},
          {L::Debug, "vesk_embedder_proxy::rewrite", false},
          {L::Info, "vesk_embedder_proxy::rewrite", false},
          {L::Warn, "vesk_embedder_proxy::rewrite", true},
          {L::Info, "vesk_embedder_proxy::rewrite::deep", false},
          {L::Debug, "vesk_embedder_proxy::rewriter", true},  // a sibling, not below it
          {L::Debug, "log", true}}},
        // One directive with a level that does not exist: all of it is "info".
        {"debug,x=loud",
         {{L::Debug, "vesk_embedder_proxy", false},
          {L::Info, "vesk_embedder_proxy", true},
          {L::Info, "x", true},
          {L::Debug, "x", false}}},
        // Set but empty: nothing at all.
        {"",
         {{L::Error, "vesk_embedder_proxy", false},
          {L::Error, "", false},
          {L::Trace, "log", false}}},
        // A target alone enables that target only.
        {"vesk_embedder_proxy=debug",
         {{L::Debug, "vesk_embedder_proxy", true},
          {L::Debug, "vesk_embedder_proxy::rewrite", true},
          {L::Trace, "vesk_embedder_proxy", false},
          {L::Error, "log", false},
          {L::Error, "vesk_embedder_proxyx", false}}},
        // Case-insensitive levels, empty items and spaces around items.
        {" DEBUG ,, vesk_embedder_proxy = Error ,",
         {{L::Debug, "other", true},
          {L::Warn, "vesk_embedder_proxy", false},
          {L::Error, "vesk_embedder_proxy", true}}},
        // "off" silences one target; the most specific directive wins.
        {"trace,a=off,a::b=info",
         {{L::Trace, "z", true},
          {L::Error, "a", false},
          {L::Error, "a::c", false},
          {L::Info, "a::b", true},
          {L::Debug, "a::b::c", false},
          {L::Trace, "ab", true}}},
        {"off", {{L::Error, "a", false}}},
        // The last word on a target, or on the bare level, counts.
        {"warn,debug,a=error,a=trace", {{L::Debug, "z", true}, {L::Trace, "a", true}}},
        // Invalid forms: each falls back to "info" as a whole.
        {"vesk_embedder_proxy", {{L::Info, "q", true}, {L::Debug, "vesk_embedder_proxy", false}}},
        {"=debug", {{L::Info, "q", true}, {L::Debug, "q", false}}},
        {"a=", {{L::Info, "a", true}, {L::Debug, "a", false}}},
        {"a=debug=x", {{L::Info, "a", true}, {L::Debug, "a", false}}},
        {"a b=debug", {{L::Debug, "a b", false}, {L::Info, "a", true}}},
        {"verbose", {{L::Info, "a", true}, {L::Debug, "a", false}}},
        // Not valid UTF-8: "info".
        {std::string("debug,\xff"), {{L::Info, "a", true}, {L::Debug, "a", false}}},
        {std::string("a\xc3=debug"), {{L::Info, "a", true}, {L::Debug, "a", false}}},
    };
    return cases;
}

// Takes a row such as "trace,a=off,a::b=info": "a::b::c" lies below both a and a::b, the longer
// one decides, and Debug is refused because info is stricter. "ab" shares only letters with "a",
// not a "::" boundary, so the bare trace applies to it.
TEST(FilterTest, VariableDecidesPerLevelAndTarget) {
    for (const auto& c : filter_cases()) {
        const Filter filter = filter_from_variable(c.variable);
        for (const auto& probe : c.probes) {
            // The quotes in the failure text tell an empty variable from an unset one. The
            // conditional needs its parentheses because << binds tighter than ?:.
            EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.enabled)
                << "VESK_LOG=" << (c.variable ? "\"" + *c.variable + "\"" : "(unset)")
                << " level=" << static_cast<int>(probe.level) << " target=\"" << probe.target
                << "\"";
        }
    }
}

// Here "debug,x=loud" must yield no value, whereas the same text given to filter_from_variable
// ends up as "info". Text without any directive, "" or ",,,", is valid. In "a,b=info" the second
// item is fine, but the bare "a" is no level name and spoils the whole.
TEST(FilterTest, StrictParseRejectsAnyBadDirective) {
    const std::vector<std::pair<std::string_view, bool>> cases{
        {"", true},
        {",,,", true},
        {"info", true},
        {"OFF", true},
        {"a::b=trace,c=warn", true},
        {"debug,x=loud", false},
        {"x", false},
        {"=", false},
        {"x=", false},
        {"=warn", false},
        {"a,b=info", false},
        {"a=b=info", false},
        {"info,5", false},
    };
    for (const auto& [text, valid] : cases) {
        // Compares validity only; what accepted directives do is covered by the probe table.
        EXPECT_EQ(parse_directives(text).has_value(), valid) << '"' << text << '"';
    }
}

// Names match as whole words in any letter case: "warning" is too long, "inf" too short, and the
// digit "3" is no substitute for a name.
TEST(FilterTest, LevelNames) {
    const std::vector<std::pair<std::string_view, std::optional<LevelFilter>>> cases{
        {"trace", LevelFilter::Trace}, {"Debug", LevelFilter::Debug},
        {"INFO", LevelFilter::Info},   {"wArN", LevelFilter::Warn},
        {"error", LevelFilter::Error}, {"off", LevelFilter::Off},
        {"warning", std::nullopt},     {"", std::nullopt},
        {"inf", std::nullopt},         {"3", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_level_filter(text), expected) << '"' << text << '"';
    }
}

// A filter built without directives refuses Error as well, the same result as a variable that is
// set but empty.
TEST(FilterTest, DefaultFilterEnablesNothing) {
    const Filter filter;
    for (Level level : {L::Trace, L::Debug, L::Info, L::Warn, L::Error}) {
        EXPECT_FALSE(filter.enabled(level, "vesk_embedder_proxy"));
    }
}

}  // namespace
}  // namespace vesk::logging
