// The whole call against a strict fake server: the bytes on the wire, the ids,
// and every way an exchange can fail.
#include "vesk/openrpc/transport.hpp"
#include "fake_rpc_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace vesk::openrpc {
namespace {

using testing::FakeRpcServer;
using testing::http_answer;
using testing::RecordedRequest;
using testing::run_sync;
using testing::TempDir;
using Kind = OpenRpcError::Kind;

using Value = boost::json::value;

// The `id` member of a recorded request body.
std::uint64_t id_of(const RecordedRequest& r) {
    // Parsing throws on a body that is not JSON, `at` throws when `id` is absent, and `to_number`
    // throws when the value does not fit an unsigned 64-bit integer exactly, so a malformed
    // request cannot pass as id 0.
    return boost::json::parse(r.body).at("id").to_number<std::uint64_t>();
}

// Echoes the request's id back with a fixed result.
std::optional<std::string> echo_ok(const RecordedRequest& r) {
    // The id has to be taken from the request, because one responder serves several calls in the
    // same test and each has its own id.
    return testing::rpc_result_answer(R"({"ok":true})", id_of(r));
}

// The transport is taken by reference because its id sequence must carry on from one call to the
// next. Each call runs on a fresh io_context through `run_sync`, so a test may use one transport
// for several calls in a row.
RpcResult<Value> call_once(OpenRpcTransport& transport, std::string method, Value params) {
    return run_sync(transport.call<Value>(std::move(method), std::move(params)));
}

// The request is spelled out with its headers in a fixed order, so a reordered or added header
// fails the comparison. The length counts the bytes of `body`: the first body expected below has
// 74 bytes and gives `Content-Length: 74`.
std::string expected_wire(const std::string& body) {
    return "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nHost: localhost\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(TransportTest, FirstCallsSendIdsOneThenTwoInTheExactWireForm) {
    TempDir dir;
    // Declared after `dir`, so it is destroyed first and the socket's directory outlives the
    // server. The other tests keep this order too.
    FakeRpcServer server(dir.file("s.sock"), echo_ok);
    OpenRpcTransport transport(server.path());
    EXPECT_EQ(transport.rpc_path(), "/rpc");

    const auto first =
        call_once(transport, "service.status", boost::json::parse(R"({"name":"svc"})"));
    const auto second = call_once(transport, "service.stop", boost::json::parse(R"({"name":"b"})"));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(*first, boost::json::parse(R"({"ok":true})"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The raw bytes are compared, not parsed JSON, so the order of the body's members (jsonrpc,
    // method, params, id) and the lack of spaces are fixed as well.
    EXPECT_EQ(requests[0].raw,
              expected_wire(
                  R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":1})"));
    EXPECT_EQ(
        requests[1].raw,
        expected_wire(R"({"jsonrpc":"2.0","method":"service.stop","params":{"name":"b"},"id":2})"));
}

// A fresh transport sends id 1 and gets 4242 back, yet the result must come through. A connection
// carries a single request, so the answer needs no id to be matched to its call.
TEST(TransportTest, AnswerWithAnotherIdIsAccepted) {
    TempDir dir;
    FakeRpcServer server(dir.file("s.sock"), [](const RecordedRequest&) {
        return testing::rpc_result_answer("[1,2]", 4242);
    });
    OpenRpcTransport transport(server.path());
    const auto result = call_once(transport, "m", Value(boost::json::object()));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, boost::json::parse("[1,2]"));
}

// Pointers are copied into the coroutine frame, but what they point to is not, so the transport
// and the slot must outlive the run. The body does not start until the awaitable is run, long
// after this function was called.
boost::asio::awaitable<void> call_into(OpenRpcTransport* transport,
                                       std::optional<RpcResult<Value>>* out) {
    out->emplace(co_await transport->call<Value>("m", Value(boost::json::object())));
}

TEST(TransportTest, ConcurrentCallsGetDistinctIds) {
    TempDir dir;
    FakeRpcServer server(dir.file("s.sock"), echo_ok);
    OpenRpcTransport transport(server.path());
    constexpr int calls = 8;
    // Sized up front, because the tasks keep pointers to the slots and growing the vector would
    // move them. An optional that is still empty afterwards shows a call that never finished.
    std::vector<std::optional<RpcResult<Value>>> results(calls);
    std::vector<boost::asio::awaitable<void>> tasks;
    for (auto& slot : results)
        tasks.push_back(call_into(&transport, &slot));
    testing::run_all_together(std::move(tasks));  // all started before any ends
    // A set, because the order in which the requests reach the server is not fixed. A repeated id
    // would leave fewer than eight members and fail the comparison.
    std::set<std::uint64_t> ids;
    for (const auto& r : server.requests())
        ids.insert(id_of(r));
    EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The first test asks whether the call stored anything, the second whether what it stored is a
    // result and not an error.
    for (const auto& r : results)
        EXPECT_TRUE(r && r->has_value());
}

// ---- answers that the server frames in other ways ----

struct FramingCase {
    // Becomes the end of the test's name, so it must be unique within its table and made of
    // letters, digits and underscores.
    std::string name;
    // The complete bytes the server writes, status line and headers included.
    std::string answer;
    // Parsed before it is compared, so a string result needs its own quotes, as in "\"eof\"".
    std::string result;  // expected result, as JSON
};

class TransportFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(TransportFramingTest, ReadsTheWholeBody) {
    TempDir dir;
    // The lambda keeps its own copy, as it is called on the server's thread and not by the test
    // body.
    const std::string answer = GetParam().answer;
    FakeRpcServer server(dir.file("s.sock"), [answer](const RecordedRequest&) { return answer; });
    OpenRpcTransport transport(server.path());
    const auto result = call_once(transport, "m", Value(boost::json::object()));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, boost::json::parse(GetParam().result));
}

TEST_P(TransportFramingTest, ReadsAnAnswerThatTricklesIn) {
    TempDir dir;
    const std::string answer = GetParam().answer;
    FakeRpcServer server(dir.file("s.sock"), [answer](const RecordedRequest&) { return answer; });
    // Three bytes at a time split status lines, headers, chunk sizes and JSON across many reads,
    // so a reader that expects a whole element in one read fails here. It must be set before the
    // call, or the answer may already have gone out in one piece.
    server.set_piece_size(3);
    OpenRpcTransport transport(server.path());
    const auto result = call_once(transport, "m", Value(boost::json::object()));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, boost::json::parse(GetParam().result));
}

