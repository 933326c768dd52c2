// Decoding the client's JsonRpcRequest: the accepted forms, and the kind,
// path, text and position of every rejection.
#include "vesk/proxy/rpc/jsonrpc_request.hpp"
#include "vesk/core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using vesk::proxy::decode_request;
using vesk::proxy::RequestError;

// Stands for a missing member in the tables. It is not valid JSON, so it cannot be mistaken for
// the written form of an id, whose strings would carry quotes.
constexpr std::string_view absent = "<absent>";

// One accepted body with the values it decodes to. The id and params are compared as text with
// sorted keys, so a row must give object keys in that order: {"z":1,"a":2} is expected as
// {"a":2,"z":1}.
struct Accepted {
    std::string_view body;
    std::string_view jsonrpc;  // `absent` when not given
    std::string_view id;       // as written sorted; `absent` when not given
    std::string_view method;
    std::string_view params;  // as written sorted
};

// Empty fixture that only passes the table rows to TEST_P.
class RequestAccepted : public testing::TestWithParam<Accepted> {};

// A null id and a missing one decode alike, and so do a null and a missing jsonrpc. Missing params
// decode to a JSON null, which is why those rows expect "null" and not the marker.
TEST_P(RequestAccepted, DecodesTheMembers) {
    const auto& c = GetParam();
    auto r = decode_request(c.body);
    // Must stop the test, because the checks below dereference the result. The streamed r.error()
    // is evaluated only when the assertion fails, so an accepted body never asks for an error it
    // does not have.
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().path << " " << r.error().text;
    EXPECT_EQ(r->jsonrpc.value_or(std::string(absent)), c.jsonrpc);
    EXPECT_EQ(r->id.is_null() ? std::string(absent) : vesk::json::to_sorted_string(r->id), c.id);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(vesk::json::to_sorted_string(r->params), c.params);
}

// The array form gives jsonrpc, id, method and params by position, and only the last may be left
// out. Numbers show the conversions: 18446744073709551615 is the largest unsigned 64-bit value and
// stays exact, -0 becomes -0.0, and 1e-400 is too small for a double and becomes 0.0. The rows are
// numbered by position in test names, so inserting one renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestAccepted,
    testing::Values(
        Accepted{R"({"jsonrpc":"2.0","method":"info","id":1})", "2.0", "1", "info", "null"},
        Accepted{R"({"method":"stats"})", absent, absent, "stats", "null"},
        Accepted{R"({"method":"x","id":null})", absent, absent, "x", "null"},
        Accepted{R"({"jsonrpc":null,"method":"x"})", absent, absent, "x", "null"},
        Accepted{R"({"jsonrpc":"1.0","method":"info","id":"a"})", "1.0", R"("a")", "info", "null"},
        Accepted{R"({"params":["query",5,"docs"],"id":{"z":1,"a":2},"method":"search"})", absent,
                 R"({"a":2,"z":1})", "search", R"(["query",5,"docs"])"},
        // Unknown members are read past and dropped.
        Accepted{R"({"method":"x","meta":{"a":[1,2,{"b":"\u00e9"}]},"extra":null})", absent, absent,
                 "x", "null"},
        // A repeated key inside params keeps its last value.
        Accepted{R"({"method":"x","params":{"a":1,"a":2}})", absent, absent, "x", R"({"a":2})"},
        Accepted{R"({"\u006dethod":"escaped key"})", absent, absent, "escaped key", "null"},
        Accepted{" \n\t{ \"method\" : \"x\" , \"params\" : [ ] } \n", absent, absent, "x", "[]"},
        Accepted{R"({"method":"x","id":18446744073709551615,"params":[1.0,-0,1e-400]})", absent,
                 "18446744073709551615", "x", "[1.0,-0.0,0.0]"},
        Accepted{R"(["2.0",1,"info"])", "2.0", "1", "info", "null"},
        Accepted{R"(["2.0",1,"info",[1]])", "2.0", "1", "info", "[1]"},
        Accepted{R"([null,null,"m"])", absent, absent, "m", "null"},
        Accepted{R"(["2.0",[1],"m",{"a":1}])", "2.0", "[1]", "m", R"({"a":1})"},
        // Ignored members are only read past: their strings are not checked
        // for UTF-8 or paired surrogates, their numbers not converted, their
        // nesting not limited.
        Accepted{R"({"method":"x","meta":"\udc00"})", absent, absent, "x", "null"},
        Accepted{"{\"method\":\"x\",\"meta\":\"\xff\"}", absent, absent, "x", "null"},
        Accepted{R"({"method":"x","meta":[1e400,-0.0,{"k":[]}]})", absent, absent, "x", "null"}));

