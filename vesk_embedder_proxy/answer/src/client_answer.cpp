#include "vesk/proxy/answer/client_answer.hpp"

#include <memory>
#include <utility>

namespace vesk::proxy {
namespace {

vesk::Result<SplicedText> answered(SplicedText&& answer) {
    return vesk::Result<SplicedText>(boost::system::in_place_value, std::move(answer));
}

// The text path's answer, made to own the body its splices point into.
vesk::Result<SplicedText> text_answered(SplicedText&& answer, PostBody& body) {
    if (!answer.splices.empty())
        answer.owner = std::make_shared<const PostBody>(std::move(body));
    return answered(std::move(answer));
}

vesk::Result<SplicedText> document_answer(std::string_view vesk_os_id, std::string_view method,
                                          std::string_view text, AnswerForm form) {
    auto document = parse_post_body(text);
    if (!document)
        return document.error();
    return answered(SplicedText{answer_from_document(vesk_os_id, method, *document, form), {}, {}});
}

}  // namespace

vesk::Result<SplicedText> client_answer(std::string_view vesk_os_id, std::string_view method,
                                        vesk::Result<PostBody> exchanged, AnswerForm form) {
    if (!exchanged)
        return exchanged.error();
    PostBody& body = *exchanged;
    if (!body.checked()) {
        // Valid JSON is valid UTF-8, and holds a chunked marker only in a
        // string, which the text path watches: when it takes the text and
        // sees no marker, the scans left out would have found nothing.
        TextFacts facts;
        auto answer =
            answer_from_text(vesk_os_id, method, body.text(), form, &facts, &body.number_blocks);
        if (answer && !facts.chunked_marker)
            return text_answered(std::move(*answer), body);
        if (auto completed = complete_post_body(body); !completed)
            return completed.error();
        if (!body.chunked && !answer) {
            // The same text again: the text path has declined it already.
            return document_answer(vesk_os_id, method, body.text(), form);
        }
    }
    // A chunked answer's text is decoded: the blocks were checked over the
    // answer as read.
    const NumberBlocks* const blocks = body.chunked ? nullptr : &body.number_blocks;
    if (auto answer = answer_from_text(vesk_os_id, method, body.text(), form, nullptr, blocks))
        return text_answered(std::move(*answer), body);
    return document_answer(vesk_os_id, method, body.text(), form);
}

}  // namespace vesk::proxy
