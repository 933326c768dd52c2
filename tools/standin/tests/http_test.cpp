#include "http.hpp"
#include "routes.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace vesk::standin {
namespace {

// The offset counts the blank line itself: "GET / HTTP/1.1" is 14 bytes and "\r\n\r\n" adds 4,
// giving 18. The last case has a second blank line in the body, which must not move the result,
// since serve_connection takes the body from this offset on.
TEST(StandinHeadEnd, PointsPastTheBlankLine) {
    EXPECT_EQ(find_head_end(""), std::string::npos);
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n"), std::string::npos);
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\n"), 18u);
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 18u);
}

// Rows that expect a refusal leave content_length at 0, as it is compared only for accepted heads.
struct HeadCase {
    std::string head;
    int status;  // 0: accepted
    std::size_t content_length = 0;
};

// Only heads are parsed, so a declared length needs no body behind it. 16777216 is exactly
// max_body_bytes and passes, while one more gives 413. The 23-digit length does not fit a 64-bit
// size_t and counts as malformed (400), not as too large. Space and tab around the digits are
// accepted, but a sign or a space between digits is not.
TEST(StandinRequestHead, FramesStrictly) {
    const HeadCase cases[] = {
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: 12\r\nConnection: close\r\n\r\n",
         0, 12},
        {"GET /openrpc.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 0, 0},
        {"POST / HTTP/1.0\r\ncontent-length:7\r\n\r\n", 0, 7},
        {"POST / HTTP/1.1\r\nContent-Length:  3 \t\r\n\r\n", 0, 3},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0, 5},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n", 0, 16777216},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n", 501},
        {"GET /\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1 extra\r\n\r\n", 400},
        {"GET / HTTP/2\r\n\r\n", 400},
        {"G(T / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n folded: line\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const HeadResult r = parse_request_head(c.head);
        if (c.status == 0) {
            // ASSERT rather than EXPECT: it leaves the test here, so the next line never reads a
            // head that was not parsed.
            ASSERT_TRUE(r.has_value()) << c.head << " -> " << r.error().body;
            EXPECT_EQ(r->content_length, c.content_length) << c.head;
        } else {
            ASSERT_FALSE(r.has_value()) << c.head;
            EXPECT_EQ(r.error().status, c.status) << c.head;
            EXPECT_EQ(r.error().content_type, "text/plain; charset=utf-8");
        }
    }
}

// Connection is read as a comma-separated list of whole words in any letter case, over repeated
// headers too: "CLOSE" counts, "closed" does not. HTTP/1.0 closes by default, and close wins when
// keep-alive stands beside it.
TEST(StandinRequestHead, SaysWhetherTheClientAsksToClose) {
    const struct {
        const char* head;
        bool wants_close;
    } cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nConnection: upgrade\r\nConnection: close\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nConnection: closed\r\n\r\n", false},
        {"POST / HTTP/1.0\r\n\r\n", true},
        {"POST / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"POST / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        const HeadResult r = parse_request_head(c.head);
        ASSERT_TRUE(r.has_value()) << c.head;
        EXPECT_EQ(r->wants_close, c.wants_close) << c.head;
    }
}