// The 1000 levels are far more than params may have. The member stands before "method", so the
// decoder must also find its way out of the nesting and go on reading.
TEST(RequestAccepted, IgnoredMembersMayNestDeeply) {
    const std::string deep(1000, '[');
    const std::string body = R"({"meta":)" + deep + std::string(1000, ']') + R"(,"method":"x"})";
    auto r = decode_request(body);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->method, "x");
}

// One refused body with the full error expected for it. The text is compared whole, so wording and
// position are both part of what callers can rely on.
struct Rejected {
    std::string_view body;
    RequestError::Kind kind;
    // Members are joined by dots and array elements given as [n], counted from zero. It is empty
    // when the problem belongs to the request as a whole.
    std::string_view path;
    std::string_view text;
};

// Shared by the two tables below, one for each kind of error, which run the same test body.
class RequestRejected : public testing::TestWithParam<Rejected> {};

TEST_P(RequestRejected, ReportsKindPathAndText) {
    const auto& c = GetParam();
    auto r = decode_request(c.body);
    // Stops here for a body that was accepted, since there would be no error to read below.
    ASSERT_FALSE(r.has_value()) << c.body;
    const RequestError e = r.error();
    EXPECT_EQ(e.kind, c.kind) << c.body;
    EXPECT_EQ(e.path, c.path) << c.body;
    EXPECT_EQ(e.text, c.text) << c.body;
}

// Text that is not valid JSON. The /rpc endpoint answers this kind with 400.
constexpr auto syntax = RequestError::Kind::Syntax;
// JSON that does not describe a request, answered with 422 by /rpc. The kind follows the first
// problem met, so a body can be of this kind even if its later text is broken.
constexpr auto shape = RequestError::Kind::Shape;

