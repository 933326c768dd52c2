// The JSON-RPC handlers and the OpenRPC pass-through, driven directly against
// the scripted fake upstream: the upstream bytes for client requests, the
// client's answer for upstream answers, and the failure bodies.
#include "rpc/handler_helpers.hpp"
#include "upstream/upstream_fake.hpp"
#include "upstream/upstream_run.hpp"
#include "vesk/proxy/rpc/endpoints.hpp"
#include "vesk/testing/spliced.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vesk::proxy::testing {
namespace {

// Runs the handlers in-process and compares what they send upstream and what they return, mostly
// as exact text. A test scripts a FakeUpstream with one answer for each exchange it expects, in
// call order, builds the state from the fake's socket path, and then calls run_jsonrpc for /rpc,
// run_raw for / or run_openrpc. Tests of refused requests script no answers and check that the
// fake saw no request. The last two tests hold the upstream open instead, to see that a handler
// that ends early also closes its connection.
constexpr auto wait_limit = std::chrono::seconds(20);

// The rebuilt request has exactly id, jsonrpc, method and params, in key order: "meta" is dropped,
// a missing id or params becomes null, and a missing jsonrpc becomes "2.0" while a given "1.0" is
// kept. The namespace gains the tenant's prefix, so ["query",5,"docs"] goes out as
// ["query",5,"acme.docs"], and stats without params gets ["acme.default"].
struct ForwardCase {
    const char* client;
    const char* upstream;
};

// Client request bodies and the exact body the upstream receives for them,
// the same through both endpoints.
const ForwardCase forward_cases[] = {
    {R"({"jsonrpc":"2.0","method":"info","id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"info","params":null})"},
    {R"({"method":"stats"})",
     R"({"id":null,"jsonrpc":"2.0","method":"stats","params":["acme.default"]})"},
    {R"({"jsonrpc":"2.0","method":"info","id":null})",
     R"({"id":null,"jsonrpc":"2.0","method":"info","params":null})"},
    {R"({"jsonrpc":"1.0","method":"info","id":"a"})",
     R"({"id":"a","jsonrpc":"1.0","method":"info","params":null})"},
    {R"({"jsonrpc":"2.0","method":"info","id":2,"meta":{"x":1}})",
     R"({"id":2,"jsonrpc":"2.0","method":"info","params":null})"},
    {R"({"jsonrpc":"2.0","method":"search","params":["query",5,"docs"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"search","params":["query",5,"acme.docs"]})"},
    {R"({ "params" : {"z":1,"namespace":"n","a":[true,false]} , "method":"kvs.get", "id":{"k":1}})",
     R"({"id":{"k":1},"jsonrpc":"2.0","method":"kvs.get","params":{"a":[true,false],"namespace":"acme.n","z":1}})"},
    {R"(["2.0",3,"info"])", R"({"id":3,"jsonrpc":"2.0","method":"info","params":null})"},
    {R"({"method":"no.such","params":[1.5,-0.0,1e2,18446744073709551615],"id":-9})",
     R"({"id":-9,"jsonrpc":"2.0","method":"no.such","params":[1.5,-0.0,100.0,18446744073709551615]})"},
    {"{\"method\":\"embed\",\"params\":[\"\\u00e9\\n\\\"\",\"\xe2\x82\xac\"],\"id\":1}",
     "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"embed\",\"params\":[\"\xc3\xa9\\n\\\"\","
     "\"\xe2\x82\xac\"]}"},
};

// Both endpoints must send identical bytes, so one table serves both, with a new fake and a new
// script for each target.
TEST(Endpoints, UpstreamReceivesTheRebuiltRequest) {
    for (const char* target : {"/rpc", "/"}) {
        std::vector<ScriptedAnswer> script;
        // The scripted id 1 differs from most of the request ids, such as "a" or -9. A foreign id
        // still gives status 200 with an error in the body, so the loop below checks only the
        // status; the upstream bytes are what matters here.
        for (std::size_t i = 0; i < std::size(forward_cases); ++i)
            script.push_back(answer(http_answer(R"({"jsonrpc":"2.0","result":1,"id":1})")));
        FakeUpstream fake(std::move(script));
        const SharedState state = state_for(fake.path());
        for (const ForwardCase& c : forward_cases) {
            // target is a plain char pointer, so it is wrapped in a string_view to compare the
            // text and not the address.
            HttpResponse r = std::string_view(target) == "/rpc"
                                 ? run_jsonrpc(state, post(target, c.client))
                                 : run_raw(state, post(target, c.client));
            EXPECT_EQ(r.status, 200u) << c.client;
        }
        const auto requests = fake.requests();
        // Must be an ASSERT: the loop indexes forward_cases by request number, and a surplus
        // request would read past the table.
        ASSERT_EQ(requests.size(), std::size(forward_cases));
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const std::string body = forward_cases[i].upstream;
            // Takes the head up to and including the blank line. If there were none, npos + 4
            // would wrap round to 3 and the comparison would fail on a three-byte head.
            // Content-Length counts bytes, not characters: in the last row the two non-ASCII
            // characters take two and three bytes.
            EXPECT_EQ(requests[i].substr(0, requests[i].find("\r\n\r\n") + 4),
                      "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
            // Compared as text and not as JSON, so key order and number spelling count: 1e2 must
            // arrive as 100.0, -0.0 keeps its sign and 18446744073709551615 keeps all its digits.
            EXPECT_EQ(upstream_body_of(requests[i]), body)
                << target << " " << forward_cases[i].client;
        }
    }
}

