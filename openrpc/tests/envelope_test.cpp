/*
 * Pins down the JSON-RPC envelope as text, without a socket: how a request is written, and how an
 * answer becomes either a result or an error of a given kind. Failures run through one table that
 * compares both the kind and the display text, so rewording an error message breaks cases here.
 * The separate tests cover what the table can't: answers that succeed, bytes that are not UTF-8,
 * and the typed decoding step after parsing.
 */
#include "vesk/openrpc/transport.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

namespace vesk::openrpc {
namespace {

using Kind = OpenRpcError::Kind;

// Compares whole strings, so a changed member order or an added space fails even though the JSON
// would mean the same. The second id is 2^64 - 1, the largest 64-bit unsigned value; a writer that
// went through a signed integer or a double would not print it exactly.
TEST(WriteRequestTest, MembersInFixedOrderCompact) {
    EXPECT_EQ(write_request("service.status", boost::json::parse(R"({"name":"svc"})"), 1),
              R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":1})");
    // The parameter object keeps its own member order; the method is escaped.
    EXPECT_EQ(
        write_request("a\"b", boost::json::parse(R"({"z":1,"a":[]})"), 18446744073709551615u),
        R"({"jsonrpc":"2.0","method":"a\"b","params":{"z":1,"a":[]},"id":18446744073709551615})");
}

// One failing answer and the error expected from it. The name becomes part of the test's name, so
// it must be unique in the table and use only letters, digits and underscores.
struct ResponseCase {
    std::string name;
    std::string text;
    Kind kind;
    std::string display;  // for failures: the exact display text, or its start when `prefix`
    // Set where only the start of the message is fixed and the parser's further detail may vary.
    bool prefix = false;
};

class ParseResponseFailureTest : public ::testing::TestWithParam<ResponseCase> {};

// Checks the kind before the text, since two kinds could carry the same detail after different
// prefixes.
TEST_P(ParseResponseFailureTest, MapsToTheErrorKind) {
    const ResponseCase& c = GetParam();
    const auto parsed = parse_rpc_response(c.text);
    // The streamed part is evaluated only when the assertion fails, which is when parsed does hold
    // a value to serialize. The assertion also ends the test there, so error() below is read only
    // from a failed result.
    ASSERT_FALSE(parsed.has_value()) << boost::json::serialize(*parsed);
    EXPECT_EQ(parsed.error().kind, c.kind);
    if (c.prefix) {
        // rfind with position 0 can match only at the very start, so it gives 0 when the display
        // text begins with c.display and npos otherwise.
        EXPECT_EQ(parsed.error().display().rfind(c.display, 0), 0u) << parsed.error().display();
    } else {
        EXPECT_EQ(parsed.error().display(), c.display);
    }
}

// The cases fall into three groups. A missing or null result with no error is InvalidResponse; a
// well-formed error object is RpcError, even beside a result; a wrong type, a missing required
// member or broken JSON is Deserialization. Null data counts as no data, so the display text has
// no suffix. In the array form the places are jsonrpc, result, error and id, so the null is the
// result and the trailing 1 is the id.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseResponseFailureTest,
    ::testing::Values(
        ResponseCase{"no_result", R"({"jsonrpc":"2.0","id":1})", Kind::InvalidResponse,
                     "Invalid response: Response contains neither result nor error"},
        ResponseCase{"null_result", R"({"jsonrpc":"2.0","id":1,"result":null})",
                     Kind::InvalidResponse,
                     "Invalid response: Response contains neither result nor error"},
        ResponseCase{"null_error_no_result", R"({"jsonrpc":"2.0","id":1,"error":null})",
                     Kind::InvalidResponse,
                     "Invalid response: Response contains neither result nor error"},
        ResponseCase{
            "error_wins",
            R"({"jsonrpc":"2.0","id":1,"result":{"ok":true},"error":{"code":1,"message":"x"}})",
            Kind::RpcError, "RPC error 1: x"},
        ResponseCase{"error_with_data",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x","data":5}})",
                     Kind::RpcError, "RPC error 1: x (data: 5)"},
        ResponseCase{"error_with_null_data",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x","data":null}})",
                     Kind::RpcError, "RPC error 1: x"},
        ResponseCase{
            "negative_code",
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such method"}})",
            Kind::RpcError, "RPC error -32601: no such method"},
        ResponseCase{"no_jsonrpc", R"({"result":{},"id":1})", Kind::Deserialization,
                     "Deserialization error: Failed to parse response: missing field `jsonrpc`",
                     true},
        ResponseCase{"no_id", R"({"jsonrpc":"2.0","result":{}})", Kind::Deserialization,
                     "Deserialization error: Failed to parse response: missing field `id`", true},
        ResponseCase{"null_id", R"({"jsonrpc":"2.0","result":{},"id":null})", Kind::Deserialization,
                     "Deserialization error: Failed to parse response: invalid type: null", true},
        ResponseCase{"negative_id", R"({"jsonrpc":"2.0","result":{},"id":-1})",
                     Kind::Deserialization,
                     "Deserialization error: Failed to parse response: invalid", true},
        ResponseCase{"text_id", R"({"jsonrpc":"2.0","result":{},"id":"1"})", Kind::Deserialization,
                     "Deserialization error: Failed to parse response: invalid type: string", true},
        ResponseCase{
            "jsonrpc_not_text", R"({"jsonrpc":2,"result":{},"id":1})", Kind::Deserialization,
            "Deserialization error: Failed to parse response: invalid type: integer `2`", true},
        ResponseCase{"error_without_message", R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})",
                     Kind::Deserialization,
                     "Deserialization error: Failed to parse response: missing field `message`",
                     true},
        ResponseCase{"error_with_fraction_code",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"x"}})",
                     Kind::Deserialization,
                     "Deserialization error: Failed to parse response: invalid type: floating "
                     "point `1.5`",
                     true},
        ResponseCase{"error_not_object", R"({"jsonrpc":"2.0","id":1,"error":"bad"})",
                     Kind::Deserialization,
                     "Deserialization error: Failed to parse response: invalid type: string", true},
        ResponseCase{"not_json", "{\"jsonrpc\":", Kind::Deserialization,
                     "Deserialization error: Failed to parse response: ", true},
        ResponseCase{"trailing_bytes", R"({"jsonrpc":"2.0","result":1,"id":1} x)",
                     Kind::Deserialization,
                     "Deserialization error: Failed to parse response: ", true},
        ResponseCase{"not_a_record", R"("text")", Kind::Deserialization,
                     "Deserialization error: Failed to parse response: invalid type: string "
                     "\"text\", expected struct JsonRpcResponse"},
        // The array form of a record holds its members in order.
        ResponseCase{"array_form_error", R"(["2.0",null,{"code":3,"message":"m"},1])",
                     Kind::RpcError, "RPC error 3: m"}),
    [](const auto& info) { return info.param.name; });