// Columns count from 1. For a number the column is its last character: in {"method": 5} the 5 is
// the 12th. For an array or object it is the character before the bracket, so {"method": [1]}
// gives 11. A missing field is reported at the closing brace, and a duplicate just before its
// colon, which is why a space there moves the column from 22 to 23.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RequestRejected,
    testing::Values(
        Rejected{R"({"method": 5})", shape, "method",
                 "invalid type: integer `5`, expected a string at line 1 column 12"},
        Rejected{R"({"jsonrpc":"2.0","id":7})", shape, "",
                 "missing field `method` at line 1 column 24"},
        Rejected{R"({"Method":"x"})", shape, "", "missing field `method` at line 1 column 14"},
        Rejected{R"({"method":"a","method":"b"})", shape, "",
                 "duplicate field `method` at line 1 column 22"},
        Rejected{R"({"method":"a","method" :"b"})", shape, "",
                 "duplicate field `method` at line 1 column 23"},
        Rejected{R"({"id":null,"id":1,"method":"x"})", shape, "",
                 "duplicate field `id` at line 1 column 15"},
        Rejected{R"({"jsonrpc":5,"method":"x"})", shape, "jsonrpc",
                 "invalid type: integer `5`, expected a string at line 1 column 12"},
        Rejected{R"({"method":null})", shape, "method",
                 "invalid type: null, expected a string at line 1 column 14"},
        Rejected{R"({"method": [1]})", shape, "method",
                 "invalid type: sequence, expected a string at line 1 column 11"},
        Rejected{R"({"method":{}})", shape, "method",
                 "invalid type: map, expected a string at line 1 column 10"},
        Rejected{R"({"method":true})", shape, "method",
                 "invalid type: boolean `true`, expected a string at line 1 column 14"},
        Rejected{R"({"method":1.5})", shape, "method",
                 "invalid type: floating point `1.5`, expected a string at line 1 column 13"},
        Rejected{R"({"method":-7})", shape, "method",
                 "invalid type: integer `-7`, expected a string at line 1 column 12"},
        // The first problem in the text wins, even before a later syntax error.
        Rejected{R"({"method":5,)", shape, "method",
                 "invalid type: integer `5`, expected a string at line 1 column 11"},
        Rejected{R"(["2.0",1])", shape, "",
                 "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 "
                 "column 9"},
        Rejected{R"([])", shape, "",
                 "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 "
                 "column 2"},
        // More than four elements: valid JSON of the wrong length, refused at
        // the closing bracket once every element has been read.
        Rejected{R"(["2.0",1,"m",null,5])", shape, "",
                 "invalid length 5, expected struct JsonRpcRequest with 4 elements at line 1 "
                 "column 20"},
        Rejected{"[\"2.0\", 1, \"m\", null, {\"a\":[1]}, \"x\" ]", shape, "",
                 "invalid length 6, expected struct JsonRpcRequest with 4 elements at line 1 "
                 "column 38"},
        // The first problem in the text wins, as for fewer elements.
        Rejected{R"(["2.0",1,"m",null,5] x)", shape, "",
                 "invalid length 5, expected struct JsonRpcRequest with 4 elements at line 1 "
                 "column 20"},
        Rejected{R"(["2.0",1,5])", shape, "[2]",
                 "invalid type: integer `5`, expected a string at line 1 column 10"},
        // A batch fails on its first element.
        Rejected{R"([{"jsonrpc":"2.0","method":"x"}])", shape, "[0]",
                 "invalid type: map, expected a string at line 1 column 1"},
        Rejected{R"("x")", shape, "",
                 "invalid type: string \"x\", expected struct JsonRpcRequest at line 1 column 3"},
        Rejected{"5", shape, "",
                 "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
        Rejected{"null", shape, "",
                 "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
        Rejected{"{\n\"jsonrpc\": \"2.0\",\n\"id\": 7\n}", shape, "",
                 "missing field `method` at line 4 column 1"}));

// Column 0 appears only for the empty body, where no character was read. A wrong literal is
// reported at the first character that differs, so "not json" fails at column 2. A lone surrogate
// fails at the character after its escape, where the second half was expected. The number 1e400 is
// refused in params because it exceeds the range of a double, although the same number passes in
// an ignored member.
INSTANTIATE_TEST_SUITE_P(
    Syntax, RequestRejected,
    testing::Values(
        Rejected{"", syntax, "", "EOF while parsing a value at line 1 column 0"},
        Rejected{"not json", syntax, "", "expected ident at line 1 column 2"},
        Rejected{"tru", syntax, "", "EOF while parsing a value at line 1 column 3"},
        Rejected{R"({"method":)", syntax, "method",
                 "EOF while parsing a value at line 1 column 10"},
        Rejected{R"({"method":tru})", syntax, "method", "expected ident at line 1 column 14"},
        Rejected{R"({"method":"x"} x)", syntax, "", "trailing characters at line 1 column 16"},
        Rejected{R"({"method":"x"}])", syntax, "", "trailing characters at line 1 column 15"},
        Rejected{R"(["2.0",1,"m",null 5])", syntax, "", "trailing characters at line 1 column 19"},
        Rejected{R"(["2.0",1,"m",null,])", syntax, "", "trailing comma at line 1 column 19"},
        // Elements past the fourth are read as JSON: their syntax errors stay 400.
        Rejected{R"(["2.0",1,"m",null,5,])", syntax, "", "trailing comma at line 1 column 21"},
        Rejected{R"(["2.0",1,"m",null,tru])", syntax, "[4]", "expected ident at line 1 column 22"},
        Rejected{R"(["2.0",1,"m",null,"\ud800"])", syntax, "[4]",
                 "unexpected end of hex escape at line 1 column 26"},
        Rejected{R"(["2.0",1,"m",null,5 6])", syntax, "",
                 "expected `,` or `]` at line 1 column 21"},
        Rejected{R"(["2.0",1,"m",null,5)", syntax, "",
                 "EOF while parsing a list at line 1 column 19"},
        Rejected{R"(["2.0",1,"m",null)", syntax, "",
                 "EOF while parsing a list at line 1 column 17"},
        Rejected{R"(["2.0" 1])", syntax, "", "expected `,` or `]` at line 1 column 8"},
        Rejected{R"({"method":"x","params":[1,}})", syntax, "params[1]",
                 "expected value at line 1 column 27"},
        Rejected{R"({"method":"x","params":{"a":{"b":[0,{"c":tru}]}}})", syntax, "params.a.b[1].c",
                 "expected ident at line 1 column 45"},
        Rejected{R"({"method":"x","params":{"a":}})", syntax, "params.a",
                 "expected value at line 1 column 29"},
        Rejected{R"({"method":"x","id":[1,2})", syntax, "id",
                 "expected `,` or `]` at line 1 column 24"},
        // An ignored member is named as a whole.
        Rejected{R"({"method":"x","meta":[}])", syntax, "meta",
                 "expected value at line 1 column 23"},
        // Problems between members belong to the request itself.
        Rejected{R"({"method" "x"})", syntax, "", "expected `:` at line 1 column 11"},
        Rejected{R"({"meta" 1,"method":"x"})", syntax, "", "expected `:` at line 1 column 9"},
        Rejected{R"({"method":"x",})", syntax, "", "trailing comma at line 1 column 15"},
        Rejected{R"({"method":"x" "id":1})", syntax, "", "expected `,` or `}` at line 1 column 15"},
        Rejected{R"({5:1})", syntax, "", "key must be a string at line 1 column 2"},
        Rejected{R"({"method":"x")", syntax, "", "EOF while parsing an object at line 1 column 13"},
        Rejected{R"({"method":"x",)", syntax, "", "EOF while parsing a value at line 1 column 14"},
        Rejected{R"({"method":"\ud800"})", syntax, "method",
                 "unexpected end of hex escape at line 1 column 18"},
        Rejected{"{\"method\":\"\xff\"}", syntax, "method",
                 "invalid unicode code point at line 1 column 13"},
        Rejected{R"({"method":"x","params":[1e400]})", syntax, "params[0]",
                 "number out of range at line 1 column 29"},
        // Between two members of a nested object the path ends in "?".
        Rejected{R"({"method":"x","params":{"a":1,}})", syntax, "params.?",
                 "trailing comma at line 1 column 31"},
        Rejected{R"({"method":"x","params":[{"a":1 "b":2}]})", syntax, "params[0].?",
                 "expected `,` or `}` at line 1 column 32"},
        Rejected{R"({"method":"x","params":{)", syntax, "params.?",
                 "EOF while parsing an object at line 1 column 24"},
        Rejected{R"({"method":"x","params":{"a")", syntax, "params",
                 "EOF while parsing an object at line 1 column 27"},
        // Ignored members keep their own wording and positions.
        Rejected{R"({"method":"x","meta":[1,]})", syntax, "meta",
                 "expected value at line 1 column 25"},
        Rejected{R"({"method":"x","meta":{"a":1,}})", syntax, "meta",
                 "key must be a string at line 1 column 29"},
        Rejected{"{\"method\":\"x\",\"meta\":\"a\x01\"}", syntax, "meta",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                 "column 23"},
        Rejected{R"({"method":"x","meta":-})", syntax, "meta",
                 "invalid number at line 1 column 23"}));

// Closes as many brackets as it opens, so the depth is the only thing that can be wrong with the
// body. The text before the first bracket is 23 characters long, which the expected column below
// depends on.
std::string nested_params(std::size_t depth) {
    return R"({"method":"x","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Tests both sides of the limit: with the request's object counted, max_depth - 1 brackets reach
// it exactly and one more goes beyond it.
TEST(RequestDepth, ParamsNestUpToTheReaderLimit) {
    // The request's own object is the first level.
    EXPECT_TRUE(decode_request(nested_params(vesk::json::max_depth - 1)).has_value());
    auto r = decode_request(nested_params(vesk::json::max_depth));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, syntax);
    // Column 151 is the 128th bracket after the 23 leading characters. This text is fixed while
    // the depths above follow max_depth, so a change to the limit needs a new column here.
    EXPECT_EQ(r.error().text, "recursion limit exceeded at line 1 column 151");
    // Only the start is compared, because the path gains one [0] for every level and would run to
    // hundreds of characters.
    EXPECT_EQ(r.error().path.substr(0, 12), "params[0][0]");

    // The brackets are never closed, and the error must be the end of the text, not the depth
    // limit, because an ignored member has no limit. The 21 characters before them plus 100000
    // brackets give column 100021.
    auto huge = decode_request(R"({"method":"x","meta":)" + std::string(100000, '['));
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().path, "meta");
    EXPECT_EQ(huge.error().text, "EOF while parsing a list at line 1 column 100021");
}

// Calling value() on a refused request throws, and the exception can be caught as
// std::runtime_error. Code that does not want an exception has to test has_value() first and read
// error(), as the other tests do.
TEST(RequestError, ValueThrowsWithTheDisplayText) {
    auto r = decode_request(R"({"method":5})");
    EXPECT_THROW(r.value(), std::runtime_error);
}

}  // namespace