const std::string big_text(3 * 1024 * 1024, 'x');

// The pieces as chunks, then the last chunk.
std::string chunked(std::initializer_list<std::string_view> pieces) {
    // Each chunk is its size in hexadecimal, a line break, the data and another line break: the 17
    // bytes of `{"jsonrpc":"2.0",` are announced as `11`. Pieces must not be empty, since a chunk
    // of size 0 ends the body.
    std::string out;
    for (const auto piece : pieces)
        out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    // The zero-sized chunk ends the body, and the empty line after it closes the trailer section,
    // which has no fields here.
    return out + "0\r\n\r\n";
}

// Every row runs through both tests above, whole and in pieces. `until_close` gives neither a
// length nor chunks, so the end of the connection marks the end of the body. `status_299` shows
// that success is the 2xx range and not 200 alone.
INSTANTIATE_TEST_SUITE_P(
    Table, TransportFramingTest,
    ::testing::Values(
        FramingCase{"chunked",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunked({R"({"jsonrpc":"2.0",)", R"("result":[7],)", R"("id":1})"}),
                    "[7]"},
        FramingCase{"until_close",
                    "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
                    R"({"jsonrpc":"2.0","result":"eof","id":1})",
                    "\"eof\""},
        FramingCase{"status_299",
                    http_answer(299, "Whatever", R"({"jsonrpc":"2.0","result":0,"id":1})"), "0"},
        // Interim answers come before the final one and are read past.
        FramingCase{"continue_then_ok",
                    "HTTP/1.1 100 Continue\r\n\r\n" + testing::rpc_result_answer("[100]"), "[100]"},
        FramingCase{"processing_then_ok",
                    "HTTP/1.1 102 Processing\r\n\r\n" + testing::rpc_result_answer("[102]"),
                    "[102]"},
        FramingCase{"many_interim_then_chunked",
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Note: "
                    "busy\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunked({R"({"jsonrpc":"2.0",)", R"("result":"late","id":1})"}),
                    "\"late\""}),
    [](const auto& info) { return info.param.name; });

