// post_to_upstream and fetch_upstream_get against a scripted fake upstream:
// the exact request bytes, answers arriving in pieces, every I/O failure, and
// cancellation closing the upstream connection.
#include "upstream/post_outcome.hpp"
#include "upstream/upstream_fake.hpp"
#include "upstream/upstream_run.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/upstream/connector.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace vesk::proxy::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::seconds(20);

std::string post_head(std::size_t length) {
    return "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// What a result reads as, for comparing outcomes: the client's whole answer
// (the upstream's answer written compactly in key order) or the error.
std::string outcome(const vesk::Result<std::string>& r) {
    return r ? "ok " + *r : "error " + r.error().text;
}

TEST(ForwardToUpstream, WritesTheRequestByteForByte) {
    const std::string bodies[] = {
        R"({"id":1,"jsonrpc":"2.0","method":"info","params":null})",
        "{\"id\":null,\"jsonrpc\":\"2.0\",\"method\":\"embed\",\"params\":[\"\xc3\xa9t\xc3\xa9\"]}",
        "",
    };
    std::vector<ScriptedAnswer> script;
    for (std::size_t i = 0; i < std::size(bodies); ++i)
        script.push_back(answer(http_answer("{}")));
    FakeUpstream fake(std::move(script));
    for (const std::string& body : bodies) {
        auto result = run_forward(fake.path(), body);
        EXPECT_TRUE(result.has_value());
    }
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), std::size(bodies));
    for (std::size_t i = 0; i < std::size(bodies); ++i)
        EXPECT_EQ(requests[i], post_head(bodies[i].size()) + bodies[i]);
}

TEST(FetchUpstreamGet, WritesTheRequestByteForByte) {
    FakeUpstream fake({answer(http_answer("doc"))});
    auto result = run_get(fake.path(), "/openrpc.json");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "doc");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0],
              "GET /openrpc.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

// Answers that exercise every stage: each is fed split at every byte offset
// and must give the same outcome as when it arrives whole.
const std::string split_answers[] = {
    http_answer(R"({"jsonrpc":"2.0","result":{"namespace":"acme.docs"},"id":1})"),
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "7\r\n{\"a\":1,\r\n9\r\n\"b\":\"\xc3\xa9\"}\r\n0\r\n\r\n",
    "HTTP/1.1 500 Internal Server Error\r\ntransfer-encoding: chunked\r\n\r\n 3 "
    "\r\n[1]\r\n0\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
    http_answer("{\"a\":\"\xe2\x82\xac\xff\"}"),
    // Only the head says how the body is framed: the marker in a body is data.
    http_answer(R"({"result":[{"name":"acme.transfer-encoding: chunked"}],"id":2})"),
    // A character split across chunks is whole once decoded.
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "7\r\n{\"a\":\"\xc3\r\n3\r\n\xa9\"}\r\n0\r\n\r\n",
    // A decoded body that is not UTF-8, counted on from the end of the head.
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "7\r\n{\"a\":\"\xc3\r\n2\r\n\"}\r\n0\r\n\r\n",
};

TEST(ForwardToUpstream, SameOutcomeWhateverTheReadBoundaries) {
    for (const std::string& whole : split_answers) {
        const std::string expected = outcome(post_outcome(whole));
        std::vector<ScriptedAnswer> script;
        for (std::size_t offset = 0; offset <= whole.size(); ++offset)
            script.push_back(split_answer(whole, offset));
        FakeUpstream fake(std::move(script));
        for (std::size_t offset = 0; offset <= whole.size(); ++offset)
            ASSERT_EQ(outcome(run_forward(fake.path(), "{}")), expected) << "offset " << offset;
    }
    // The expectations themselves, so a fault in the answer handling shows too.
    EXPECT_EQ(outcome(post_outcome(split_answers[0])),
              R"(ok {"id":1,"jsonrpc":"2.0","result":{"namespace":"acme.docs"}})");
    EXPECT_EQ(outcome(post_outcome(split_answers[1])), "ok {\"a\":1,\"b\":\"\xc3\xa9\"}");
    EXPECT_EQ(outcome(post_outcome(split_answers[2])), "ok [1]");
    EXPECT_EQ(outcome(post_outcome(split_answers[3])),
              "error Malformed HTTP response from upstream");
    EXPECT_EQ(outcome(post_outcome(split_answers[4])),
              "error Invalid UTF-8 in upstream response: invalid utf-8 sequence of 1 bytes from "
              "index " +
                  std::to_string(split_answers[4].find('\xff')));
    EXPECT_EQ(outcome(post_outcome(split_answers[5])),
              R"(ok {"id":2,"result":[{"name":"acme.transfer-encoding: chunked"}]})");
    EXPECT_EQ(outcome(post_outcome(split_answers[6])), "ok {\"a\":\"\xc3\xa9\"}");
    EXPECT_EQ(outcome(post_outcome(split_answers[7])),
              "error Invalid UTF-8 in upstream response: invalid utf-8 sequence of 1 bytes from "
              "index 53");
}

TEST(ForwardToUpstream, AnswerArrivingOneByteAtATime) {
    const std::string& whole = split_answers[1];
    ScriptedAnswer bytewise;
    for (char c : whole)
        bytewise.pieces.emplace_back(1, c);
    FakeUpstream fake({bytewise});
    EXPECT_EQ(outcome(run_forward(fake.path(), "{}")), "ok {\"a\":1,\"b\":\"\xc3\xa9\"}");
}

