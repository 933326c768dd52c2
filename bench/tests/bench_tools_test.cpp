// The benchmark tools' pure parts: response framing (fed whole and split at
// every byte offset), header lookup, method sniffing, percentiles and the canned
// answers.
#include "canned_payloads.hpp"
#include "http_framing.hpp"
#include "latency_stats.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

namespace vesk::bench {
namespace {

// Feeds hand-written HTTP answers to ResponseFramer and checks the small helpers around it: header
// and method lookup, latency percentiles and canned bodies. The framing tests share one table of
// cases, and expect_outcome() judges each case however its bytes were delivered. The payload tests
// check the generated text by parsing or searching it, and the last one passes a canned answer
// through the framer, joining the two halves.
struct FramingCase {
    const char* name;
    std::string wire;
    bool eof_after;  // the peer closes after `wire`
    // False means the framer must report the answer as bad; the three fields below are then not
    // compared.
    bool done;
    int status;
    std::uint64_t body_bytes;
    bool keep_alive;
};

// The chunked case expects 15 body bytes: 5 from the first chunk and 10 from the second, whose
// size "A" is hexadecimal. Extension and trailer bytes don't count. A close by the peer is a valid
// end when no length was given, but an error when only 3 of 9 promised bytes have come.
std::vector<FramingCase> framing_cases() {
    return {
        {"length keep-alive", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, true, 200,
         5, true},
        {"length lower-case name", "HTTP/1.1 201 Created\r\ncontent-length:3\r\n\r\nabc", false,
         true, 201, 3, true},
        {"close token",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nok", false,
         true, 200, 2, false},
        {"http/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, true, 200, 1,
         false},
        {"http/1.0 keep-alive",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false, true,
         200, 1, true},
        {"zero length", "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n", false, true,
         501, 0, true},
        {"no content 204", "HTTP/1.1 204 No Content\r\n\r\n", false, true, 204, 0, true},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n0123456789\r\n0\r\n"
         "X-T: 1\r\n\r\n",
         false, true, 200, 15, true},
        {"to end of stream", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabcdef", true,
         true, 200, 6, false},
        {"truncated length body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, false, 0,
         0, false},
        {"bad status line", "HTTP/2 200 OK\r\n\r\n", false, false, 0, 0, false},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         false, 0, 0, false},
        {"chunk without CR LF after data",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", false, false, 0, 0,
         false},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, false, 0, 0, false},
    };
}

void expect_outcome(const FramingCase& c, const ResponseFramer& f, const std::string& how) {
    // Adds the case name and the way it was fed to each failure below, without which a failing cut
    // couldn't be told from the others.
    SCOPED_TRACE(std::string(c.name) + " " + how);
    EXPECT_EQ(f.done(), c.done);
    if (c.done) {
        EXPECT_EQ(f.status(), c.status);
        EXPECT_EQ(f.body_bytes(), c.body_bytes);
        EXPECT_EQ(f.keep_alive(), c.keep_alive);
    } else {
        EXPECT_TRUE(f.bad());
    }
}

TEST(ResponseFramer, WholeAndSplitAtEveryOffset) {
    for (const auto& c : framing_cases()) {
        // Both ends are included, so the first or the second piece can be empty: an empty feed
        // must change nothing.
        for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
            ResponseFramer f;
            const std::string_view wire = c.wire;
            std::size_t used = f.feed(wire.substr(0, cut));
            // The first piece may already settle the outcome, for instance when a bad status line
            // lies wholly before the cut.
            if (!f.done() && !f.bad()) {
                used += f.feed(wire.substr(cut));
            }
            if (c.eof_after) {
                f.finish_at_eof();
            }
            if (c.done) {
                // Each good case holds exactly one answer, so the two calls together must consume
                // all of it. A framer that finished too early would fall short here.
                EXPECT_EQ(used, c.wire.size()) << c.name << " cut " << cut;
            }
            expect_outcome(c, f, "cut " + std::to_string(cut));
        }
    }
}

TEST(ResponseFramer, ByteByByteAndReuse) {
    // One framer serves all cases, so reset() has to clear everything. A body count left over from
    // the chunked case would turn the 6 bytes of the next one into 21.
    ResponseFramer f;
    for (const auto& c : framing_cases()) {
        f.reset();
        for (char ch : c.wire) {
            if (f.done() || f.bad()) {
                break;
            }
            f.feed(std::string_view(&ch, 1));
        }
        if (c.eof_after) {
            f.finish_at_eof();
        }
        expect_outcome(c, f, "byte by byte");
    }
}

TEST(ResponseFramer, LeavesTheNextResponseUnconsumed) {
    const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ResponseFramer f;
    // Of the 80 bytes offered, 40 belong to the first answer. The load generator compares this
    // return value with the bytes it read to notice a peer that sent too much.
    EXPECT_EQ(f.feed(one + one), one.size());
    EXPECT_TRUE(f.done());
}

TEST(ResponseFramer, RefusesAnEndlessHead) {
    ResponseFramer f;
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    f.feed("HTTP/1.1 200 OK\r\n");
    // Each line is 1012 bytes and no blank line ever ends the head, so the framer has to give up
    // within about 101 kB instead of waiting for more.
    for (int i = 0; i < 100 && !f.bad(); ++i) {
        f.feed(line);
    }
    EXPECT_TRUE(f.bad());
}

