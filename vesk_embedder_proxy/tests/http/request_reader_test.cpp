// The request reader fed raw messages whole, split in two at every offset,
// and a byte at a time: every way of cutting the bytes must read the same.
#include "vesk/proxy/http/request_reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vesk::proxy {
namespace {

// Drives a RequestReader through a table of raw messages and compares what it reports as lines of
// text. A small loop plays the connection: it offers the buffer, drops the bytes the reader says
// it used, and adds the next piece only when the reader asks for more. Because the outcome is
// plain text, the same expected list serves for the whole message, each split and single bytes.
// The last tests call the reader directly, to check dropped bodies, completeness and refusals.
struct Read {
    std::vector<std::string> outcomes;
    std::size_t most_unused = 0;  // the most bytes the reader left unused while waiting
};

// Feeds `pieces` in order, keeping every body, as a connection would; one
// outcome per request, then how the input ended.
Read read_pieces(const std::vector<std::string>& pieces) {
    Read r;
    RequestReader reader;
    std::string buffer;
    std::size_t next = 0;
    std::string current;
    for (;;) {
        ReadStep step = reader.read(buffer);
        // Used bytes go before the kind is looked at, since any step may have consumed some; what
        // stays in the buffer must be offered again on the next read.
        buffer.erase(0, step.used);
        if (step.kind == ReadKind::need_more || step.kind == ReadKind::body) {
            // Measured after the erase, so it counts just the bytes the caller has to hold on to.
            r.most_unused = std::max(r.most_unused, buffer.size());
            // A body step asks for no input: the reader may still have work in the buffer, so it
            // is called again before another piece is added.
            if (step.kind == ReadKind::body)
                continue;
            if (next < pieces.size()) {
                buffer += pieces[next++];
                continue;
            }
            // No pieces are left, so the end of input decides the outcome: "closed" between
            // requests, "gone" inside one. The switch below then handles this step in place of the
            // earlier one.
            step = reader.read_eof(buffer);
        }
        switch (step.kind) {
            case ReadKind::head: {
                const RequestHead& h = reader.head();
                // An HTTP/1.0 request without a Connection line gives "GET /health 10 close"; with
                // keep-alive it gives "GET /health 10".
                current = fmt::format("{} {} {}{}", h.request.method, h.request.target,
                                      h.framing.version, h.keep_alive ? "" : " close");
                // With a body to come, the reader must be told what to do with it before the next
                // read. The line in `current` waits for the end step, which adds the body to it.
                if (h.framing.body_follows) {
                    reader.read_body(BodyUse::keep);
                    continue;
                }
                r.outcomes.push_back(current);
                // Bytes still in the buffer belong to the following request, so the reader is
                // reset while the buffer is kept.
                reader.next_request();
                continue;
            }
            case ReadKind::end:
                r.outcomes.push_back(current + " body=" + reader.body());
                reader.next_request();
                continue;
            case ReadKind::refused:
                // A refusal ends the input: later pieces are not fed, so a refused case has no
                // "closed" after it.
                r.outcomes.push_back(fmt::format("refused {}", reader.refusal().response.status));
                return r;
            case ReadKind::closed:
                r.outcomes.push_back("closed");
                return r;
            case ReadKind::gone:
                r.outcomes.push_back("gone");
                return r;
            // Both kinds were dealt with above for an ordinary read; naming them here keeps the
            // switch complete without a default.
            case ReadKind::need_more:
            case ReadKind::body:
                break;
        }
    }
}

// The last outcome tells how the input ended, so even a case with no request in it ("only empty
// lines") has one entry.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> outcomes;
};

std::string big(char c, std::size_t n) {
    return std::string(n, c);
}

const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

