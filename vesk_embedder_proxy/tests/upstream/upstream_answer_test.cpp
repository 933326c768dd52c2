// decode_chunked, the UTF-8 check and the answer handling of both exchanges.
#include "vesk/proxy/upstream/upstream_answer.hpp"
#include "upstream/post_outcome.hpp"
#include "vesk/core/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <random>
#include <string>

namespace vesk::proxy {
namespace {

using namespace std::string_literals;

// One row of the decode_chunked table. There is no error field because a malformed body yields no
// error: decoding stops and whatever was gathered up to there is the result.
struct ChunkCase {
    // Becomes the last part of the gtest test name, so it has to be unique in its table and hold
    // just letters, digits and underscores.
    const char* name;
    std::string body;
    // Empty both for a body that holds no data and for one whose very first size line is rejected.
    std::string decoded;
};

// The length is 26, hex 1A, so its size line contains a letter digit and can be written in either
// case. It has to stay above chunk_cases, whose rows are built from it during in-order static
// initialisation.
const std::string alphabet26 = "abcdefghijklmnopqrstuvwxyz";

// Rows pin down where decoding stops and what survives. In extension_stops the first chunk gives
// "abc", then "1a;ext=1" is not a plain hex number, so the result stays "abc". In
// size_past_the_end_takes_the_rest, hex 10 asks for 16 bytes with 3 left, and those 3 are taken.
// FFFFFFFFFFFFFFFF is the largest 64-bit value, so adding it to a position would wrap; one more,
// 10000000000000000, no longer fits and stops decoding. The two bytes after a chunk's data are
// skipped without being compared with a line end.
const ChunkCase chunk_cases[] = {
    {"one_chunk", "7\r\n{\"a\":1}\r\n0\r\n\r\n", "{\"a\":1}"},
    {"several_chunks", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", "abcdefg"},
    {"upper_case_size", "1A\r\n" + alphabet26 + "\r\n0\r\n\r\n", alphabet26},
    {"lower_case_size", "1a\r\n" + alphabet26 + "\r\n0\r\n\r\n", alphabet26},
    {"spaces_around_size", " 1A \r\n" + alphabet26 + "\r\n0\r\n\r\n", alphabet26},
    {"tabs_and_vertical_tab", "\t\v3\t\r\nabc\r\n0\r\n\r\n", "abc"},
    {"unicode_spaces_around_size", "\u00a0\u20033\u3000\u2028\r\nabc\r\n0\r\n\r\n", "abc"},
    {"zero_width_space_is_not_space", "\u200b3\r\nabc\r\n0\r\n\r\n", ""},
    {"plus_sign", "+5\r\nhello\r\n0\r\n\r\n", "hello"},
    {"lone_plus", "+\r\nhello\r\n", ""},
    {"double_plus", "++5\r\nhello\r\n", ""},
    {"minus_sign", "-5\r\nhello\r\n", ""},
    {"lone_minus", "-\r\nhello\r\n", ""},
    {"extension_stops", "3\r\nabc\r\n1a;ext=1\r\n" + alphabet26 + "\r\n0\r\n\r\n", "abc"},
    {"inner_space_stops", "3\r\nabc\r\n1 a\r\n" + alphabet26 + "\r\n", "abc"},
    {"empty_size_line", "\r\nabc\r\n", ""},
    {"hex_prefix_is_not_hex", "0x3\r\nabc\r\n", ""},
    {"no_line_end", "3abc", ""},
    {"bare_line_feed", "3\nabc\n0\n\n", ""},
    {"empty_body", "", ""},
    {"largest_size_takes_the_rest", "FFFFFFFFFFFFFFFF\r\nabc", "abc"},
    {"size_above_u64_stops", "10000000000000000\r\nabc", ""},
    {"leading_zeros", "0000000000000000003\r\nabc\r\n0\r\n\r\n", "abc"},
    {"size_past_the_end_takes_the_rest", "3\r\nabc\r\n10\r\ndef", "abcdef"},
    {"zero_size_ignores_trailers", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n4\r\nmore\r\n", "abc"},
    {"two_bytes_after_data_skipped_as_they_are", "3\r\nabcXY2\r\nde\r\n0\r\n\r\n", "abcde"},
    {"ends_before_the_two_bytes", "3\r\nabcX", "abc"},
    {"ends_right_after_data", "3\r\nabc", "abc"},
    {"no_final_zero_chunk", "3\r\nabc\r\n", "abc"},
    {"data_may_hold_line_ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
    // Chunks are cut at byte positions, inside a character or not; what the
    // cut leaves is checked as UTF-8 afterwards, by the answer handling.
    {"chunk_ending_inside_a_character", "1\r\n\xc3\xa9\r\n0\r\n\r\n", "\xc3"},
    {"character_split_across_chunks", "1\r\n\xc3\r\n1\r\n\xa9\r\n0\r\n\r\n", "\xc3\xa9"},
    {"four_bytes_in_three_chunks", "1\r\n\xf0\r\n2\r\n\x9f\x98\r\n1\r\n\x80\r\n0\r\n\r\n",
     "\xf0\x9f\x98\x80"},
    {"multi_byte_data", "2\r\n\xc3\xa9\r\n0\r\n\r\n", "\xc3\xa9"},
};

// Empty fixture that just carries the row to GetParam(); its name ties the TEST_P below to its
// table.
class DecodeChunked : public ::testing::TestWithParam<ChunkCase> {};

// An early stop is visible here just as shorter text, so a row for a malformed body must state the
// exact prefix expected.
TEST_P(DecodeChunked, DecodesAsFarAsWellFormed) {
    EXPECT_EQ(decode_chunked(GetParam().body), GetParam().decoded);
}

// The lambda replaces gtest's numeric suffixes with the row's name, so a failure reads like
// Table/DecodeChunked.DecodesAsFarAsWellFormed/one_chunk.
INSTANTIATE_TEST_SUITE_P(Table, DecodeChunked, ::testing::ValuesIn(chunk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Any text cut into chunks of any sizes (hex in either case) decodes back.
TEST(DecodeChunkedProperty, RoundTripsRandomChunkings) {
    // A fixed seed gives the same texts and cuts on each run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        // Both bounds are inclusive. Length 0 matters: it encodes to the closing zero chunk alone.
        std::string text(std::uniform_int_distribution<std::size_t>(0, 300)(rng), '\0');
        // The range covers NUL, line ends and hex digits, so the data can look like chunk framing
        // and the decoder has to go by the sizes. Drawing int is needed because the standard
        // distribution is not defined for char.
        for (char& c : text)
            c = static_cast<char>(std::uniform_int_distribution<int>(0, 127)(rng));
        std::string encoded;
        // The step is at the bottom of the body: at moves by the chunk just written. Each chunk
        // has at least one byte, so the loop ends, and an empty text skips it.
        for (std::size_t at = 0; at < text.size();) {
            // Capped at what is left: with 5 bytes remaining, a draw of 40 gives 5, so the size
            // line matches the data that follows. The lower bound is 1 because a zero size would
            // end the body early.
            const std::size_t n =
                std::min(text.size() - at, std::uniform_int_distribution<std::size_t>(1, 40)(rng));
            // Odd rounds write the size in upper case, even ones in lower case. This shows just
            // for sizes with a letter digit, such as 26 as 1A or 1a.
            encoded += round % 2 ? fmt::format("{:X}\r\n", n) : fmt::format("{:x}\r\n", n);
            encoded += text.substr(at, n) + "\r\n";
            at += n;
        }
        encoded += "0\r\n\r\n";
        // ASSERT ends the test at the first mismatch and prints the encoded body that caused it.
        ASSERT_EQ(decode_chunked(encoded), text) << encoded;
    }
}

// One row of the utf8_error table, where the exact wording counts because it ends up inside the
// errors clients of both exchanges are given.
struct Utf8Case {
    const char* name;
    std::string text;
    // No value means the text is valid. "invalid" is expected when a wrong byte turns up,
    // "incomplete" when the text ends inside a sequence that was well formed so far.
    std::optional<std::string> error;
};

// The byte count covers the lead byte and the continuations accepted before the fault. In
// bad_third_byte, e2 82 is a good start and "(" breaks it, giving 2 bytes. In the overlong,
// surrogate and above_u10ffff rows the second byte is already out of range for its lead, or the
// lead itself is never allowed, giving 1. Indexes count bytes, not characters: in after_multi_byte
// the first character fills 0 and 1, so the fault is at 2.
const Utf8Case utf8_cases[] = {
    {"empty", "", std::nullopt},
    {"ascii", "plain {\"a\":1}", std::nullopt},
    {"two_three_four_bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
    {"bad_lead_byte", "ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
    {"lone_continuation", "\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"overlong_two_bytes", "x\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
    {"overlong_three_bytes", "\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"surrogate", "\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"above_u10ffff", "\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    {"bad_third_byte", "\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
    {"bad_fourth_byte", "\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
    {"cut_off_two_bytes", "ab\xc3", "incomplete utf-8 byte sequence from index 2"},
    {"cut_off_four_bytes", "\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
    {"after_long_ascii_run", std::string(21, 'a') + "\x80",
     "invalid utf-8 sequence of 1 bytes from index 21"},
    {"after_multi_byte", "\xc3\xa9\xc3(", "invalid utf-8 sequence of 1 bytes from index 2"},
};

class Utf8Error : public ::testing::TestWithParam<Utf8Case> {};

// Comparing optionals checks presence and text at once, so a valid row fails if an error is
// reported at all.
TEST_P(Utf8Error, DescribesTheFirstBadSequence) {
    EXPECT_EQ(utf8_error(GetParam().text), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Error, ::testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Agrees with ICU's strict decoder on which texts are valid and where the
// first bad sequence starts.
TEST(Utf8ErrorProperty, AgreesWithIcu) {
    std::mt19937 rng(11);
    // Bytes at the edges of the UTF-8 ranges. The second byte is limited after some leads: at
    // least a0 after e0, at most 9f after ed, at least 90 after f0, at most 8f after f4. The set
    // has both sides of these limits, plus c0, c1, f5 and ff, which never occur in valid text.
    const unsigned char interesting[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                         0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                         0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    for (int round = 0; round < 20000; ++round) {
        // Short texts make sequences cut off by the end common, and length 0 covers the empty
        // text.
        std::string text(std::uniform_int_distribution<std::size_t>(0, 12)(rng), '\0');
        // The inclusive upper bound is the last index; sizeof equals the element count because the
        // elements are single bytes.
        for (char& c : text)
            c = static_cast<char>(interesting[std::uniform_int_distribution<std::size_t>(
                0, sizeof interesting - 1)(rng)]);
        std::int32_t i = 0;
        const auto n = static_cast<std::int32_t>(text.size());
        // Stays empty when ICU accepts the whole text.
        std::optional<std::int32_t> bad;
        while (i < n) {
            // Saved first because U8_NEXT moves i on even when the sequence is bad, and the error
            // names where the sequence began.
            const std::int32_t start = i;
            UChar32 c = 0;
            // Reads one code point, never past n, and sets c negative for an ill-formed or cut-off
            // sequence.
            U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, n, c);
            if (c < 0) {
                bad = start;
                break;
            }
        }
        const auto error = utf8_error(text);
        // Must come before the dereference of error below: once both agree on presence, a set bad
        // means error is set too.
        ASSERT_EQ(error.has_value(), bad.has_value()) << ::testing::PrintToString(text);
        if (bad) {
            // Only the position is compared, since ICU gives no matching wording or byte count.
            // The leading words keep index 2 from matching a message that ends in 12.
            ASSERT_TRUE(error->ends_with(" from index " + std::to_string(*bad))) << *error;
        }
    }
}

// The answer handling of the POST exchange: what the document or error is.
struct PostCase {
    const char* name;
    std::string answer;
    std::string document;  // sorted JSON text of the result, when it succeeds
    // Also selects the branch in the test: empty means the answer must succeed, and document is
    // ignored otherwise.
    std::string error;     // the error's text, when it fails
};

const PostCase post_cases[] = {
    {"status_500_parsed_like_200",
     "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n\r\n"
     "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":\"boom\"},\"id\":1}",
     "{\"error\":{\"code\":-32000,\"message\":\"boom\"},\"id\":1,\"jsonrpc\":\"2.0\"}", ""},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n",
     "{\"a\":1}", ""},
    {"chunked_lower_case",
     "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n",
     "{\"a\":1}", ""},
    {"marker_upper_case_not_recognised",
     "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", "",
     "Failed to parse upstream JSON: trailing characters at line 2 column 1 (17 bytes withheld)"},
    {"marker_value_capitalised_not_recognised",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", "",
     "Failed to parse upstream JSON: trailing characters at line 2 column 1 (17 bytes withheld)"},
    {"marker_with_two_spaces_not_recognised",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding:  chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "",
     "Failed to parse upstream JSON: trailing characters at line 2 column 1 (12 bytes withheld)"},
    // Only the head says how the body is framed: the marker in the body is data.
    {"marker_inside_the_body_is_data",
     "HTTP/1.1 200 OK\r\n\r\n{\"note\":\"transfer-encoding: chunked\"}",
     "{\"note\":\"transfer-encoding: chunked\"}", ""},
    {"namespace_named_like_the_marker",
     "HTTP/1.1 200 OK\r\nContent-Length: 61\r\n\r\n"
     "{\"result\":[{\"name\":\"acme.Transfer-Encoding: chunked\"}],\"id\":1}",
     "{\"id\":1,\"result\":[{\"name\":\"acme.Transfer-Encoding: chunked\"}]}", ""},
    {"marker_as_a_header_line_of_the_body",
     "HTTP/1.1 200 OK\r\n\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "",
     "Failed to parse upstream JSON: expected value at line 1 column 1 (42 bytes withheld)"},
    {"chunked_answer_whose_data_holds_the_marker",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1E\r\n[\"transfer-encoding: chunked\"]\r\n0\r\n\r\n",
     "[\"transfer-encoding: chunked\"]", ""},
    {"marker_in_the_status_line_is_in_the_head",
     "HTTP/1.1 200 transfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "{}", ""},
    {"marker_inside_another_header",
     "HTTP/1.1 200 OK\r\nX-Note: Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "{}", ""},
    {"content_length_ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{\"a\":1}", "{\"a\":1}",
     ""},
    {"white_space_around_value", "HTTP/1.1 200 OK\r\n\r\n \n {\"a\":[1,2.5]} \r\n",
     "{\"a\":[1,2.5]}", ""},
    {"split_at_first_blank_line_only", "HTTP/1.1 200 OK\r\n\r\n{\"a\":\r\n\r\n1}", "{\"a\":1}", ""},
    {"non_object_value", "HTTP/1.1 200 OK\r\n\r\n[1,\"x\"]", "[1,\"x\"]", ""},
    {"no_status_line_needed", "\r\n\r\nnull", "null", ""},
    {"extra_members_kept", "HTTP/1.1 200 OK\r\n\r\n{\"trace\":{\"t\":1},\"result\":2,\"id\":3}",
     "{\"id\":3,\"result\":2,\"trace\":{\"t\":1}}", ""},
    {"empty_body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "",
     "Failed to parse upstream JSON: EOF while parsing a value at line 1 column 0 (0 bytes "
     "withheld)"},
    {"trailing_characters", "HTTP/1.1 200 OK\r\n\r\n{} x", "",
     "Failed to parse upstream JSON: trailing characters at line 1 column 4 (4 bytes withheld)"},
    {"no_blank_line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "",
     "Malformed HTTP response from upstream"},
    {"nothing_at_all", "", "", "Malformed HTTP response from upstream"},
    {"invalid_utf8_in_body", "HTTP/1.1 200 OK\r\n\r\n{\"a\":\"\xff\"}", "",
     "Invalid UTF-8 in upstream response: invalid utf-8 sequence of 1 bytes from index 25"},
    {"invalid_utf8_in_headers", "HTTP/1.1 200 OK\r\nX: \xc3\r\n\r\n{}", "",
     "Invalid UTF-8 in upstream response: invalid utf-8 sequence of 1 bytes from index 20"},
    {"invalid_utf8_checked_before_the_split", "HTTP/1.1 200 OK\r\n\xe2\x82", "",
     "Invalid UTF-8 in upstream response: incomplete utf-8 byte sequence from index 17"},
    // UTF-8 is checked on the head and on the decoded body, whose index
    // counts on from the end of the head.
    {"character_split_across_chunks",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "7\r\n{\"a\":\"\xc3\r\n1\r\n\xa9\r\n2\r\n\"}\r\n0\r\n\r\n",
     "{\"a\":\"\xc3\xa9\"}", ""},
    {"one_byte_chunks",
     "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
     "1\r\n\"\r\n1\r\n\xe2\r\n1\r\n\x82\r\n1\r\n\xac\r\n1\r\n\"\r\n0\r\n\r\n",
     "\"\xe2\x82\xac\"", ""},
    {"invalid_utf8_in_decoded_body",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[\"\xff\"]\r\n0\r\n\r\n", "",
     "Invalid UTF-8 in upstream response: invalid utf-8 sequence of 1 bytes from index 49"},
    {"chunk_cutting_a_character_short",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n[\"a\xc3\r\n0\r\n\r\n", "",
     "Invalid UTF-8 in upstream response: incomplete utf-8 byte sequence from index 50"},
    {"bytes_outside_the_chunk_data_are_not_checked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "2\r\n{}\xff\xff"
     "0\r\nX-Trailer: \xff\r\n\r\n",
     "{}", ""},
    {"invalid_utf8_in_head_of_chunked_answer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: \xe9\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "",
     "Invalid UTF-8 in upstream response: invalid utf-8 sequence of 1 bytes from index 48"},
    {"malformed_chunks_count_the_decoded_text",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{\"\r\nzz\r\n", "",
     "Failed to parse upstream JSON: EOF while parsing a string at line 1 column 2 (2 bytes "
     "withheld)"},
};

class PostAnswer : public ::testing::TestWithParam<PostCase> {};

// Runs the row through both steps of the POST handling, so a fault from either one is compared by
// its full text.
TEST_P(PostAnswer, ParsesTheBodyOrNamesTheFault) {
    const PostCase& c = GetParam();
    auto result = testing::post_outcome(c.answer);
    if (c.error.empty()) {
        // ASSERT keeps the next line from reading a missing value; the streamed error text is
        // evaluated just when the check fails.
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(*result, c.document);
    } else {
        // Stops here on an unexpected success, which has no error to read.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PostAnswer, ::testing::ValuesIn(post_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct GetCase {
    const char* name;
    std::string answer;
    // Needed as a separate flag because an empty text is a legitimate success here, as the
    // empty_body row shows, so it cannot mark the outcome as in PostCase.
    bool ok;
    std::string text;  // the body, or the error's text
};

// The body is handed on as text, without JSON parsing, so spacing and the final line end survive.
// In body_unchanged the declared length of 9 does not cut the 12-byte body. Error texts are
// shorter than for POST: no "from upstream" and no prefix before the UTF-8 fault. Indexes still
// count from the start of the head: 47 bytes of head plus "ab" gives 49.
const GetCase get_cases[] = {
    {"body_unchanged", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{ \"a\" : 1 }\n", true,
     "{ \"a\" : 1 }\n"},
    {"error_status_body_passed_on", "HTTP/1.1 404 Not Found\r\n\r\nno such page", true,
     "no such page"},
    {"empty_body", "HTTP/1.1 200 OK\r\n\r\n", true, ""},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     true, "hello"},
    {"wrong_case_marker_left_encoded",
     "HTTP/1.1 200 OK\r\nTransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true,
     "5\r\nhello\r\n0\r\n\r\n"},
    {"no_blank_line", "HTTP/1.1 200 OK\r\n", false, "Malformed HTTP response"},
    {"invalid_utf8_has_no_prefix", "HTTP/1.1 200 OK\r\n\r\n\xc3(", false,
     "invalid utf-8 sequence of 1 bytes from index 19"},
    {"character_split_across_chunks",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ncaf\xc3\r\n1\r\n\xa9\r\n0\r\n\r\n",
     true, "caf\xc3\xa9"},
    {"marker_in_body_is_data", "HTTP/1.1 200 OK\r\n\r\nTransfer-Encoding: chunked\r\n", true,
     "Transfer-Encoding: chunked\r\n"},
    {"invalid_utf8_in_decoded_body",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab\xc3\r\n0\r\n\r\n", false,
     "incomplete utf-8 byte sequence from index 49"},
};

class GetAnswer : public ::testing::TestWithParam<GetCase> {};

TEST_P(GetAnswer, ReturnsTheBodyOrNamesTheFault) {
    const GetCase& c = GetParam();
    // get_answer takes the read buffer rather than text, so the row's answer is first put into
    // one.
    auto result = get_answer(testing::buffer_of(c.answer));
    // Has to be fatal: the next line chooses between value and error by c.ok, which is valid only
    // once the result agrees with it.
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *result : result.error().text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, GetAnswer, ::testing::ValuesIn(get_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The search is for an exact, case-sensitive substring, so surrounding text does no harm, while
// mixed case, a missing space or a missing last letter does.
TEST(ChunkedMarker, OnlyTheTwoSpellings) {
    EXPECT_TRUE(has_chunked_marker("Transfer-Encoding: chunked"));
    EXPECT_TRUE(has_chunked_marker("xx transfer-encoding: chunkedyy"));
    EXPECT_FALSE(has_chunked_marker("Transfer-encoding: chunked"));
    EXPECT_FALSE(has_chunked_marker("transfer-encoding:chunked"));
    EXPECT_FALSE(has_chunked_marker("Transfer-Encoding: chunke"));
    EXPECT_FALSE(has_chunked_marker(""));
}

}  // namespace
}  // namespace vesk::proxy
