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

namespace vesk::proxy {

class NumberBlocks;  // numbers/number_blocks.hpp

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
};

// The client's answer to `method`, or the error the document path gives:
// "Invalid UTF-8 in upstream response: <description>", "Failed to parse
// upstream JSON: <body>" (for `namespace.list`, "<the reader's problem> (<n>
// bytes withheld)" in place of the body, which holds every tenant's names), or
// "namespace.list result from upstream is not an array". The text path runs at
// most once; a body it takes is valid JSON and so valid UTF-8, any other body
// is checked, then parsed. Long unchanged stretches of `text.body` are spliced
// into the answer uncopied: the caller keeps the body alive as long as the
// answer (SplicedText::owner).
vesk::Result<SplicedText> client_answer(std::string_view vesk_os_id, std::string_view method,
                                        const AnswerText& text, AnswerForm form);

}  // namespace vesk::proxy
