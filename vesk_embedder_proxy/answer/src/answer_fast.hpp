#pragma once
// The client's answer built from the upstream's answer, in two ways that give
// the same bytes:
//
// - the document path: the answer parsed into a JSON document, its `result`
//   rewritten in place by the method's rule, then written compactly with
//   object members in key order;
// - the text path: one pass over the answer text that writes those bytes
//   directly, copying every run of the text that would be written unchanged
//   (compact text, strings without escapes, numbers already in the form the
//   writer gives them) and rewriting the rest on the fly.
//
// The text path handles nearly every valid answer; for text that is not
// exactly one JSON value, or an answer it leaves to the document path (a
// namespace listing that is not an array), it gives nothing, and the caller
// takes the document path, whose parse reports the problem.
#include "vesk/core/error.hpp"
#include "vesk/core/spliced_text.hpp"
#include "vesk/proxy/answer/client_answer.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vesk::proxy {

// The document path's parse: the body as one JSON value, or "Failed to parse
// upstream JSON: <the reader's problem> (<n> bytes withheld)". The reader's
// problem names no byte of the text, only what is wrong and where, so the
// text stays short whatever the body holds (another tenant's names, or
// megabytes of an answer cut short).
vesk::Result<boost::json::value> parse_answer(std::string_view body);

// The error of an answer to `namespace.list` whose `result` is neither an
// array nor null: nothing of it is passed on, since it cannot be filtered.
inline constexpr std::string_view unfiltered_listing_text =
    "namespace.list result from upstream is not an array";
// The error of an answer to `namespace.list` on POST / that is not an
// object: a bare array of names or a batch cannot be told apart as the
// tenant's own.
inline constexpr std::string_view unenveloped_listing_text =
    "namespace.list answer from upstream is not an object";

// The document path. Rewrites `answer`'s `result` (when `answer` is an object
// that has one) by the rule of the client's `method`, then writes the answer;
// or fails with unfiltered_listing_text when the rule refuses the result. The
// whole form of a namespace listing keeps only `jsonrpc`, `id`, `result` and
// `error` of an object answer, and fails with unenveloped_listing_text for
// any other answer.
vesk::Result<std::string> answer_from_document(std::string_view vesk_os_id, std::string_view method,
                                               boost::json::value& answer, AnswerForm form);
// The same by the method's rule, already looked up (nullptr: unknown).
vesk::Result<std::string> answer_from_document(std::string_view vesk_os_id, const MethodRule* rule,
                                               boost::json::value& answer, AnswerForm form);

// The text path over the answer body. Nothing when `body` is not exactly one
// JSON value (white space around it allowed) as the reader accepts it. Long
// stretches of `body` written unchanged are spliced into the answer, so the
// answer points into `body` and is valid only as long as it. `blocks`, when
// checked over the text `body` lies in, makes the pass faster and changes
// nothing it writes. Given `request_id`, an object answer whose id does not
// fit it (answer_id_fits) is declined too, as is the whole form of a
// namespace listing: the document path gives their errors.
std::optional<SplicedText> answer_from_text(std::string_view vesk_os_id, std::string_view method,
                                            std::string_view body, AnswerForm form,
                                            const NumberBlocks* blocks = nullptr,
                                            const boost::json::value* request_id = nullptr);
// The same by the method's rule, already looked up (nullptr: unknown).
std::optional<SplicedText> answer_from_text(std::string_view vesk_os_id, const MethodRule* rule,
                                            std::string_view body, AnswerForm form,
                                            const NumberBlocks* blocks = nullptr,
                                            const boost::json::value* request_id = nullptr);

}  // namespace vesk::proxy
