// The framing of kept-alive answers: where each answer ends and whether its
// connection may be kept, fed whole and split at every byte.
#include "vesk/proxy/upstream/answer_framing.hpp"

#include "upstream/post_outcome.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vesk::proxy {
namespace {

using Kind = AnswerEnd::Kind;

// No real answer can end at offset `npos`, so it can stand for the case's own length without
// clashing with a size written out in a row.
constexpr std::size_t whole = std::string::npos;  // the answer is every byte of the case

// One row of the table: the bytes received and the verdict expected for them. For `until_close`
// rows `size` and `reusable` are fillers that no test compares.
struct FrameCase {
    const char* name;
    std::string bytes;
    Kind kind;
    std::size_t size;  // for complete: where the answer ends (`whole`: at the last byte)
    bool reusable;
};

// These strings are built at start-up in the order they are defined, so they have to stay above
// `frame_cases`, which copies them into its rows.
const std::string ok = "HTTP/1.1 200 OK\r\n";
const std::string json_type = "Content-Type: application/json\r\n";
const std::string body7 = "{\"a\":1}";
// One byte over the bound and without any CRLF, so the size line has to be given up on rather than
// waited for.
const std::string long_line(max_kept_chunk_line_bytes + 1, '0');

const FrameCase frame_cases[] = {
    {"length", ok + "Content-Length: 7\r\n\r\n" + body7, Kind::complete, whole, true},
    {"length_any_case_and_space", ok + "content-LENGTH:\t7 \r\n\r\n" + body7, Kind::complete, whole,
     true},
    {"length_zero", ok + "Content-Length: 0\r\n\r\n", Kind::complete, whole, true},
    {"bytes_after_the_answer", ok + "Content-Length: 7\r\n\r\n" + body7 + "HTTP", Kind::complete,
     ok.size() + 21 + 7, false},
    {"same_length_twice", ok + "Content-Length: 7\r\nContent-Length: 7\r\n\r\n" + body7,
     Kind::complete, whole, true},
    {"connection_close", ok + "Connection: close\r\nContent-Length: 7\r\n\r\n" + body7,
     Kind::complete, whole, false},
    {"close_among_options",
     ok + "Connection: keep-alive, CLOSE\r\nContent-Length: 7\r\n\r\n" + body7, Kind::complete,
     whole, false},
    {"close_in_a_second_field",
     ok + "Connection: keep-alive\r\nConnection: close\r\nContent-Length: 7\r\n\r\n" + body7,
     Kind::complete, whole, false},
    {"http10_is_not_kept", "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n" + body7, Kind::complete,
     whole, false},
    {"no_content", "HTTP/1.1 204 No Content\r\n\r\n", Kind::complete, whole, true},
    {"chunked",
     ok + json_type + "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n",
     Kind::complete, whole, true},
    {"chunked_lower_case_marker",
     ok + "transfer-encoding: chunked\r\n\r\n7\r\n" + body7 + "\r\n0\r\n\r\n", Kind::complete,
     whole, true},
    {"chunked_with_trailers",
     ok + "Transfer-Encoding: chunked\r\n\r\n7\r\n" + body7 + "\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n",
     Kind::complete, whole, true},
    {"chunked_data_holding_line_ends",
     ok + "Transfer-Encoding: chunked\r\n\r\n4\r\n\r\n\r\n\r\n0\r\n\r\n", Kind::complete, whole,
     true},
    {"chunk_size_with_plus",
     ok + "Transfer-Encoding: chunked\r\n\r\n+7\r\n" + body7 + "\r\n0\r\n\r\n", Kind::complete,
     whole, false},
    {"chunk_size_with_spaces",
     ok + "Transfer-Encoding: chunked\r\n\r\n 7 \r\n" + body7 + "\r\n0\r\n\r\n", Kind::complete,
     whole, false},
    {"bytes_after_data_are_not_crlf",
     ok + "Transfer-Encoding: chunked\r\n\r\n7\r\n" + body7 + "XY0\r\n\r\n", Kind::complete, whole,
     false},
    // The decoder stops at a size it cannot read, and keeps nothing after it.
    {"chunk_extension_ends_the_answer",
     ok + "Transfer-Encoding: chunked\r\n\r\n7;a=b\r\n" + body7 + "\r\n0\r\n\r\n", Kind::complete,
     whole, false},
    {"size_line_without_end", ok + "Transfer-Encoding: chunked\r\n\r\n" + long_line, Kind::complete,
     whole, false},
    {"close_delimited", ok + json_type + "\r\n" + body7, Kind::until_close, 0, false},
    {"two_lengths", ok + "Content-Length: 7\r\nContent-Length: 8\r\n\r\n" + body7,
     Kind::until_close, 0, false},
    {"length_not_a_number", ok + "Content-Length: 7a\r\n\r\n" + body7, Kind::until_close, 0, false},
    {"length_beside_chunked",
     ok + "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n" + body7 + "\r\n0\r\n\r\n",
     Kind::until_close, 0, false},
    {"other_coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", Kind::until_close, 0,
     false},
    {"chunked_spelled_otherwise", ok + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
     Kind::until_close, 0, false},
    {"marker_in_another_field",
     ok + "X-Note: Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n" + body7,
     Kind::until_close, 0, false},
    {"folded_field", ok + "Content-Length: 7\r\n x\r\n\r\n" + body7, Kind::until_close, 0, false},
    {"interim_answer", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 7\r\n\r\n" + body7,
     Kind::until_close, 0, false},
    {"not_http", "SSH-2.0\r\n\r\n", Kind::until_close, 0, false},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `FrameCase`. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class FramingCases : public ::testing::TestWithParam<FrameCase> {};

// A fresh framing given everything in one call. The split test takes this result as its reference.
AnswerEnd fed_whole(const std::string& bytes) {
    AnswerFraming framing;
    return framing.next(bytes);
}

TEST_P(FramingCases, EndsWhereTheHeadSays) {
    const FrameCase& c = GetParam();
    const AnswerEnd end = fed_whole(c.bytes);
    EXPECT_EQ(end.kind, c.kind);
    if (c.kind == Kind::complete) {
        // `whole` is resolved to the actual length here.
        EXPECT_EQ(end.size, c.size == whole ? c.bytes.size() : c.size);
        EXPECT_EQ(end.reusable, c.reusable);
    }
}

// The body a client gets of the first `size` bytes of `bytes`.
std::string decoded(const std::string& bytes, std::size_t size) {
    // A refused answer gets a marker text, so it cannot pass for one with an empty body.
    const auto body = verify_answer(testing::buffer_of(std::string_view(bytes).substr(0, size)));
    return body ? std::string(body->text()) : "(no body)";
}

// Fed a byte more at a time, and in two pieces cut at every offset, the
// framing says "more" until the bytes it needs are in, and then what it says
// for the whole. Where the decoder stops early, the answer may end sooner
// when dribbled, but never with other decoded bytes.
TEST_P(FramingCases, SplitAtEveryByte) {
    const FrameCase& c = GetParam();
    // The reference is the framing's own verdict, not the row's; `EndsWhereTheHeadSays` is what
    // ties that verdict to the table.
    const AnswerEnd expected = fed_whole(c.bytes);
    const auto same = [&](const AnswerEnd& got, const std::string& where) {
        EXPECT_EQ(got.kind, expected.kind) << where;
        EXPECT_EQ(got.reusable, expected.reusable) << where;
        // Sizes are compared through the decoded bodies, because an early stop may legitimately
        // give a different end.
        if (expected.kind == Kind::complete && got.kind == Kind::complete) {
            EXPECT_EQ(decoded(c.bytes, got.size), decoded(c.bytes, expected.size)) << where;
        }
    };
    // One object lives through the whole loop and is asked once more after its verdict, so state
    // left by earlier calls is tested too.
    AnswerFraming dribbled;
    AnswerEnd last;
    for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
        // Each call gets the entire prefix received so far, not just the new byte.
        last = dribbled.next(std::string_view(c.bytes).substr(0, n));
        if (last.kind != Kind::more) {
            // A kept connection's answer is decided on its last byte, not later.
            if (expected.reusable) {
                // For the `length` row this means stopping at n = 45 with a size of 45.
                EXPECT_EQ(n, last.size);
            }
            break;
        }
    }
    // Bytes beyond the answer tell only once they are in.
    same(dribbled.next(c.bytes), "dribbled");
    // Both ends are included: cut 0 starts with an empty call, and the last cut passes the full
    // bytes twice.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
        AnswerFraming twice;
        // The verdict on the prefix is ignored; what matters is that the state it leaves does not
        // change the next one.
        twice.next(std::string_view(c.bytes).substr(0, cut));
        same(twice.next(c.bytes), "cut at " + std::to_string(cut));
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Answers, FramingCases, ::testing::ValuesIn(frame_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameOfHead, ReadsEveryConnectionFieldAndTheLength) {
    // The heads passed here stop before the CRLF of their last field and the blank line.
    const HeadFrame kept = frame_of_head(ok + "Connection: keep-alive\r\nContent-Length: 12");
    EXPECT_EQ(kept.body, HeadFrame::Body::length);
    EXPECT_EQ(kept.length, 12u);
    EXPECT_TRUE(kept.keep_alive);
    // This is 2^64 - 1, the largest length 64 bits can hold. One more, below, must fall back to
    // `until_close` instead of wrapping to 0.
    const HeadFrame huge = frame_of_head(ok + "Content-Length: 18446744073709551615");
    EXPECT_EQ(huge.body, HeadFrame::Body::length);
    EXPECT_EQ(huge.length, 18446744073709551615u);
    EXPECT_EQ(frame_of_head(ok + "Content-Length: 18446744073709551616").body,
              HeadFrame::Body::until_close);
    // A 304 never carries a body, so its length must not make the reader wait for 9 bytes.
    EXPECT_EQ(frame_of_head("HTTP/1.1 304 Not Modified\r\nContent-Length: 9").body,
              HeadFrame::Body::none);
}

TEST(AnswerFraming, ALongTrailerSectionEndsTheAnswer) {
    std::string bytes = ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n";
    // Each line adds 109 bytes, and the blank line that would end the trailers never comes, so
    // only the bound can complete this answer.
    while (bytes.size() < 2 * max_kept_trailer_bytes)
        bytes += "X-Pad: " + std::string(100, 'p') + "\r\n";
    const AnswerEnd end = fed_whole(bytes);
    EXPECT_EQ(end.kind, Kind::complete);
    EXPECT_FALSE(end.reusable);
    // The 40 covers the 33 bytes from the coding field to the last chunk's line, and the 200
    // leaves room to overshoot the bound by a 109-byte line.
    EXPECT_LT(end.size, ok.size() + 40 + max_kept_trailer_bytes + 200);
}

}  // namespace
}  // namespace vesk::proxy