TEST(FindHeader, CaseAndSpacing) {
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\ncontent-LENGTH:  12 \r\nA:\r\n\r\n";
    EXPECT_EQ(find_header(head, "Content-Length").value(), "12");
    EXPECT_EQ(find_header(head, "host").value(), "x");
    // A header with an empty value is found and yields an empty string, unlike a missing one,
    // which yields no value.
    EXPECT_EQ(find_header(head, "A").value(), "");
    EXPECT_FALSE(find_header(head, "Connection").has_value());
    EXPECT_FALSE(find_header(head, "POST / HTTP/1.1").has_value());
}

TEST(FindJsonMethod, Table) {
    // An empty second string means that no method is found, which covers a non-string value and a
    // string without its closing quote. Spaces or a line break around the colon must not matter.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"jsonrpc":"2.0","method":"stats","id":1})", "stats"},
        {R"({"id":1,"jsonrpc":"2.0","method" : "embed","params":null})", "embed"},
        {"{\"method\":\n\"search\"}", "search"},
        {R"({"params":["x"],"id":1})", ""},
        {R"({"method":5})", ""},
        {R"({"method":"unterminated)", ""},
        {"", ""},
    };
    for (const auto& [body, method] : cases) {
        EXPECT_EQ(find_json_method(body), method) << body;
    }
}

TEST(Percentiles, NearestRank) {
    // Filled in descending order, so the percentiles come out right only if the samples get
    // sorted. Nearest rank picks a real sample: p50 is the 50th of 100, 50 us, whereas the mean is
    // 5050 / 100 = 50.5.
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = 100; i >= 1; --i) {
        v.push_back(i * 1000);  // 1..100 us, unsorted
    }
    const auto s = summarise(v);
    EXPECT_EQ(s.count, 100u);
    EXPECT_DOUBLE_EQ(s.p50_us, 50);
    EXPECT_DOUBLE_EQ(s.p90_us, 90);
    EXPECT_DOUBLE_EQ(s.p99_us, 99);
    EXPECT_DOUBLE_EQ(s.max_us, 100);
    EXPECT_DOUBLE_EQ(s.mean_us, 50.5);

    std::vector<std::uint64_t> one = {7000};
    EXPECT_DOUBLE_EQ(summarise(one).p99_us, 7);
    // Without samples there is no rank to pick, so both functions must return zeros.
    std::vector<std::uint64_t> none;
    EXPECT_EQ(summarise(none).count, 0u);
    EXPECT_EQ(percentile_ns(none, 0.5), 0u);
}

TEST(CannedPayloads, EmbeddingIsDeterministicAndShortest) {
    const std::string body = embedding_body(default_embedding_floats);
    EXPECT_EQ(body, embedding_body(default_embedding_floats));
    EXPECT_GT(body.size(), 1'200'000u);
    EXPECT_LT(body.size(), 1'400'000u);

    const std::size_t open = body.find("[[");
    const std::size_t close = body.find("]]");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // The offset skips the two opening brackets and leaves the bare comma-separated numbers. With
    // open at 10 and close at 30, the view starts at 12 and is 18 characters long. It points into
    // body, which must outlive it.
    std::string_view list = std::string_view(body).substr(open + 2, close - open - 2);
    std::size_t count = 0;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view text = list.substr(0, comma);
        double d = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        ASSERT_EQ(ec, std::errc{}) << text;
        // from_chars stops quietly at the first character it can't use, so success alone wouldn't
        // rule out trailing junk.
        ASSERT_EQ(end, text.data() + text.size()) << text;
        char shortest[64];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double, so equality shows that the body wastes no characters.
        const auto res = std::to_chars(shortest, shortest + sizeof shortest, d);
        ASSERT_EQ(std::string_view(shortest, res.ptr - shortest), text);
        std::size_t digits = 0;
        // Zeros before the first nonzero digit are not significant: 0.0123456789 counts as nine
        // digits.
        bool leading = true;
        for (char ch : text) {
            if (ch >= '1' && ch <= '9') {
                leading = false;
            }
            if (ch >= '0' && ch <= '9' && !leading) {
                ++digits;
            }
        }
        ASSERT_EQ(digits, 9u) << text;
        ++count;
        // The last number has no comma after it, so the rest is dropped whole and the loop ends.
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    EXPECT_EQ(count, default_embedding_floats);
}

std::size_t occurrences(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t p = hay.find(needle); p != std::string_view::npos;
         p = hay.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

TEST(CannedPayloads, SmallAndSearchCarryTenantNamespaces) {
    const std::string small = small_body("acme");
    EXPECT_GE(small.size(), 80u);
    EXPECT_LE(small.size(), 130u);
    EXPECT_NE(small.find(R"("result":{"namespace":"acme.default")"), std::string::npos);

    const std::string search = search_body("acme");
    // The namespace must appear once for each hit and once more besides, hence the extra one.
    EXPECT_EQ(occurrences(search, R"("namespace":"acme.docs")"), search_hits + 1);
    EXPECT_EQ(occurrences(search, R"("score":0.)"), search_hits);
}

TEST(CannedPayloads, HttpAnswerFramesExactly) {
    const std::string body = search_body("t");
    const std::string answer = http_answer(body);
    ResponseFramer f;
    EXPECT_EQ(f.feed(answer), answer.size());
    // Done without finish_at_eof(), so the answer itself must tell where its body ends, even
    // though it also asks for the connection to be closed.
    EXPECT_TRUE(f.done());
    EXPECT_EQ(f.body_bytes(), body.size());
    EXPECT_FALSE(f.keep_alive());
}

}  // namespace
}  // namespace vesk::bench