// The two expectations differ because /rpc builds a new envelope from the answer's id and its
// result or error, with jsonrpc set to "2.0", while / passes every member on in key order. In the
// extra_member row "trace" is therefore missing from rpc but present in raw.
struct AnswerCase {
    const char* name;
    const char* client;
    std::string upstream_answer;
    const char* rpc;  // what /rpc answers
    const char* raw;  // what / answers
};

// The upstream status is not passed on: the 500 row still answers 200. Its chunks of 6 and 13 (hex
// D) bytes join to {"id":1,"result":2} before parsing. Namespaces are stripped of their prefix in
// a result but not in an error, whose data and message keep "acme.default".
const AnswerCase answer_cases[] = {
    {"prefix_stripped", R"({"method":"stats"})",
     http_answer(R"({"jsonrpc":"2.0","result":{"namespace":"acme.default"},"id":null})"),
     R"({"jsonrpc":"2.0","id":null,"result":{"namespace":"default"}})",
     R"({"id":null,"jsonrpc":"2.0","result":{"namespace":"default"}})"},
    {"extra_member", R"({"method":"info","id":1})",
     http_answer(R"({"trace":{"b":2,"a":1},"jsonrpc":"2.0","result":{"v":1},"id":1})"),
     R"({"jsonrpc":"2.0","id":1,"result":{"v":1}})",
     R"({"id":1,"jsonrpc":"2.0","result":{"v":1},"trace":{"a":1,"b":2}})"},
    {"error_without_result_untouched", R"({"method":"stats","id":4})",
     http_answer(
         R"({"jsonrpc":"2.0","error":{"message":"acme.default gone","code":-1,"data":{"namespace":"acme.default"}},"id":4})"),
     R"({"jsonrpc":"2.0","id":4,"error":{"code":-1,"data":{"namespace":"acme.default"},"message":"acme.default gone"}})",
     R"({"error":{"code":-1,"data":{"namespace":"acme.default"},"message":"acme.default gone"},"id":4,"jsonrpc":"2.0"})"},
    {"upstream_jsonrpc_not_used", R"({"method":"info","id":1})",
     http_answer(R"({"jsonrpc":"1.0","result":null,"id":1})"),
     R"({"jsonrpc":"2.0","id":1,"result":null})", R"({"id":1,"jsonrpc":"1.0","result":null})"},
    {"id_absent_in_answer_to_a_request_without_one", R"({"method":"info"})",
     http_answer(R"({"result":[]})"), R"({"jsonrpc":"2.0","result":[]})", R"({"result":[]})"},
    {"non_object_answer", R"({"method":"info","id":1})", http_answer("[1,2]"),
     R"({"jsonrpc":"2.0"})", "[1,2]"},
    {"status_500_chunked", R"({"method":"info","id":1})",
     "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
     "6\r\n{\"id\":\r\nD\r\n1,\"result\":2}\r\n0\r\n\r\n",
     R"({"jsonrpc":"2.0","id":1,"result":2})", R"({"id":1,"result":2})"},
    {"empty_body", R"({"method":"info","id":1})", http_answer(""),
     R"x({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Proxy upstream error: Failed to parse upstream JSON: EOF while parsing a value at line 1 column 0 (0 bytes withheld)"}})x",
     R"x({"error":{"code":-32603,"message":"Proxy upstream error: Failed to parse upstream JSON: EOF while parsing a value at line 1 column 0 (0 bytes withheld)"},"id":1,"jsonrpc":"2.0"})x"},
    {"wrong_case_marker", R"({"method":"info"})",
     "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
     R"x({"jsonrpc":"2.0","error":{"code":-32603,"message":"Proxy upstream error: Failed to parse upstream JSON: trailing characters at line 2 column 1 (12 bytes withheld)"}})x",
     R"x({"error":{"code":-32603,"message":"Proxy upstream error: Failed to parse upstream JSON: trailing characters at line 2 column 1 (12 bytes withheld)"},"id":null,"jsonrpc":"2.0"})x"},
    {"no_blank_line", R"({"method":"info","id":[1]})", "HTTP/1.1 200 OK\r\n",
     R"({"jsonrpc":"2.0","id":[1],"error":{"code":-32603,"message":"Proxy upstream error: Malformed HTTP response from upstream"}})",
     R"({"error":{"code":-32603,"message":"Proxy upstream error: Malformed HTTP response from upstream"},"id":[1],"jsonrpc":"2.0"})"},
};