// The query string stays part of the target; the parser does not cut it off.
TEST(StandinRequestHead, KeepsMethodAndTarget) {
    const HeadResult r = parse_request_head("GET /openrpc.json?x=1 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->target, "/openrpc.json?x=1");
}

TEST(StandinResponse, PlainAnswerWithContentLength) {
    EXPECT_EQ(format_response(HttpReply{200, "application/json", R"({"a":1})"}, Framing{}),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
              "Connection: close\r\n\r\n{\"a\":1}");
    // An empty body still announces Content-Length: 0, so the client knows that nothing follows.
    EXPECT_EQ(format_response(text_reply(404, ""), Framing{}),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(StandinResponse, KeptOpenAnswersLeaveOutOnlyTheCloseHeader) {
    EXPECT_EQ(format_response(HttpReply{200, "application/json", R"({"a":1})"}, Framing{}, true),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
              "{\"a\":1}");
    // The 9-byte body splits at chunk size 5 into 5 and 4 bytes. The zero chunk marks the end,
    // which a client needs when no close follows.
    EXPECT_EQ(
        format_response(HttpReply{200, "application/json", R"({"abc":1})"}, Framing{true, 5}, true),
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n"
        "5\r\n{\"abc\r\n4\r\n\":1}\r\n0\r\n\r\n");
}

TEST(StandinResponse, ChunkedAnswerExactBytes) {
    EXPECT_EQ(
        format_response(HttpReply{200, "application/json", R"({"abc":12345})"}, Framing{true, 5}),
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "5\r\n{\"abc\r\n5\r\n\":123\r\n3\r\n45}\r\n0\r\n\r\n");
    // An empty body yields only the terminating zero chunk; an empty data chunk before it would
    // end the body early.
    EXPECT_EQ(format_response(HttpReply{200, "application/json", ""}, Framing{true, 5}),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n");
    // Sizes are hexadecimal.
    const std::string big(300, 'x');
    // 300 bytes at chunk size 256 give chunks of 256 and 44, written as 100 and 2c.
    const std::string out = format_response(HttpReply{200, "text/plain", big}, Framing{true, 256});
    EXPECT_NE(out.find("\r\n\r\n100\r\n"), std::string::npos);
    EXPECT_NE(out.find("\r\n2c\r\n"), std::string::npos);
}

// Reads the chunks back; fails the test on any framing fault.
std::vector<std::string> split_chunks(const std::string& response) {
    std::vector<std::string> chunks;
    std::size_t pos = response.find("\r\n\r\n") + 4;
    for (;;) {
        const std::size_t eol = response.find("\r\n", pos);
        EXPECT_NE(eol, std::string::npos);
        // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a
        // value, so the loop has to be left by hand.
        if (eol == std::string::npos)
            return chunks;
        const std::size_t size = std::stoul(response.substr(pos, eol - pos), nullptr, 16);
        if (size == 0) {
            // Compares everything up to the end of the response, so stray bytes after the last
            // chunk fail as well.
            EXPECT_EQ(response.substr(eol), "\r\n\r\n");
            return chunks;
        }
        chunks.push_back(response.substr(eol + 2, size));
        EXPECT_EQ(response.substr(eol + 2 + size, 2), "\r\n");
        // Steps over the size line's CRLF, the data and the CRLF that closes the data.
        pos = eol + 2 + size + 2;
    }
}

TEST(StandinResponse, ChunksReassembleAndNeverSplitACharacter) {
    // Two-, three- and four-byte characters between ASCII.
    const std::string body = "{\"t\":\"a\xc3\xa9z\xe2\x82\xac!\xf0\x9f\x98\x80\xc3\xa9\xc3\xa9\"}";
    // The body is 24 bytes, so sizes 1 to 25 put the limit at every offset inside it, then at its
    // end and past it.
    for (std::size_t size = 1; size <= body.size() + 1; ++size) {
        const auto chunks =
            split_chunks(format_response(HttpReply{200, "application/json", body}, {true, size}));
        std::string joined;
        for (const std::string& c : chunks) {
            ASSERT_FALSE(c.empty());
            // Bytes of the form 10xxxxxx continue a UTF-8 character; a chunk starting with one
            // would mean that the previous chunk was cut inside a character.
            EXPECT_NE(static_cast<unsigned char>(c[0]) & 0xC0, 0x80) << "size " << size;
            // The worst case is a limit just after the first byte of a four-byte character: at
            // size 1 that chunk holds 4 bytes.
            EXPECT_LE(c.size(), size + 3) << "size " << size;
            joined += c;
        }
        EXPECT_EQ(joined, body) << "size " << size;
        // Holds even for size 23, because the body ends in a one-byte character that is left for a
        // second chunk.
        if (size < body.size()) {
            EXPECT_GT(chunks.size(), 1u) << "size " << size;
        }
    }
}

struct RouteCase {
    std::string method;
    std::string target;
    int status;
};

// A known path with the wrong method gives 405, an unknown path 404 whatever the method.
// "/openrpc.jsonx" shows that paths match whole, not by prefix.
TEST(StandinRoutes, PathsAndMethods) {
    Service service;
    const Routes routes(service);
    const RouteCase cases[] = {
        {"POST", "/", 200},
        {"GET", "/", 405},
        {"PUT", "/", 405},
        {"GET", "/openrpc.json", 200},
        {"POST", "/openrpc.json", 405},
        {"GET", "/health", 200},
        {"GET", "/rpc", 404},
        {"POST", "/rpc", 404},
        {"GET", "/openrpc.jsonx", 404},
    };
    for (const auto& c : cases) {
        const HttpReply reply =
            routes.answer(RequestHead{c.method, c.target, 0}, R"({"id":1,"method":"health"})");
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        if (reply.status == 200) {
            EXPECT_EQ(reply.content_type, "application/json");
        }
    }
}

TEST(StandinRoutes, RpcAndDescription) {
    Service service;
    const Routes routes(service);
    const HttpReply rpc =
        routes.answer(RequestHead{"POST", "/", 0}, R"({"id":7,"method":"namespace.list"})");
    // Compared as text, so the order of the members counts too. The empty list shows that a new
    // Service starts without namespaces, not even the default one.
    EXPECT_EQ(rpc.body, R"({"id":7,"jsonrpc":"2.0","result":[]})");
    const HttpReply doc = routes.answer(RequestHead{"GET", "/openrpc.json", 0}, "");
    EXPECT_EQ(doc.body, routes.openrpc_text());
    // parse throws on malformed JSON, which fails the test.
    const boost::json::value parsed = boost::json::parse(doc.body);
    EXPECT_TRUE(parsed.as_object().at("methods").is_array());
}

}  // namespace
}  // namespace vesk::standin
