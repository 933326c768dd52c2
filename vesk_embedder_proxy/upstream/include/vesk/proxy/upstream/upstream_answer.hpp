#pragma once
// What the upstream connector does with an answer once it has read it to end of
// stream. Pure functions over bytes, so they are tested and fuzzed without sockets.
#include "vesk/core/error.hpp"
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/upstream/answer_buffer.hpp"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::proxy {

// Nothing when `text` is valid UTF-8; otherwise the description of its first
// invalid sequence, naming the byte index where it starts:
// "invalid utf-8 sequence of 1 bytes from index 7" or, for a sequence cut off
// by the end of the text, "incomplete utf-8 byte sequence from index 7". The
// index counts from `first_index` for the text's first byte, for a text that
// is checked as the continuation of another.
std::optional<std::string> utf8_error(std::string_view text, std::size_t first_index = 0);

// True when `head` holds "Transfer-Encoding: chunked" or "transfer-encoding:
// chunked". No other spelling counts. The connector passes the answer's head
// only (status line and headers, before the first blank line): a body is data
// and never says how it is framed.
bool has_chunked_marker(std::string_view head);

// Room to reserve for an answer whose first bytes are `received`: the size
// the whole answer has if its head is complete and announces a
// Content-Length (head, blank line and that many bytes), else nothing. Only a
// hint for the read buffer: the length is never trusted beyond that, and
// announced sizes above `max_answer_size_hint` are not taken.
inline constexpr std::size_t max_answer_size_hint = 64 * 1024 * 1024;
std::optional<std::size_t> answer_size_hint(std::string_view received);

// Why an answer has no body to hand on.
struct AnswerFault {
    enum class Kind { InvalidUtf8, NoBlankLine };
    Kind kind;
    std::string utf8_error;  // the description, for InvalidUtf8
};

// The body of a complete answer: the answer must hold a "\r\n\r\n"; the body
// is what follows the first one, chunk-decoded when the head before it
// carries the chunked marker. The head and the body as handed on must be
// valid UTF-8; the description of a bad sequence counts its index over the
// head followed by that body, so for a plain answer it is the index in the
// answer as read. (Without a blank line the whole answer is the head, and
// its UTF-8 is checked first.) The status and every other header are
// ignored. The answer's buffer becomes the body when it is not chunked (no
// copy).
boost::system::result<std::string, AnswerFault> answer_body(std::string answer);

// The answer of the POST exchange: the body parsed as one JSON value. Error
// texts: "Invalid UTF-8 in upstream response: <description>", "Malformed HTTP
// response from upstream", "Failed to parse upstream JSON: <body>".
vesk::Result<boost::json::value> post_answer(std::string answer);

// The body of an answer, held where it already lies: in the answer as read
// (a plain body is not moved to the front) or decoded from chunks.
struct PostBody {
    AnswerBuffer answer;     // the answer as read
    std::size_t offset = 0;  // where a plain body starts in `answer`
    bool chunked = false;
    std::string decoded;         // the body of a chunked answer
    bool utf8_checked = true;    // see post_answer_body_unchecked
    NumberBlocks number_blocks;  // of `answer`, checked as it was read

    bool checked() const { return utf8_checked; }

    std::string_view text() const {
        return chunked ? std::string_view(decoded) : answer.view().substr(offset);
    }
};

// The first half of `post_answer`: the body, not yet parsed, with the same
// error texts for invalid UTF-8 and a missing blank line.
vesk::Result<PostBody> post_answer_body(AnswerBuffer answer);
// The same, except that the body's UTF-8 check is left out when the answer
// has a blank line and a head that is valid UTF-8 without the chunked marker
// (utf8_checked false). A reader that checks on its way (valid JSON is valid
// UTF-8) saves a pass over a large answer. The body must go through
// `complete_post_body` before it is used any other way.
vesk::Result<PostBody> post_answer_body_unchecked(AnswerBuffer answer);
// The check left out, with the outcome `post_answer_body` would have given.
vesk::Result<void> complete_post_body(PostBody& body);

// What a failed parse shows of the body: all of it, or only its length, for
// an answer that must not reach the client unfiltered (a namespace listing
// holds every tenant's names).
enum class FailedBody : std::uint8_t { shown, withheld };
// The second half: the body parsed, or "Failed to parse upstream JSON: <body>";
// with the body withheld, "Failed to parse upstream JSON: <the reader's
// problem> (<n> bytes withheld)". The reader's problem names no byte of the
// text, only what is wrong and where.
vesk::Result<boost::json::value> parse_post_body(std::string_view body,
                                                 FailedBody failed = FailedBody::shown);

// The answer of the GET exchange: the body as text. Error texts: the UTF-8
// description alone, "Malformed HTTP response".
vesk::Result<std::string> get_answer(std::string answer);

}  // namespace vesk::proxy