class EndpointAnswers : public ::testing::TestWithParam<AnswerCase> {};

// Each endpoint makes its own exchange, so the same answer is scripted twice.
TEST_P(EndpointAnswers, RewrapOnRpcPassWholeOnRaw) {
    const AnswerCase& c = GetParam();
    FakeUpstream fake({answer(c.upstream_answer), answer(c.upstream_answer)});
    const SharedState state = state_for(fake.path());
    expect_json(run_jsonrpc(state, post("/rpc", c.client)), 200, c.rpc);
    expect_json(run_raw(state, post("/", c.client)), 200, c.raw);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EndpointAnswers, ::testing::ValuesIn(answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A long run of numbers goes out as a view of the upstream answer, which the
// response keeps alive after the exchange is over.
TEST(Endpoints, LongAnswersAreSplicedAndOwnedByTheResponse) {
    // Long enough to be checked for numbers as it is read, with numbers
    // written differently among them.
    std::string numbers;
    // Expected form of the same list: equal to numbers except where the proxy writes a value
    // differently.
    std::string written;
    for (int i = 0; i < 20000; ++i) {
        // Gives 0.123451, -0.123461, 0.123471 and so on up to -0.323441. Each ends in 1, so there
        // is no trailing zero to drop and the text can pass through as it stands.
        const std::string number =
            std::string(i % 2 ? "-0." : "0.") + std::to_string(123451 + 10 * i);
        // True for i = 3500, 10500 and 17500. There the upstream writes 1.50 and the client must
        // get 1.5, so the run cannot be one unbroken view of the upstream text.
        const bool odd = i % 7000 == 3500;
        numbers += (i == 0 ? "" : ",") + (odd ? "1.50" : number);
        written += (i == 0 ? "" : ",") + (odd ? "1.5" : number);
    }
    const std::string upstream =
        R"({"jsonrpc":"2.0","id":1,"result":{"embeddings":[[)" + numbers + "]]}}";
    FakeUpstream fake({answer(http_answer(upstream)), answer(http_answer(upstream))});
    const SharedState state = state_for(fake.path());
    // Both responses are inspected only after both exchanges have ended, so views into a buffer
    // that the response did not own would dangle by then.
    const HttpResponse rpc = run_jsonrpc(state, post("/rpc", R"({"method":"embed","id":1})"));
    const HttpResponse raw = run_raw(state, post("/", R"({"method":"embed","id":1})"));
    for (const HttpResponse* r : {&rpc, &raw}) {
        EXPECT_FALSE(r->splices.empty());
        EXPECT_NE(r->splice_owner, nullptr);
        // The list is roughly 190,000 bytes, so a body under 100 bytes shows that the numbers sit
        // in the splices and were not copied. body_size must count both parts, as the flattened
        // text does.
        EXPECT_LT(r->body.size(), 100u);
        EXPECT_EQ(r->body_size(), vesk::testing::flat(r->body, r->splices).size());
    }
    expect_json(rpc, 200,
                R"({"jsonrpc":"2.0","id":1,"result":{"embeddings":[[)" + written + "]]}}");
    // The whole answer with its members in key order.
    expect_json(raw, 200,
                R"({"id":1,"jsonrpc":"2.0","result":{"embeddings":[[)" + written + "]]}}");
}

// A failed connection is still status 200 on both endpoints, with the error inside the JSON-RPC
// envelope and the client's id kept. The socket path is part of the message, so the expected text
// is built from it.
TEST(Endpoints, UpstreamMissing) {
    const std::string path = missing_socket_path();
    const SharedState state = state_for(path);
    const std::string message = "Proxy upstream error: Failed to connect to upstream: " + path;
    expect_json(run_jsonrpc(state, post("/rpc", R"({"jsonrpc":"2.0","method":"info","id":1})")),
                200,
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":")" + message + "\"}}");
    expect_json(
        run_raw(state, post("/", R"({"jsonrpc":"2.0","method":"info","id":1})")), 200,
        R"({"error":{"code":-32603,"message":")" + message + R"("},"id":1,"jsonrpc":"2.0"})");
    // Without a usable id the envelopes differ: /rpc leaves the member out, while / writes
    // "id":null.
    expect_json(run_jsonrpc(state, post("/rpc", R"({"method":"info","id":null})")), 200,
                R"({"jsonrpc":"2.0","error":{"code":-32603,"message":")" + message + "\"}}");
    expect_json(
        run_raw(state, post("/", R"({"method":"info"})")), 200,
        R"({"error":{"code":-32603,"message":")" + message + R"("},"id":null,"jsonrpc":"2.0"})");
}