std::vector<Case> cases() {
    const std::string chunked_head =
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Sizes are built from the reader's own constants, so the cases move with them. At the
    // chunk-line bound, "1;" and max_chunk_line_bytes - 2 letters make exactly
    // max_chunk_line_bytes before the CRLF. The trailer that fits takes 3 + (max_trailer_bytes -
    // 16) + 4 bytes with its line ends, 9 under the bound. The body over the limit sends just its
    // chunk size, so the refusal must come from the announced size, before any data.
    return {
        {"one request", get, {"GET /health 11", "closed"}},
        {"two in a row", get + get, {"GET /health 11", "GET /health 11", "closed"}},
        {"empty lines before a request line",
         "\r\n\r\n" + get + "\r\n" + get,
         {"GET /health 11", "GET /health 11", "closed"}},
        {"only empty lines", "\r\n\r\n", {"closed"}},
        {"a body by length",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get,
         {"POST / 11 body=hello", "GET /health 11", "closed"}},
        {"a chunked body with extensions and trailers",
         chunked_head + "5;a=b\r\nhello\r\n1\r\n!\r\n0\r\nT: v\r\n\r\n" + get,
         {"POST / 11 body=hello!", "GET /health 11", "closed"}},
        {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", {"GET /health 10 close", "closed"}},
        {"HTTP/1.0 keep-alive",
         "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         {"GET /health 10", "closed"}},
        {"HTTP/1.2 is read as 1.1",
         "GET /health HTTP/1.2\r\nHost: x\r\n\r\n",
         {"GET /health 11", "closed"}},
        {"HTTP/1.9 is read as 1.1",
         "GET /health HTTP/1.9\r\nHost: x\r\n\r\n",
         {"GET /health 11", "closed"}},
        {"HTTP/2.0", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", {"refused 505"}},
        {"a header line that ends like a version",
         "GET /health HTTP/1.1\r\nX: a HTTP/2.0\r\nHost: x\r\n\r\n",
         {"GET /health 11", "closed"}},
        {"HTTP/3.0", "GET /health HTTP/3.0\r\nHost: x\r\n\r\n", {"refused 505"}},
        {"HTTP/0.9", "GET /health HTTP/0.9\r\n\r\n", {"refused 505"}},
        {"a malformed version", "GET /health HTTP/1.10\r\nHost: x\r\n\r\n", {"refused 400"}},
        {"close on a second Connection line",
         "GET /health HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
         {"GET /health 11 close", "closed"}},
        {"close in a list",
         "GET /health HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n",
         {"GET /health 11 close", "closed"}},
        {"a head too long",
         "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + big('a', max_head_bytes) + "\r\n\r\n",
         {"refused 431"}},
        {"a chunk-size line at the bound",
         chunked_head + "1;" + big('e', max_chunk_line_bytes - 2) + "\r\nz\r\n0\r\n\r\n",
         {"POST / 11 body=z", "closed"}},
        {"a chunk-size line without an end",
         chunked_head + "5;a=" + big('x', 2 * max_chunk_line_bytes),
         {"refused 400"}},
        {"leading zeros without an end",
         chunked_head + big('0', 2 * max_chunk_line_bytes),
         {"refused 400"}},
        {"a last chunk line without an end",
         chunked_head + "5\r\nhello\r\n0;" + big('x', 2 * max_chunk_line_bytes),
         {"refused 400"}},
        {"a size with too many digits", chunked_head + "10000000000000000\r\n", {"refused 400"}},
        {"trailers too long",
         chunked_head + "0\r\nT: " + big('t', max_trailer_bytes + 1) + "\r\n\r\n",
         {"refused 431"}},
        {"trailers within the bound",
         chunked_head + "0\r\nT: " + big('t', max_trailer_bytes - 16) + "\r\n\r\n",
         {"POST / 11 body=", "closed"}},
        {"a chunked body over the limit",
         chunked_head + fmt::format("{:x}\r\n", max_rpc_body_bytes + 1),
         {"refused 413"}},
        {"a malformed chunk", chunked_head + "zz\r\n", {"refused 400"}},
        {"the input ends inside a head", "GET /health HTTP/1.1\r\nHo", {"gone"}},
        {"the input ends inside a body",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel",
         {"gone"}},
    };
}

// Every case whole, in two pieces split at every offset, and a byte at a time.
TEST(RequestReader, EverySplitReadsTheSame) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_pieces({c.bytes}).outcomes, c.outcomes);
        // Long cases are split at every offset of their first and last 600
        // bytes; the middle of a long run of one byte splits no differently.
        for (std::size_t i = 1; i < c.bytes.size(); ++i) {
            // For 2000 bytes this skips offsets 601 to 1399; a case of 1201 bytes or fewer is
            // split everywhere.
            if (i > 600 && i + 600 < c.bytes.size())
                continue;
            const auto got = read_pieces({c.bytes.substr(0, i), c.bytes.substr(i)}).outcomes;
            // ASSERT rather than EXPECT: a fault in one case would likely fail at hundreds of
            // offsets, and the first is enough to find it.
            ASSERT_EQ(got, c.outcomes) << "split at " << i;
        }
        std::vector<std::string> bytes;
        for (char b : c.bytes)
            bytes.emplace_back(1, b);
        EXPECT_EQ(read_pieces(bytes).outcomes, c.outcomes) << "a byte at a time";
    }
}