TEST(TransportTest, ReadsABodyLargerThanAnyBuffer) {
    TempDir dir;
    // The 3 MiB string sits inside the JSON envelope, so the body is a little larger than
    // `big_text`. Comparing the full text afterwards would reveal a lost or repeated part.
    const std::string answer = testing::rpc_result_answer("\"" + big_text + "\"");
    FakeRpcServer server(dir.file("s.sock"), [answer](const RecordedRequest&) { return answer; });
    OpenRpcTransport transport(server.path());
    const auto result = call_once(transport, "m", Value(boost::json::object()));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->as_string(), big_text);
}

// ---- every failure of the exchange ----

struct FailureCase {
    std::string name;
    std::optional<std::string> answer;  // nullopt: close without answering
    Kind kind;
    std::string display;
};

class TransportFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TransportFailureTest, MapsToTheErrorKind) {
    TempDir dir;
    // The optional is handed to the server as it is, so a nullopt row closes the connection and
    // the other rows send their bytes.
    const auto answer = GetParam().answer;
    FakeRpcServer server(dir.file("s.sock"), [answer](const RecordedRequest&) { return answer; });
    OpenRpcTransport transport(server.path());
    const auto result = call_once(transport, "m", Value(boost::json::object()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, GetParam().kind);
    EXPECT_EQ(result.error().display(), GetParam().display);
}

// An HTTP failure is reported before the body is read as JSON, so its body may be any text and is
// quoted in the message. With a 2xx status the body is checked for UTF-8 and then parsed. In
// `body_not_utf8` the bytes up to and including the opening quote of the result fill indexes 0 to
// 33, which puts the bad byte at 34. `body_cut_short` promises 50 bytes and sends 10.
INSTANTIATE_TEST_SUITE_P(
    Table, TransportFailureTest,
    ::testing::Values(
        FailureCase{"not_found_with_body", http_answer(404, "Not Found", "nope"), Kind::Transport,
                    "Transport error: HTTP 404 Not Found from /rpc: nope"},
        // The phrase is the standard one, whatever the server wrote.
        FailureCase{"server_error_own_phrase", http_answer(500, "Oops", "down"), Kind::Transport,
                    "Transport error: HTTP 500 Internal Server Error from /rpc: down"},
        FailureCase{"unknown_status", http_answer(599, "Odd", ""), Kind::Transport,
                    "Transport error: HTTP 599 <unknown status code> from /rpc: "},
        FailureCase{"error_body_not_utf8",
                    http_answer(502, "Bad Gateway",
                                "a\xFF"
                                "b"),
                    Kind::Transport,
                    "Transport error: HTTP 502 Bad Gateway from /rpc: a\xEF\xBF\xBD"
                    "b"},
        FailureCase{
            "result_and_error",
            http_answer(
                200, "OK",
                R"({"jsonrpc":"2.0","id":1,"result":{"ok":true},"error":{"code":1,"message":"x"}})"),
            Kind::RpcError, "RPC error 1: x"},
        FailureCase{
            "null_result", http_answer(200, "OK", R"({"jsonrpc":"2.0","id":1,"result":null})"),
            Kind::InvalidResponse, "Invalid response: Response contains neither result nor error"},
        FailureCase{"body_not_utf8",
                    http_answer(200, "OK", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xC3\"}"),
                    Kind::Deserialization,
                    "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence "
                    "of 1 bytes from index 34"},
        // 101 is no interim answer: it ends the exchange like any other code.
        FailureCase{"switching_protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
                    Kind::Transport, "Transport error: HTTP 101 Switching Protocols from /rpc: "},
        FailureCase{"continue_then_not_found",
                    "HTTP/1.1 100 Continue\r\n\r\n" + http_answer(404, "Not Found", "nope"),
                    Kind::Transport, "Transport error: HTTP 404 Not Found from /rpc: nope"},
        FailureCase{"continue_then_closed", "HTTP/1.1 100 Continue\r\n\r\n", Kind::Transport,
                    "Transport error: Request failed: end of stream"},
        FailureCase{"closed_before_head", std::nullopt, Kind::Transport,
                    "Transport error: Request failed: end of stream"},
        FailureCase{"body_cut_short",
                    std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"jsonrpc\""),
                    Kind::Transport,
                    "Transport error: Failed to read response body: partial message"}),
    [](const auto& info) { return info.param.name; });