// Status 400 means the body is not JSON at all, and 422 that it is JSON but does not fit the
// request type. The array form ["2.0",3,"info"] is accepted elsewhere, yet an array holding a
// request object gets 422.
TEST(Endpoints, RpcRejectsBadRequestsBeforeForwarding) {
    FakeUpstream fake({});
    const SharedState state = state_for(fake.path());
    struct Case {
        const char* body;
        unsigned status;
        // Only the start of the message; the rows stop before the column number or the parser's
        // own wording.
        const char* prefix;
    };
    const Case cases[] = {
        {R"({"method":)", 400, "Failed to parse the request body as JSON: "},
        {"not json", 400, "Failed to parse the request body as JSON: "},
        {R"({"method":"info"} x)", 400, "Failed to parse the request body as JSON: "},
        {"", 400, "Failed to parse the request body as JSON: "},
        {R"({"method": 5})", 422,
         "Failed to deserialize the JSON body into the target type: method: invalid type: integer "
         "`5`, expected a string at line 1 column "},
        {R"({"jsonrpc":"2.0","id":7})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `method` at "
         "line 1 column "},
        {R"({"method":"a","method":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `method` at "
         "line 1 column "},
        {R"([{"method":"info"}])", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"5", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, "
         "expected struct JsonRpcRequest at line 1 column "},
    };
    for (const Case& c : cases)
        expect_text(run_jsonrpc(state, post("/rpc", c.body)), c.status, c.prefix);
    // The fake has no answers scripted, and this shows that none was needed: every refusal came
    // before a request went out.
    EXPECT_TRUE(fake.requests().empty());
}

// The same kinds of bad body that /rpc refuses with 400 or 422 come back here as status 200 with
// code -32700. The id is null even where the body held a readable one, as in the row with id 7,
// and the message lacks the "method: " path that /rpc puts before a type error.
TEST(Endpoints, RawAnswersParseErrorsAsJsonRpc) {
    FakeUpstream fake({});
    const SharedState state = state_for(fake.path());
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "Parse error: "},
        {R"({"jsonrpc":"2.0","id":7})", "Parse error: missing field `method` at line 1 column "},
        {R"({"method": 5})",
         "Parse error: invalid type: integer `5`, expected a string at line 1 column "},
    };
    for (const auto& [body, prefix] : cases) {
        HttpRequest request{"POST", "/", {}, body};  // no Content-Type needed
        const HttpResponse r = run_raw(state, request);
        EXPECT_EQ(r.status, 200u);
        // Head and tail are checked apart because the exact position or parser text lies between
        // them.
        const std::string head = std::string(R"({"error":{"code":-32700,"message":")") + prefix;
        EXPECT_EQ(r.body.substr(0, head.size()), head) << r.body;
        EXPECT_TRUE(r.body.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << r.body;
    }
    // Invalid UTF-8 is the exception on this endpoint: it is refused with a plain text 400 and not
    // a JSON-RPC error. The bytes {"method":" fill indexes 0 to 10, which puts \xff at index 11.
    const HttpResponse bad = run_raw(state, HttpRequest{"POST", "/", {}, "{\"method\":\"\xff\"}"});
    expect_text(bad, 400,
                "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from "
                "index 11");
    // The length check makes the match exact, so nothing may follow the index.
    EXPECT_EQ(bad.body.size(), std::string_view("Request body didn't contain valid UTF-8: invalid "
                                                "utf-8 sequence of 1 bytes from index 11")
                                   .size());
    EXPECT_TRUE(fake.requests().empty());
}

