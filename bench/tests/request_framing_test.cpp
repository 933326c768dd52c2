// The request side of the benchmark tools: the request reader of the canned
// upstream and the floor (fed whole and split at every byte offset), and the
// floor's two pieces of HTTP: the upstream request head and the relayed head.
#include "request_framing.hpp"
#include "canned_payloads.hpp"
#include "floor_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::bench {
namespace {

// Tables of HTTP text drive these tests, with each row holding an input and the outcome expected
// of it. Request rows go through one reader in a single feed, then through a fresh reader for each
// cut position, and both ways end in the same comparison helper. The floor tests compare generated
// heads byte for byte, and the last test feeds a canned answer to the response framer. Readers
// here take the 64-byte body limit, which one row exceeds by a single byte through its declared
// length.
constexpr std::uint64_t test_max_body = 64;

// For a refused row, `body` and `wants_close` are placeholders, since the comparison stops once
// the refusal is confirmed.
struct RequestCase {
    const char* name;
    std::string wire;
    bool complete;  // false: refused (bad)
    std::string body;
    bool wants_close;
};

// Refusals are decided as soon as the head ends, so the row declaring 65 bytes needs no body to be
// refused. With "Keep-Alive, CLOSE" the close token wins, because an HTTP/1.1 request is searched
// for that token alone.
std::vector<RequestCase> request_cases() {
    return {
        {"keep-alive post", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, "hello",
         false},
        {"close token any case",
         "POST /rpc HTTP/1.1\r\nconnection: Keep-Alive, CLOSE\r\ncontent-length: 2\r\n\r\nok", true,
         "ok", true},
        {"http/1.0 closes", "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", true, "x", true},
        {"http/1.0 keep-alive",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", true, "x",
         false},
        {"get without body", "GET /counters HTTP/1.1\r\nHost: x\r\n\r\n", true, "", false},
        {"chunked refused", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, "",
         false},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false, "", false},
        {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", false, "", false},
        {"not http/1.x", "POST / HTTP/2\r\n\r\n", false, "", false},
    };
}

void expect_request(const RequestCase& c, const RequestReader& r, const std::string& how) {
    SCOPED_TRACE(std::string(c.name) + " " + how);
    if (!c.complete) {
        EXPECT_TRUE(r.bad());
        return;
    }
    // A failed assertion leaves only this helper, so the caller goes on to its remaining cuts and
    // rows.
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(r.wants_close(), c.wants_close);
}

TEST(RequestReader, WholeAndSplitAtEveryOffset) {
    for (const auto& c : request_cases()) {
        RequestReader whole(test_max_body);
        const std::size_t used = whole.feed(c.wire);
        expect_request(c, whole, "whole");
        if (c.complete) {
            EXPECT_EQ(used, c.wire.size()) << c.name;
        }
        // Each cut leaves at least one byte for the second feed. The first row has a 38-byte head
        // and a 5-byte body, so a cut at 40 delivers "he" first and "llo" must be appended to it.
        for (std::size_t cut = 1; cut < c.wire.size(); ++cut) {
            RequestReader r(test_max_body);
            std::size_t at = r.feed(std::string_view(c.wire).substr(0, cut));
            if (!r.bad() && !r.complete()) {
                EXPECT_EQ(at, cut) << c.name;  // an unfinished request takes every byte
                at += r.feed(std::string_view(c.wire).substr(cut));
            }
            expect_request(c, r, "cut at " + std::to_string(cut));
        }
    }
}

TEST(RequestReader, LeavesThePipelinedNextRequestAndIsReusable) {
    const std::string first = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    const std::string second =
        "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nde";
    RequestReader r(test_max_body);
    const std::string wire = first + second;
    // The first request is 38 + 3 = 41 bytes, and the body step takes min(3, 62) of what follows
    // its head, leaving the second request untouched.
    EXPECT_EQ(r.feed(wire), first.size());
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.body(), "abc");
    EXPECT_EQ(r.feed(std::string_view(wire).substr(first.size())), 0u);  // done: takes nothing
    // Without the reset the reader stays done and keeps taking nothing. It also empties the body,
    // so the next check sees "de" and not "abcde".
    r.reset();
    EXPECT_EQ(r.feed(std::string_view(wire).substr(first.size())), second.size());
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.body(), "de");
    EXPECT_TRUE(r.wants_close());
}

TEST(FloorFraming, UpstreamHeadPerMode) {
    EXPECT_EQ(floor_upstream_head(12, true),
              "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "Content-Length: 12\r\nConnection: close\r\n\r\n");
    // A zero length is still written out, and the Connection line is absent when the flag is
    // false.
    EXPECT_EQ(floor_upstream_head(0, false),
              "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "Content-Length: 0\r\n\r\n");
}

// Closing towards the client and reusing the upstream connection are independent: the first two
// rows cross them, each with one side closing and the other kept.
TEST(FloorFraming, RelayHeadTable) {
    struct Case {
        const char* name;
        std::string head;
        bool client_closes;
        bool relayed;
        std::string client_head;
        std::uint64_t body_bytes;
        bool upstream_keeps;
    };
    // Dropping the last 2 characters removes the body "{}" and leaves the head with its blank
    // line. Both calls in a row must build answers of equal length for that cut to fit.
    const std::vector<Case> cases = {
        {"canned closing answer", http_answer("{}", true).substr(0, http_answer("{}").size() - 2),
         false, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n", 2,
         false},
        {"canned kept answer",
         http_answer("{}", false).substr(0, http_answer("{}", false).size() - 2), true, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
         "Connection: close\r\n\r\n",
         2, true},
        {"status and no type kept", "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n", false,
         true, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, true},
        {"http/1.0 is not reused", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", false, true,
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", 1, false},
        {"chunked is not relayed",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", false, false,
         "", 0, false},
        {"no length is not relayed", "HTTP/1.1 200 OK\r\n\r\n", false, false, "", 0, false},
        {"bad status line", "HTTP/2 200 OK\r\nContent-Length: 1\r\n\r\n", false, false, "", 0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = floor_relay_head(c.head, c.client_closes);
        // A mismatch ends the whole test here, so later rows do not run. Rows that are not relayed
        // have no result to compare further.
        ASSERT_EQ(r.has_value(), c.relayed);
        if (r) {
            EXPECT_EQ(r->client_head, c.client_head);
            EXPECT_EQ(r->body_bytes, c.body_bytes);
            EXPECT_EQ(r->upstream_keeps, c.upstream_keeps);
        }
    }
}

TEST(CannedPayloads, KeptAnswerOmitsOnlyTheCloseHeader) {
    const std::string body = small_body("t");
    std::string closing = http_answer(body);
    const std::string kept = http_answer(body, false);
    // The header line is 17 characters plus CRLF, hence 19. If it were absent, `find` would give
    // `npos` and `erase` would throw, so the closing answer must really carry it.
    closing.erase(closing.find("Connection: close\r\n"), 19);
    EXPECT_EQ(closing, kept);
    ResponseFramer f;
    EXPECT_EQ(f.feed(kept), kept.size());
    EXPECT_TRUE(f.done());
    EXPECT_TRUE(f.keep_alive());
}

}  // namespace
}  // namespace vesk::bench
