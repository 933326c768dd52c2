// The bound on an answer's body: a body of the bound is read, one byte more is
// refused with Transport in every framing, and a Content-Length over it is
// refused from the head alone, before any of the body is held.
#include "fake_rpc_server.hpp"
#include "vesk/openrpc/transport.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <string>

namespace vesk::openrpc {
namespace {

using testing::FakeRpcServer;
using testing::RecordedRequest;
using testing::run_sync;
using testing::TempDir;

const std::string too_large =
    "Transport error: Failed to read response body: the answer is larger than the 16777216 bytes "
    "accepted";

// A JSON-RPC answer body of exactly `size` bytes: a result padded with spaces.
std::string body_of_size(std::size_t size) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"result":"fits"})";
    body.append(size - body.size(), ' ');
    return body;
}

std::string chunked(const std::string& body) {
    constexpr std::size_t piece = 1 << 20;
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

RpcResult<boost::json::value> call_with_answer(std::string answer) {
    TempDir dir;
    FakeRpcServer server(dir.file("s.sock"),
                         [answer = std::move(answer)](const RecordedRequest&) { return answer; });
    OpenRpcTransport transport(server.path());
    return run_sync(transport.call<boost::json::value>("m", boost::json::object()));
}

std::string display_of(const RpcResult<boost::json::value>& r) {
    return r.has_value() ? "<success>" : r.error().display();
}

TEST(TransportBoundTest, ABodyOfTheBoundIsReadInEveryFraming) {
    const std::string body = body_of_size(max_answer_body_bytes);
    for (const std::string& answer : {testing::http_answer(200, "OK", body), chunked(body),
                                      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body}) {
        const auto result = call_with_answer(answer);
        ASSERT_TRUE(result.has_value()) << display_of(result);
        EXPECT_EQ(result->as_string(), "fits");
    }
}

TEST(TransportBoundTest, OneByteMoreIsRefusedInEveryFraming) {
    const std::string body = body_of_size(max_answer_body_bytes + 1);
    for (const std::string& answer : {testing::http_answer(200, "OK", body), chunked(body),
                                      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body}) {
        const auto result = call_with_answer(answer);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, OpenRpcError::Kind::Transport);
        EXPECT_EQ(result.error().display(), too_large);
    }
}

TEST(TransportBoundTest, AClaimedLengthOverTheBoundIsRefusedFromTheHead) {
    // 300 MiB announced, a few bytes sent: nothing waits for the rest.
    const auto result = call_with_answer("HTTP/1.1 200 OK\r\nContent-Length: 314572800\r\n\r\n{}");
    EXPECT_EQ(display_of(result), too_large);
    // The same for an error status, whose body would be shown.
    EXPECT_EQ(display_of(call_with_answer(
                  "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 314572800\r\n\r\nx")),
              too_large);
}

}  // namespace
}  // namespace vesk::openrpc