// A few failures are worded by the parser; only their start is fixed.
TEST(TransportFailureTest, ParserWordedFailuresKeepTheirPrefix) {
    TempDir dir;
    const struct {
        std::string answer;
        std::string prefix;
    } cases[] = {
        {http_answer(200, "OK", "hello"), "Deserialization error: Failed to parse response: "},
        {"SPLAT\r\n\r\n", "Transport error: Request failed: "},
    };
    // Both rounds use the same socket path. The server is local to the loop body, so the first is
    // destroyed before the second starts. The first answer is sound HTTP around text that is not
    // JSON; the second has no valid status line and fails before there is a body.
    for (const auto& c : cases) {
        const std::string answer = c.answer;
        FakeRpcServer server(dir.file("s.sock"),
                             [answer](const RecordedRequest&) { return answer; });
        OpenRpcTransport transport(server.path());
        const auto result = call_once(transport, "m", Value(boost::json::object()));
        ASSERT_FALSE(result.has_value());
        // Searching backwards from position 0 can match nowhere but at the start, so a result of 0
        // means that the message begins with the prefix.
        EXPECT_EQ(result.error().display().rfind(c.prefix, 0), 0u) << result.error().display();
    }
}

// ---- calls with a deadline ----

using Clock = std::chrono::steady_clock;

// Long enough for any answer of the fake server, even under the sanitizers.
constexpr auto generous = std::chrono::seconds(20);
// The silent server makes its test wait this long in full, so it is kept small. It must still
// leave time to connect and send the whole request, which that test counts.
constexpr auto short_deadline = std::chrono::milliseconds(50);

TEST(TransportDeadlineTest, AServerThatNeverAnswersIsCutOffAtTheDeadline) {
    TempDir dir;
    FakeRpcServer server(dir.file("s.sock"),
                         [](const RecordedRequest&) { return testing::silence; });
    OpenRpcTransport transport(server.path());
    // The deadline is a point in time and not a duration, so it is computed right before the call;
    // the time spent starting the server does not count against it.
    const auto result = run_sync(
        transport.call<Value>("m", Value(boost::json::object()), Clock::now() + short_deadline));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Timeout);
    EXPECT_EQ(result.error().display(),
              "Timeout: Deadline passed before " + server.path() + " answered");
    EXPECT_EQ(server.requests().size(), 1u);  // the request was sent whole
}

TEST(TransportDeadlineTest, AnAnswerThatTricklesInBeforeTheDeadlineCounts) {
    TempDir dir;
    FakeRpcServer server(dir.file("s.sock"), [](const RecordedRequest&) {
        return "HTTP/1.1 100 Continue\r\n\r\n" + testing::rpc_result_answer("[1]");
    });
    // Two-byte pieces force many reads under one deadline, across both the interim answer and the
    // final one. Neither the slow arrival nor the 100 may end the call early.
    server.set_piece_size(2);
    OpenRpcTransport transport(server.path());
    const auto result =
        run_sync(transport.call<Value>("m", Value(boost::json::object()), Clock::now() + generous));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, boost::json::parse("[1]"));
}

