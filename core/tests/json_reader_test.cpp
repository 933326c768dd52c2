// The reader: what it accepts and builds, and the text and position of each
// problem.
#include "vesk/core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using vesk::json::parse;
using vesk::json::to_sorted_string;

// Feeds text to parse and checks either the value it builds or the exact message it gives.
// Accepted input is judged by writing the value back with to_sorted_string, which gives one fixed
// text whatever the member order or spacing of the input. Rejected input is judged by the whole
// error text, line and column included. Further tests push the nesting limit and strings of varied
// length, which are easier to build in code than to list in a table.
struct RoundTrip {
    std::string_view input;
    std::string_view written;
};

class ReaderRoundTrip : public testing::TestWithParam<RoundTrip> {};

// ASSERT stops the test before *v is used, since there is no value to write after a failed parse.
// The error text is read only when the assertion fails, which is when an error exists.
TEST_P(ReaderRoundTrip, ReadsAndWritesBack) {
    const auto& c = GetParam();
    auto v = parse(c.input);
    ASSERT_TRUE(v.has_value()) << v.error().text;
    EXPECT_EQ(to_sorted_string(*v), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderRoundTrip,
    testing::Values(
        RoundTrip{"null", "null"}, RoundTrip{"true", "true"}, RoundTrip{"false", "false"},
        RoundTrip{"0", "0"}, RoundTrip{"-7", "-7"}, RoundTrip{"1.5", "1.5"},
        RoundTrip{"\"\"", "\"\""}, RoundTrip{"[]", "[]"}, RoundTrip{"{}", "{}"},
        RoundTrip{" \t\r\n [ 1 , 2 ] \t\r\n ", "[1,2]"},
        RoundTrip{R"({"b":1,"a":[true,null,{"d":"x","c":{}}]})",
                  R"({"a":[true,null,{"c":{},"d":"x"}],"b":1})"},
        // A repeated key keeps its last value, at every level.
        RoundTrip{R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        RoundTrip{R"([{"k":{"x":1,"x":{"y":1,"y":2}}}])", R"([{"k":{"x":{"y":2}}}])"},
        // Escapes are decoded and written back with only the required ones.
        RoundTrip{R"("\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r")",
                  "\"\xc3\xa9\xf0\x9f\x98\x80\\n\\t\\\"\\\\/\\b\\f\\r\""},
        RoundTrip{R"("\u0000\u001F\u007f")", "\"\\u0000\\u001f\x7f\""},
        RoundTrip{"\"caf\xc3\xa9 \xe2\x80\xa8 \xf4\x8f\xbf\xbf\"",
                  "\"caf\xc3\xa9 \xe2\x80\xa8 \xf4\x8f\xbf\xbf\""},
        // Escaped keys are keys like any other.
        RoundTrip{R"({"\u0061":1,"b\n":2})", R"({"a":1,"b\n":2})"},
        RoundTrip{"[1e21,1.5e-7,0.00001,1e-6,1e16,1e15,123.456,-0,-0.0,1E2]",
                  "[1e21,1.5e-7,0.00001,1e-6,1e16,1000000000000000.0,123.456,-0.0,-0.0,100.0]"}));

struct BadInput {
    std::string_view input;
    std::string_view error;
};

class ReaderErrors : public testing::TestWithParam<BadInput> {};

TEST_P(ReaderErrors, ReportsProblemAndPosition) {
    const auto& c = GetParam();
    auto v = parse(c.input);
    // Here the roles are swapped: the value is printed only if the parse wrongly succeeds, and
    // v.error() below is reached only when there is an error.
    ASSERT_FALSE(v.has_value()) << to_sorted_string(*v);
    EXPECT_EQ(v.error().text, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderErrors,
    testing::Values(
        BadInput{"", "EOF while parsing a value at line 1 column 0"},
        BadInput{"   ", "EOF while parsing a value at line 1 column 3"},
        BadInput{"x", "expected value at line 1 column 1"},
        BadInput{"nul", "EOF while parsing a value at line 1 column 3"},
        BadInput{"nulx", "expected ident at line 1 column 4"},
        BadInput{"falsy", "expected ident at line 1 column 5"},
        BadInput{"not json", "expected ident at line 1 column 2"},
        BadInput{"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        BadInput{"[", "EOF while parsing a list at line 1 column 1"},
        BadInput{"[1,", "EOF while parsing a value at line 1 column 3"},
        BadInput{"[1,2 ", "EOF while parsing a list at line 1 column 5"},
        BadInput{"[1,]", "trailing comma at line 1 column 4"},
        BadInput{"[,1]", "expected value at line 1 column 2"},
        BadInput{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        BadInput{"{", "EOF while parsing an object at line 1 column 1"},
        BadInput{"{,}", "key must be a string at line 1 column 2"},
        BadInput{"{1:2}", "key must be a string at line 1 column 2"},
        BadInput{R"({"a")", "EOF while parsing an object at line 1 column 4"},
        BadInput{R"({"a" 1})", "expected `:` at line 1 column 6"},
        BadInput{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        BadInput{R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        BadInput{R"({"a":1 )", "EOF while parsing an object at line 1 column 7"},
        BadInput{R"({"a":1,})", "trailing comma at line 1 column 8"},
        BadInput{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        BadInput{R"({"a":[1,{"b":}]})", "expected value at line 1 column 14"},
        BadInput{"\"abc", "EOF while parsing a string at line 1 column 4"},
        BadInput{"\"\\", "EOF while parsing a string at line 1 column 2"},
        BadInput{R"("a\x")", "invalid escape at line 1 column 4"},
        BadInput{R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        BadInput{R"("\u12g4")", "invalid escape at line 1 column 6"},
        BadInput{R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        BadInput{R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        BadInput{R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        BadInput{R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
        BadInput{"\"a\nb\"",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                 "column 0"},
        BadInput{std::string_view("\"a\0\"", 4),
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                 "column 3"},
        // Invalid UTF-8 is reported at the closing quote of its string.
        BadInput{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        BadInput{"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
        BadInput{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        BadInput{"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        BadInput{"\"ab\xc3\"", "invalid unicode code point at line 1 column 5"},
        BadInput{"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
        BadInput{"\"\xff", "EOF while parsing a string at line 1 column 2"},
        BadInput{"01", "invalid number at line 1 column 2"},
        BadInput{"-01", "invalid number at line 1 column 3"},
        BadInput{"-", "EOF while parsing a value at line 1 column 1"},
        BadInput{"-x", "invalid number at line 1 column 2"},
        BadInput{"1.", "EOF while parsing a value at line 1 column 2"},
        BadInput{"1.x", "invalid number at line 1 column 3"},
        BadInput{"1e", "EOF while parsing a value at line 1 column 2"},
        BadInput{"1e+", "EOF while parsing a value at line 1 column 3"},
        BadInput{"1ex", "invalid number at line 1 column 3"},
        BadInput{"123abc", "trailing characters at line 1 column 4"},
        BadInput{"1 2", "trailing characters at line 1 column 3"},
        BadInput{"[1]]", "trailing characters at line 1 column 4"},
        BadInput{"{}\n\n  x", "trailing characters at line 3 column 3"},
        BadInput{"[\n1,\n]", "trailing comma at line 3 column 1"},
        BadInput{"1e400", "number out of range at line 1 column 5"},
        BadInput{"-1e400", "number out of range at line 1 column 6"},
        BadInput{"1e99999999999999999999", "number out of range at line 1 column 12"}));

// A depth of 2 gives [[]]. The brackets are the only bytes, so the n-th array opens at column n.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each level adds the five bytes {"a": and the innermost value is 1, so a depth of 2 gives
// {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) {
        s += "{\"a\":";
    }
    s += "1";
    s += std::string(depth, '}');
    return s;
}

// The expected columns are written as numbers and hold only while max_depth is 128; changing the
// limit means changing them here and in the next test.
TEST(ReaderDepth, AcceptsTheLimitAndRejectsOneMore) {
    EXPECT_TRUE(parse(nested_arrays(vesk::json::max_depth)).has_value());
    EXPECT_TRUE(parse(nested_objects(vesk::json::max_depth)).has_value());

    // One level too many is reported at the bracket that opens it, here the 129th byte, and not at
    // the end of the input.
    auto arrays = parse(nested_arrays(vesk::json::max_depth + 1));
    ASSERT_FALSE(arrays.has_value());
    EXPECT_EQ(arrays.error().text, "recursion limit exceeded at line 1 column 129");

    // The 129th object opens at byte 5 * 128 + 1.
    auto objects = parse(nested_objects(vesk::json::max_depth + 1));
    ASSERT_FALSE(objects.has_value());
    EXPECT_EQ(objects.error().text, "recursion limit exceeded at line 1 column 641");
}

TEST(ReaderDepth, HugeNestingFailsWithoutCrashing) {
    constexpr std::size_t huge = 100000;
    // With no closing brackets, reading to the end would give an EOF error instead. The message at
    // column 129 shows that the reader gives up at the limit and doesn't descend through the other
    // levels.
    auto open_only = parse(std::string(huge, '['));
    ASSERT_FALSE(open_only.has_value());
    EXPECT_EQ(open_only.error().text, "recursion limit exceeded at line 1 column 129");
    // These inputs are well formed apart from their depth, so the limit alone must refuse them,
    // for arrays and objects alike.
    EXPECT_FALSE(parse(nested_arrays(huge)).has_value());
    EXPECT_FALSE(parse(nested_objects(huge)).has_value());
}

TEST(ReaderStrings, KeepsLongAndMixedContentIntact) {
    // Long runs exercise the fast loop; escapes and multi-byte characters sit
    // at every offset around them.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string plain(at, 'x');
        const std::string text = "\"" + plain + "\\n\xc3\xa9" + plain + "\"";
        auto v = parse(text);
        ASSERT_TRUE(v.has_value()) << text;
        // The expected string holds a real newline where the input had a backslash and an n, while
        // the bytes of the two-byte character are unchanged.
        EXPECT_EQ(v->as_string(), plain + "\n\xc3\xa9" + plain);
    }
}

}  // namespace