// Arriving a byte at a time, nothing makes the reader hold more than its
// bounds: a head, a chunk-size line, a trailer section.
TEST(RequestReader, UnusedBytesStayWithinTheBounds) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> bytes;
        for (char b : c.bytes)
            bytes.emplace_back(1, b);
        // Single bytes make the measure sharp: the buffer grows by one only after the reader has
        // declined to use what is there.
        const auto r = read_pieces(bytes);
        // The largest of the three applies to every case, whichever part of a message that case
        // stretches.
        EXPECT_LE(r.most_unused, std::max({max_head_bytes, max_chunk_line_bytes + 3,
                                           max_trailer_bytes + max_chunk_line_bytes + 4}));
    }
}

TEST(RequestReader, ADroppedBodyIsFramedButNotKept) {
    RequestReader reader;
    const std::string bytes = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get;
    std::string_view in = bytes;
    auto step = reader.read(in);
    ASSERT_EQ(step.kind, ReadKind::head);
    EXPECT_FALSE(reader.complete());  // its body is still to come
    // `in` is a view into `bytes`, so moving its front stands in for the connection erasing used
    // bytes.
    in.remove_prefix(step.used);
    // Has to come between the head and the next read, as that read already takes the body.
    reader.read_body(BodyUse::drop);
    step = reader.read(in);
    ASSERT_EQ(step.kind, ReadKind::end);
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.body(), "");
    in.remove_prefix(step.used);
    // The five dropped bytes still count as used; otherwise the next request would start at
    // "hello".
    EXPECT_EQ(in, get);
}

// No read_body call is needed when nothing follows the head. next_request() then clears
// completeness, so the state of one request does not leak into the next.
TEST(RequestReader, ARequestWithoutABodyIsCompleteAtItsHead) {
    RequestReader reader;
    ASSERT_EQ(reader.read(get).kind, ReadKind::head);
    EXPECT_TRUE(reader.complete());
    reader.next_request();
    EXPECT_TRUE(reader.at_start());
    EXPECT_FALSE(reader.complete());
}

TEST(RequestReader, ARefusalReadsNothingMore) {
    RequestReader reader;
    const std::string bytes = "GET / HTTP/2.0\r\n\r\n";
    const auto step = reader.read(bytes);
    ASSERT_EQ(step.kind, ReadKind::refused);
    EXPECT_FALSE(reader.complete());
    EXPECT_EQ(reader.refusal().response.body, "HTTP version not supported");
    // The refusal sticks: neither a well-formed request nor the end of input changes the answer.
    EXPECT_EQ(reader.read(get).kind, ReadKind::refused);
    EXPECT_EQ(reader.read_eof("").kind, ReadKind::refused);
}

}  // namespace
}  // namespace vesk::proxy