TEST(TransportDeadlineTest, OtherFailuresKeepTheirKindWithinTheDeadline) {
    TempDir dir;
    const std::string absent = dir.file("absent.sock");
    // The deadline is far away, so a missing socket must be reported at once as a connection
    // failure and not turn into a timeout. The probe below is held to the same rule.
    const auto missing = run_sync(http_post_unix(absent, "/rpc", "{}", Clock::now() + generous));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, Kind::Connection);
    const auto probed = run_sync(probe_unix_socket(absent, Clock::now() + generous));
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().kind, Kind::Connection);

    FakeRpcServer server(dir.file("s.sock"),
                         [](const RecordedRequest&) { return std::optional<std::string>(); });
    const auto closed =
        run_sync(http_post_unix(server.path(), "/rpc", "{}", Clock::now() + generous));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().display(), "Transport error: Request failed: end of stream");
    // The server that closes on every request still passes the probe, because a probe asks for a
    // connection and not for an answer.
    EXPECT_TRUE(run_sync(probe_unix_socket(server.path(), Clock::now() + generous)).has_value());
}

// ---- nobody to talk to ----

std::string connect_failure(const std::string& path) {
    // Building the transport does not connect, so a bad path shows up in the result of the call
    // and not here.
    OpenRpcTransport transport(path);
    const auto result = call_once(transport, "m", Value(boost::json::object()));
    // The fatal ASSERT macros need a function returning void, so this one records the failure with
    // EXPECT and the check below returns before `error()` is read from a successful result.
    EXPECT_FALSE(result.has_value());
    if (result.has_value())
        return "";
    EXPECT_EQ(result.error().kind, Kind::Connection);
    return result.error().display();
}

TEST(TransportConnectTest, MissingSocket) {
    TempDir dir;
    const std::string path = dir.file("absent.sock");
    EXPECT_EQ(connect_failure(path),
              "Connection error: Failed to connect to " + path + ": No such file or directory");
}

TEST(TransportConnectTest, SocketWithoutListenerRefuses) {
    TempDir dir;
    const std::string path = dir.file("bound.sock");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating null. The path has to fit into `sun_path`, which the
    // short directory names of `TempDir` allow for.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding creates the socket file, but without `listen` nobody accepts, so connecting is
    // refused instead of failing with a missing file.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(connect_failure(path),
              "Connection error: Failed to connect to " + path + ": Connection refused");
    ::close(fd);
}

TEST(TransportConnectTest, RegularFileIsNotASocket) {
    TempDir dir;
    const std::string path = dir.file("plain");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the call tries to connect to it.
    std::ofstream(path) << "x";
    EXPECT_EQ(connect_failure(path),
              "Connection error: Failed to connect to " + path + ": Connection refused");
}

TEST(TransportConnectTest, PathTooLongForASocket) {
    // 205 characters, more than `sun_path` can hold (108 bytes on Linux). Nothing is created under
    // this path, so no `TempDir` is needed.
    const std::string path = "/tmp/" + std::string(200, 'p');
    EXPECT_EQ(connect_failure(path),
              "Connection error: Failed to connect to " + path + ": File name too long");
}

TEST(TransportConnectTest, ProbeConnectsAndLeaves) {
    TempDir dir;
    FakeRpcServer server(dir.file("s.sock"), echo_ok);
    EXPECT_TRUE(run_sync(probe_unix_socket(server.path())).has_value());
    const auto absent = run_sync(probe_unix_socket(dir.file("none.sock")));
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, Kind::Connection);
}

TEST(TransportRequestTest, TargetThatCannotBeWrittenIsRefused) {
    TempDir dir;
    FakeRpcServer server(dir.file("s.sock"), echo_ok);
    // The space would split the request line into too many parts, as in `POST /r pc HTTP/1.1`. The
    // server is running, so the failure cannot come from the connection.
    const auto result = run_sync(http_post_unix(server.path(), "/r pc", "{}"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Transport error: Failed to build request: invalid request target");
}

}  // namespace
}  // namespace vesk::openrpc