// The text is not parsed or rewritten: spacing, the final newline and the "acme." prefix survive,
// and bodies that are not JSON pass too. Only the chunk framing is removed, joining 5 and 2 bytes
// to {"a":1}. The upstream's 404 is answered with 200.
TEST(OpenRpc, PassesTheDocumentThroughUnchanged) {
    const std::string document = "{\n  \"openrpc\": \"1.2.6\", \"ns\": \"acme.docs\" }\n";
    // Order matters: the four calls below take these answers one after another.
    FakeUpstream fake({
        answer(http_answer(document)),
        answer("HTTP/1.1 200 OK\r\ntransfer-encoding: "
               "chunked\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n"),
        answer(http_answer("Not Found", "404 Not Found", "Content-Type: text/plain\r\n")),
        answer(http_answer("")),
    });
    const SharedState state = state_for(fake.path());
    expect_json(run_openrpc(state), 200, document);
    expect_json(run_openrpc(state), 200, "{\"a\":1}");
    expect_json(run_openrpc(state), 200, "Not Found");
    expect_json(run_openrpc(state), 200, "");
}

// Unlike the JSON-RPC endpoints, which put upstream failures in a 200, this one answers 502 with
// its own error code.
TEST(OpenRpc, UpstreamFailureIsBadGateway) {
    const std::string path = missing_socket_path();
    expect_json(
        run_openrpc(state_for(path)), 502,
        R"({"error":{"code":"upstream_unavailable","message":"Failed to fetch upstream OpenRPC spec: Failed to connect to upstream: )" +
            path + "\"}}");
    // The first answer ends before a blank line and so has no body. In the second the reported
    // index counts from the start of the whole response: status line and blank line take 19 bytes,
    // the quote is at index 19 and \xff at 20.
    FakeUpstream fake({answer("HTTP/1.1 200 OK\r\n"), answer("HTTP/1.1 200 OK\r\n\r\n\"\xff")});
    const SharedState state = state_for(fake.path());
    expect_json(
        run_openrpc(state), 502,
        R"({"error":{"code":"upstream_unavailable","message":"Failed to fetch upstream OpenRPC spec: Malformed HTTP response"}})");
    expect_json(
        run_openrpc(state), 502,
        R"({"error":{"code":"upstream_unavailable","message":"Failed to fetch upstream OpenRPC spec: invalid utf-8 sequence of 1 bytes from index 20"}})");
}

// A caller that cancels the handler (no client connection given) closes the
// upstream connection with it.
TEST(Endpoints, CancelledHandlerClosesTheUpstreamConnection) {
    // No answer text is set, only that the fake holds the connection until the other side closes
    // it, so the handler cannot finish by receiving a reply.
    ScriptedAnswer hold;
    hold.after = ScriptedAnswer::After::HoldUntilPeerCloses;
    FakeUpstream fake({hold});
    // The first callback waits until the upstream has the request, so that the cancellation meets
    // a handler already waiting for its answer; the second waits for the upstream connection to
    // close. wait_limit bounds both, so a hang becomes a failure.
    auto response = run_jsonrpc_cancelled(
        state_for(fake.path()), post("/rpc", R"({"method":"info","id":1})"),
        [&] { return fake.wait_for_requests(1, wait_limit); },
        [&] { return fake.wait_for_peer_close(wait_limit); });
    ASSERT_TRUE(response.has_value()) << "the handler did not end on cancellation";
    // A zero wait only asks whether the close has already happened: it must not come some time
    // after the handler has ended.
    EXPECT_TRUE(fake.wait_for_peer_close(std::chrono::seconds(0)));
}

// The server hands the handler its client's connection; a client that hangs up
// ends the wait and the upstream connection closes.
TEST(Endpoints, ClientLeavingClosesTheUpstreamConnection) {
    ScriptedAnswer hold;
    hold.after = ScriptedAnswer::After::HoldUntilPeerCloses;
    FakeUpstream fake({hold});
    // Differs from the cancellation test in what ends the wait: nobody cancels the handler here,
    // so it has to notice by itself that its client has gone while the upstream is still silent.
    auto response = run_jsonrpc_client_leaves(
        state_for(fake.path()), post("/rpc", R"({"method":"info","id":1})"),
        [&] { return fake.wait_for_requests(1, wait_limit); },
        [&] { return fake.wait_for_peer_close(wait_limit); });
    // An empty optional means the handler never returned, so the check on the connection below
    // would say nothing useful.
    ASSERT_TRUE(response.has_value()) << "the handler did not end when the client left";
    EXPECT_TRUE(fake.wait_for_peer_close(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace vesk::proxy::testing