TEST(FetchUpstreamGet, SameBodyWhateverTheReadBoundaries) {
    const std::string whole =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
        "world\r\n0\r\n\r\n";
    std::vector<ScriptedAnswer> script;
    for (std::size_t offset = 0; offset <= whole.size(); ++offset)
        script.push_back(split_answer(whole, offset));
    FakeUpstream fake(std::move(script));
    for (std::size_t offset = 0; offset <= whole.size(); ++offset) {
        auto result = run_get(fake.path(), "/openrpc.json");
        ASSERT_TRUE(result.has_value()) << "offset " << offset;
        ASSERT_EQ(*result, "hello world") << "offset " << offset;
    }
}

// Several times the first read buffer, so the buffer has to grow.
TEST(ForwardToUpstream, ReadsLargeAnswersWhole) {
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    const std::string body = R"({"result":")" + big + R"("})";
    FakeUpstream fake({answer(http_answer(body)), answer(http_answer(body))});
    auto result = run_forward(fake.path(), "{}");
    ASSERT_TRUE(result.has_value()) << result.error().text.substr(0, 200);
    EXPECT_EQ(*result, body);
    auto text = run_get(fake.path(), "/openrpc.json");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, body);
}

TEST(ForwardToUpstream, ConnectFailuresNameThePath) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vku-c-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A regular file, and a socket file nobody listens on any more.
    const std::string regular = (dir / "file").string();
    std::ofstream(regular) << "x";
    const std::string stale = (dir / "stale.sock").string();
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    const std::string paths[] = {missing_socket_path(), regular, stale, "",
                                 "/tmp/" + std::string(200, 'p') + ".sock"};
    for (const std::string& path : paths) {
        const std::string expected = "Failed to connect to upstream: " + path;
        auto posted = run_forward(path, "{}");
        ASSERT_FALSE(posted.has_value()) << path;
        EXPECT_EQ(posted.error().text, expected);
        auto fetched = run_get(path, "/openrpc.json");
        ASSERT_FALSE(fetched.has_value()) << path;
        EXPECT_EQ(fetched.error().text, expected);
    }
    std::filesystem::remove_all(dir);
}

TEST(ForwardToUpstream, ReadFailureIsTheSystemDescription) {
    ScriptedAnswer reset;
    reset.before = ScriptedAnswer::Before::CloseUnread;
    FakeUpstream fake({reset, reset});
    const std::string expected = std::error_code(ECONNRESET, std::system_category()).message();
    auto posted = run_forward(fake.path(), "{}");
    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error().text, expected);
    auto fetched = run_get(fake.path(), "/openrpc.json");
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().text, expected);
}

TEST(ForwardToUpstream, WriteFailureIsTheSystemDescription) {
    ScriptedAnswer reset;
    reset.before = ScriptedAnswer::Before::CloseUnread;
    FakeUpstream fake({reset});
    // Far more than the socket buffers hold, so the write is still going on
    // when the upstream closes.
    auto posted = run_forward(fake.path(), std::string(16 * 1024 * 1024, ' '));
    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error().text, std::error_code(EPIPE, std::system_category()).message());
}

// An answer that ends where the upstream closes, with nothing after the head.
TEST(ForwardToUpstream, UpstreamClosingAtOnceIsMalformed) {
    FakeUpstream fake({answer(""), answer("")});
    EXPECT_EQ(outcome(run_forward(fake.path(), "{}")),
              "error Malformed HTTP response from upstream");
    auto fetched = run_get(fake.path(), "/x");
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().text, "Malformed HTTP response");
}

// A cancelled call (no client connection given) closes the upstream
// connection, whether the upstream had sent nothing or half an answer.
TEST(ForwardToUpstream, CancellationClosesTheUpstreamConnection) {
    const std::vector<std::string> partial_answers = {"", "HTTP/1.1 200 OK\r\nContent-"};
    for (const std::string& partial : partial_answers) {
        ScriptedAnswer hold{{partial}};
        hold.after = ScriptedAnswer::After::HoldUntilPeerCloses;
        FakeUpstream fake({hold});
        auto result = run_forward_cancelled(
            fake.path(), "{}", [&] { return fake.wait_for_requests(1, wait_limit); },
            [&] { return fake.wait_for_peer_close(wait_limit); });
        ASSERT_TRUE(result.has_value()) << "the call did not end on cancellation";
        EXPECT_FALSE(result->has_value());
        EXPECT_TRUE(fake.wait_for_peer_close(0s));
    }
}

// The client hung up while the call waited: the call ends with the client-gone
// error and the upstream sees its connection closed, whether it had sent
// nothing or half an answer.
TEST(ForwardToUpstream, ClientLeavingClosesTheUpstreamConnection) {
    const std::vector<std::string> partial_answers = {"", "HTTP/1.1 200 OK\r\nContent-"};
    for (const std::string& partial : partial_answers) {
        ScriptedAnswer hold{{partial}};
        hold.after = ScriptedAnswer::After::HoldUntilPeerCloses;
        FakeUpstream fake({hold});
        auto result = run_forward_client_leaves(
            fake.path(), "{}", [&] { return fake.wait_for_requests(1, wait_limit); },
            [&] { return fake.wait_for_peer_close(wait_limit); });
        ASSERT_TRUE(result.has_value()) << "the call did not end when the client left";
        ASSERT_FALSE(result->has_value());
        EXPECT_TRUE(is_client_gone(result->error())) << result->error().text;
        EXPECT_TRUE(fake.wait_for_peer_close(0s));
    }
}

// A client that sends its next request early, or shuts only its sending side,
// is still waiting for its answer.
TEST(ForwardToUpstream, ClientSendingMoreOrHalfClosingStillGetsItsAnswer) {
    FakeUpstream fake({split_answer(http_answer(R"({"result":1})"), 5)});
    EXPECT_EQ(outcome(run_forward_client_stays(fake.path(), "{}")), R"(ok {"result":1})");
}

}  // namespace
}  // namespace vesk::proxy::testing
