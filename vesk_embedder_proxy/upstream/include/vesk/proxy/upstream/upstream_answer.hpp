#pragma once
// What the upstream connector does with an answer once it has read it to end of
// stream. Pure functions over bytes, so they are tested and fuzzed without sockets.
#include "vesk/core/error.hpp"
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/upstream/answer_buffer.hpp"
#include "vesk/proxy/upstream/kept_connection.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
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

// Decodes a chunked body as far as it is well formed; never fails.
std::string decode_chunked(std::string_view body);
// The same over the `size` bytes at `data`, in place: the decoded body is
// left at `data`, and its size returned.
std::size_t decode_chunked_in_place(char* data, std::size_t size);

// Room to reserve for an answer whose first bytes are `received`: the size
// the whole answer has if its head is complete and announces a
// Content-Length (head, blank line and that many bytes), else nothing. Only a
// hint for the read buffer: the length is never trusted beyond that, and
// announced sizes above `max_answer_size_hint` are not taken.
inline constexpr std::size_t max_answer_size_hint = 64 * 1024 * 1024;
std::optional<std::size_t> answer_size_hint(std::string_view received);
// The same size with no cap, to tell an answer too large for the answer limit
// as soon as its head is in: the largest size_t when the length does not fit.
std::optional<std::size_t> announced_answer_size(std::string_view received);
// answer_size_hint for a head whose announced size is known already.
std::optional<std::size_t> answer_size_hint(std::string_view received,
                                            std::optional<std::size_t> announced);

// A fresh read buffer takes this much; it doubles when full, as an answer of
// unknown size is read.
inline constexpr std::size_t initial_read_capacity = 4 * 1024;
// The size a full read buffer of `size` bytes grows to: twice as large (at
// least initial_read_capacity), but never more than one byte beyond
// `max_bytes`, nor more than the whole memory budget `budget_bytes` (what the
// budget can never grant is never asked for). An answer that fills the byte
// beyond `max_bytes` is larger than the limit, so no more is ever read or
// allocated for it. `size` itself when the buffer cannot grow: a buffer as
// large as the whole budget, whose answer fits only if the stream ends there.
std::size_t grown_read_size(std::size_t size, std::size_t max_bytes,
                            std::size_t budget_bytes = std::numeric_limits<std::size_t>::max());

// Why an answer has no body to hand on.
struct AnswerFault {
    enum class Kind { InvalidUtf8, NoBlankLine };
    Kind kind;
    std::string utf8_error;  // the description, for InvalidUtf8
};

// The body of an upstream answer read to end of stream, verified once
// (verify_answer) and held where it already lies: in the answer as read (a
// plain body is not moved to the front), a chunked one decoded in place.
struct UpstreamBody {
    AnswerBuffer answer;     // the head, then the body (decoded when chunked)
    std::size_t offset = 0;  // the head's size: where the body starts in `answer`
    bool chunked = false;
    NumberBlocks number_blocks;  // of `answer`, checked as it was read
    // The kept-alive connection the answer came on, when it may carry
    // another exchange: kept once the answer is known to be the one asked
    // for, else closed with this value.
    KeptConnection connection;

    std::string_view text() const { return answer.view().substr(offset); }
    // The blocks checked over the memory text() lies in: none for a decoded
    // body, whose bytes have moved since.
    const NumberBlocks* blocks() const { return chunked ? nullptr : &number_blocks; }
};

// The one verification of an answer: it must hold a "\r\n\r\n", and the head
// up to and with the first one must be valid UTF-8 (without a blank line the
// whole answer is head, checked first). The body is what follows, chunk-decoded
// when the head carries the chunked marker; the status and every other header
// are ignored. The body's own UTF-8 is left to its reader: valid JSON is valid
// UTF-8, so the client's answer checks it on its way (client_answer), and any
// other reader asks body_utf8_fault.
boost::system::result<UpstreamBody, AnswerFault> verify_answer(AnswerBuffer answer);
// The body's first bad sequence, its index counted over the head followed by
// the body (so for a plain answer it is the index in the answer as read).
std::optional<AnswerFault> body_utf8_fault(const UpstreamBody& body);

// The POST exchange's texts for a fault: "Invalid UTF-8 in upstream response:
// <description>", "Malformed HTTP response from upstream".
vesk::Error post_answer_error(const AnswerFault& fault);

// The answer of the GET exchange: the body as text, its UTF-8 checked. Error
// texts: the UTF-8 description alone, "Malformed HTTP response".
vesk::Result<std::string> get_answer(AnswerBuffer answer);

}  // namespace vesk::proxy
