/*
 * Checks the texts that people see: the display form of errors and the status line used in HTTP
 * failures. Both are tables of input and exact output, each run by a single parameterized test.
 * Another test reads the fields directly, because a right display text alone would not show that
 * they were filled in.
 */
#include "vesk/openrpc/error.hpp"
#include "vesk/openrpc/status_line.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>

namespace vesk::openrpc {
namespace {

// Holds a finished error rather than its ingredients, so each row also exercises the factory that
// made it.
struct DisplayCase {
    OpenRpcError error;
    std::string text;
};

class DisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTest, ShowsTheFixedText) {
    EXPECT_EQ(GetParam().error.display(), GetParam().text);
}

// No name generator is given, so the cases are numbered by position and a row inserted in the
// middle renumbers those after it. The rows with and without data show that the suffix depends on
// data being set.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, DisplayTest,
    ::testing::Values(
        DisplayCase{OpenRpcError::connection("c"), "Connection error: c"},
        DisplayCase{OpenRpcError::serialization("s"), "Serialization error: s"},
        DisplayCase{OpenRpcError::deserialization("d"), "Deserialization error: d"},
        DisplayCase{OpenRpcError::transport("t"), "Transport error: t"},
        DisplayCase{OpenRpcError::rpc_error(7, "boom", std::nullopt), "RPC error 7: boom"},
        DisplayCase{OpenRpcError::rpc_error(7, "boom", boost::json::parse("[1]")),
                    "RPC error 7: boom (data: [1])"},
        DisplayCase{OpenRpcError::rpc_error(-32601, "Method not found", boost::json::value(5)),
                    "RPC error -32601: Method not found (data: 5)"},
        // A generic document: compact, members in key order.
        DisplayCase{OpenRpcError::rpc_error(1, "x", boost::json::parse(R"({"b": 1, "a": [true]})")),
                    R"(RPC error 1: x (data: {"a":[true],"b":1}))"},
        DisplayCase{OpenRpcError::timeout("slow"), "Timeout: slow"},
        DisplayCase{OpenRpcError::invalid_response("r"), "Invalid response: r"},
        DisplayCase{OpenRpcError::from_writer_error(vesk::Error{"w"}), "Serialization error: w"}));

// from_writer_error has no kind of its own and must come out as Serialization. The last check
// follows an RPC error through to_error, whose text must be the full display form and not just the
// message.
TEST(OpenRpcErrorTest, FactoriesSetTheKind) {
    EXPECT_EQ(OpenRpcError::connection("").kind, OpenRpcError::Kind::Connection);
    EXPECT_EQ(OpenRpcError::from_writer_error(vesk::Error{""}).kind,
              OpenRpcError::Kind::Serialization);
    const auto rpc = OpenRpcError::rpc_error(3, "m", std::nullopt);
    EXPECT_EQ(rpc.kind, OpenRpcError::Kind::RpcError);
    EXPECT_EQ(rpc.code, 3);
    EXPECT_EQ(rpc.message, "m");
    EXPECT_EQ(to_error(rpc).text, "RPC error 3: m");
}

// The line is the code, one space and the phrase, with no HTTP version in front.
struct StatusCase {
    unsigned code;
    std::string line;
};

class StatusLineTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLineTest, UsesTheStandardPhrase) {
    EXPECT_EQ(status_line(GetParam().code), GetParam().line);
}

// 299 lies in the success range and 999 outside every standard class; both get the placeholder, so
// a code is never given the phrase of its class. The number itself is still printed in each case.
INSTANTIATE_TEST_SUITE_P(Table, StatusLineTest,
                         ::testing::Values(StatusCase{200, "200 OK"},
                                           StatusCase{308, "308 Permanent Redirect"},
                                           StatusCase{404, "404 Not Found"},
                                           StatusCase{429, "429 Too Many Requests"},
                                           StatusCase{500, "500 Internal Server Error"},
                                           StatusCase{503, "503 Service Unavailable"},
                                           StatusCase{511, "511 Network Authentication Required"},
                                           // No standard phrase: unassigned codes and nginx's own.
                                           StatusCase{299, "299 <unknown status code>"},
                                           StatusCase{444, "444 <unknown status code>"},
                                           StatusCase{499, "499 <unknown status code>"},
                                           StatusCase{599, "599 <unknown status code>"},
                                           StatusCase{999, "999 <unknown status code>"}));

}  // namespace
}  // namespace vesk::openrpc
