// The namespace text rule as a table, and where each method of the table
// takes its namespace argument from before prefixing.
#include "vesk/core/json.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy {
namespace {

// Checks three things: which problem text a namespace draws from namespace_text_problem, which
// parameter namespace_argument picks for a method, and which methods reach beyond the tenant. The
// first table judges text alone, with no method involved; the second finds each rule by name and
// hands it parsed params; the last test walks the method table itself. Problem texts are compared
// whole, so a reworded message has to change here too.
constexpr std::string_view ok;
constexpr std::string_view too_long = "namespace is longer than 255 bytes";
constexpr std::string_view control = "namespace holds a control character";
constexpr std::string_view separator = "namespace holds a path separator (/ or \\)";
constexpr std::string_view segment =
    "namespace has an empty, \".\" or \"..\" segment between full stops";

// ns owns its bytes because some rows are built at start-up and one holds a NUL:
// std::string("a\0b", 3) needs the explicit length, or the text would end at "a" and count as ok.
struct TextCase {
    std::string ns;
    std::string_view problem;
};

// Rows sit on both sides of each limit: 255 bytes pass and 256 do not; 0x1f and 0x7f are refused
// while 0x20 and the bytes of "\xc3\xa9" pass. Separators are judged before segments, so
// "x/../alpha.docs" reports its slash although it also has an empty segment.
const TextCase text_cases[] = {
    {"docs", ok},
    {"a.b.c", ok},
    {"other.docs", ok},  // prefixed again, so harmless
    {"x-y_z 1", ok},
    {"caf\xc3\xa9", ok},
    {"...x", segment},
    {std::string(255, 'a'), ok},
    {std::string(256, 'a'), too_long},
    {std::string(254, 'a') + "/", separator},
    {std::string(300, '.'), too_long},  // the length is judged first
    {std::string("a\0b", 3), control},
    {"a\x1f", control},
    {"\ta", control},
    {"a\x7f", control},
    {"\x20", ok},
    {"a/b", separator},
    {"x/../alpha.docs", separator},
    {"a\\b", separator},
    {"/", separator},
    {".", segment},
    {"..", segment},
    {"a..b", segment},
    {".a", segment},
    {"a.", segment},
    {"a...b", segment},
};

TEST(NamespaceText, Rules) {
    for (const TextCase& c : text_cases)
        EXPECT_EQ(namespace_text_problem(c.ns), c.problem) << c.ns;
}

struct ArgumentCase {
    std::string_view method;
    std::string_view params;
    const char* argument;  // nullptr: none judged
};

// Positional methods read one fixed index, counted from 0: stats 0, index.add 1, search 2,
// corpus.load_batch 3. Named methods read the "namespace" member.
const ArgumentCase argument_cases[] = {
    {"stats", R"(["a"])", "a"},
    {"search", R"(["q",5,"a"])", "a"},
    {"search", R"(["q"])", nullptr},
    {"corpus.load_batch", R"([1,2,3,"a",5])", "a"},
    {"index.add", R"({"namespace":"a"})", nullptr},  // the object is discarded
    {"index.add", R"([1,""])", nullptr},             // empty: the default
    {"index.add", R"([1,7])", nullptr},              // not a string: the default
    {"kvs.get", R"({"namespace":"a","key":"k"})", "a"},
    {"kvs.get", R"(["a"])", nullptr},  // the array is discarded
    {"logs.get", R"({"namespace":"a"})", "a"},
    {"logs.get", R"(["a"])", nullptr},
    {"embed", R"({"namespace":"a"})", nullptr},  // no namespace rule at all
};

TEST(NamespaceText, TheArgumentEachRuleTakes) {
    for (const ArgumentCase& c : argument_cases) {
        const MethodRule* rule = find_method(c.method);
        // ASSERT ends the whole test here, since the rule is dereferenced below; later rows then
        // go unchecked.
        ASSERT_NE(rule, nullptr) << c.method;
        const auto params = vesk::json::parse(c.params);
        ASSERT_TRUE(params.has_value());
        const boost::json::string* argument = namespace_argument(*rule, *params);
        if (c.argument == nullptr) {
            EXPECT_EQ(argument, nullptr) << c.method << " " << c.params;
        } else {
            ASSERT_NE(argument, nullptr) << c.method << " " << c.params;
            EXPECT_EQ(std::string_view(*argument), c.argument);
        }
    }
}

// What each method reaches besides the tenant's namespaces, from the table.
TEST(NamespaceText, ReachOfEveryMethod) {
    std::vector<std::string_view> shared, nothing;
    for (const MethodRule& rule : known_methods()) {
        if (rule.reach == Reach::shared)
            shared.push_back(rule.name);
        if (rule.reach == Reach::nothing)
            nothing.push_back(rule.name);
        // Comparing the two conditions as bools tests both directions: a tenant method must have a
        // positional or named rule, and a method with such a rule must have tenant reach.
        EXPECT_EQ(rule.reach == Reach::tenant,
                  rule.request == RequestRule::positional || rule.request == RequestRule::named)
            << rule.name;
    }
    std::sort(shared.begin(), shared.end());
    std::sort(nothing.begin(), nothing.end());
    // The lists are exact, so a method that gains or loses shared reach fails here until the list
    // is changed on purpose. Sorting first keeps the table's own order out of it.
    EXPECT_EQ(shared, (std::vector<std::string_view>{"cache.clear", "cache.stats",
                                                     "corpus.download", "corpus.stats",
                                                     "logs.clear", "logs.get", "logs.stream"}));
    EXPECT_EQ(nothing, (std::vector<std::string_view>{"embed", "health", "info", "namespace.list",
                                                      "rerank"}));
}

}  // namespace
}  // namespace vesk::proxy
