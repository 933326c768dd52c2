#pragma once
// The client's answer from the body of the upstream's answer: the one place
// where the endpoints meet the fast path. Inside, the document path (parse,
// rewrite, write) is the reference, and the one-pass text path either yields
// the same bytes or declines; the caller sees one answer or one error.
#include "vesk/core/error.hpp"
#include "vesk/core/spliced_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace boost::json {
class value;
}

namespace vesk::proxy {

class NumberBlocks;  // numbers/number_blocks.hpp
struct MethodRule;   // rewrite/rewrite.hpp

// The two shapes of a successful answer.
enum class AnswerForm : std::uint8_t {
    // POST /rpc: {"jsonrpc":"2.0"} plus the upstream's `id`, `result` and
    // `error` members in that order, each only when present.
    rewrapped,
    // POST /: the upstream's answer itself, every member kept.
    whole,
};

// The body of a verified upstream answer (framed and decoded; its UTF-8 not
// yet checked).
struct AnswerText {
    std::string_view body;
    // Where `body` starts in the text its UTF-8 faults are counted over: the
    // size of the answer's head.
    std::size_t first_index = 0;
    // The number blocks checked over the memory `body` lies in, if any; they
    // make the text path faster and change nothing it writes.
    const NumberBlocks* blocks = nullptr;
    // The id the proxy sent upstream (null for a request without one). When
    // given, an object answer must carry it (compared as JSON values), or be
    // an error answer with a null id; nullptr: the id is not looked at.
    const boost::json::value* request_id = nullptr;
};

// The error of an answer whose id is not the request's. The connection it came
// on has to be dropped rather than reused, since whatever is read next from it
// may belong to yet another request; is_foreign_answer tells it from other
// errors.
inline constexpr std::string_view foreign_answer_text =
    "upstream answered with an id that is not the request's";
vesk::Error foreign_answer_error();
bool is_foreign_answer(const vesk::Error& error);

// The client's answer to `method`, or the error the document path gives:
// "Invalid UTF-8 in upstream response: <description>", "Failed to parse
// upstream JSON: <the reader's problem> (<n> bytes withheld)" (never the body
// itself: it may hold other tenants' names, and it may be huge),
// foreign_answer_text, "namespace.list result from upstream is not an array",
// or, for the whole form of `namespace.list`, "namespace.list answer from
// upstream is not an object". The text path runs at most once; a body it takes
// is valid JSON and so valid UTF-8, any other body is checked, then parsed.
// Long unchanged stretches of `text.body` are spliced into the answer
// uncopied: the caller keeps the body alive as long as the answer
// (SplicedText::owner).
vesk::Result<SplicedText> client_answer(std::string_view vesk_os_id, std::string_view method,
                                        const AnswerText& text, AnswerForm form);
// The same by the method's rule, already looked up (find_method; nullptr: an
// unknown method).
vesk::Result<SplicedText> client_answer(std::string_view vesk_os_id, const MethodRule* rule,
                                        const AnswerText& text, AnswerForm form);

}  // namespace vesk::proxy