// Version "1.0" and id 99 are both accepted: parsing needs the two members to be there with the
// right types, but does not compare them with what was sent.
TEST(ParseResponseTest, ReturnsTheResultWhateverTheId) {
    const auto parsed = parse_rpc_response(R"({"jsonrpc":"1.0","id":99,"result":{"ok":true}})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, boost::json::parse(R"({"ok":true})"));
}

// Complements the null_error_no_result case: the same null error is harmless once a result is
// there. The unknown member extra must not fail the parse either.
TEST(ParseResponseTest, NullErrorBesideAResultIsIgnored) {
    const auto parsed =
        parse_rpc_response(R"({"jsonrpc":"2.0","id":1,"error":null,"result":[1],"extra":{}})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, boost::json::parse("[1]"));
}

// Only null counts as a missing result. A check for emptiness or truth in the parser would turn
// these valid answers into InvalidResponse.
TEST(ParseResponseTest, FalsyResultsArePresent) {
    for (const char* result : {"false", "0", "\"\"", "[]", "{}"}) {
        // For "[]" this builds {"jsonrpc":"2.0","id":1,"result":[]}.
        const auto parsed =
            parse_rpc_response(std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + result + "}");
        ASSERT_TRUE(parsed.has_value()) << result;
        EXPECT_EQ(*parsed, boost::json::parse(result));
    }
}

// The byte 0xFF can't occur in UTF-8. The 34 bytes before it, from the opening brace to the quote
// that starts the result, take indexes 0 to 33, hence index 34 in the message. The text also
// differs from that of a parse failure, so the two causes can be told apart.
TEST(DecodeAnswerTest, RefusesBytesThatAreNotUtf8) {
    const auto decoded = decode_rpc_answer("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xFF\"}");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, Kind::Deserialization);
    EXPECT_EQ(decoded.error().display(),
              "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 "
              "bytes from index 34");
}

// Asking for a plain JSON value must give back the same document, with no record type imposed on
// it.
TEST(DecodeResultTest, PlainDocumentPassesThrough) {
    const auto decoded = decode_result<boost::json::value>(boost::json::parse(R"({"a":1})"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, boost::json::parse(R"({"a":1})"));
}

}  // namespace
}  // namespace vesk::openrpc
