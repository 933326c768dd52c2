#pragma once
// The client's answer to one exchange with the upstream: the text path when
// it takes the answer, else the document path; or the exchange's error.
#include "vesk/core/error.hpp"
#include "vesk/proxy/answer/answer_fast.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <string>
#include <string_view>

namespace vesk::proxy {

// `exchanged` may hold a body whose UTF-8 is not checked yet: a text the text
// path takes is valid JSON and so valid UTF-8; any other body is checked, then
// parsed, so every failure has exactly the text the document path gives:
// "Invalid UTF-8 in upstream response: ...", "Failed to parse upstream JSON:
// ..." (for `namespace.list` with the body withheld, see parse_post_body),
// unfiltered_listing_text, or the exchange's own error. An answer with
// splices owns the body they point into.
vesk::Result<SplicedText> client_answer(std::string_view vesk_os_id, std::string_view method,
                                        vesk::Result<PostBody> exchanged, AnswerForm form);

}  // namespace vesk::proxy
