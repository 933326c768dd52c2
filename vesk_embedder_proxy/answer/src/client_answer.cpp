#include "vesk/proxy/answer/client_answer.hpp"

#include "vesk/proxy/rewrite/rewrite.hpp"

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

// A body that fails to parse is shown in the error, except for a method whose
// answer is filtered before the client may see it.
FailedBody failed_body_of(std::string_view method) {
    const MethodRule* rule = find_method(method);
    return rule != nullptr && rule->response == ResponseRule::filter ? FailedBody::withheld
                                                                     : FailedBody::shown;
}

vesk::Result<SplicedText> document_answer(std::string_view vesk_os_id, std::string_view method,
                                          std::string_view text, AnswerForm form) {
    auto document = parse_post_body(text, failed_body_of(method));
    if (!document)
        return document.error();
    auto written = answer_from_document(vesk_os_id, method, *document, form);
    if (!written)
        return written.error();
    return answered(SplicedText{std::move(*written), {}, {}});
}

}  // namespace

vesk::Result<SplicedText> client_answer(std::string_view vesk_os_id, std::string_view method,
                                        vesk::Result<PostBody> exchanged, AnswerForm form) {
    if (!exchanged)
        return exchanged.error();
    PostBody& body = *exchanged;
    if (!body.checked()) {
        // Valid JSON is valid UTF-8: when the text path takes the text, the
        // check left out would have found nothing.
        auto answer = answer_from_text(vesk_os_id, method, body.text(), form, &body.number_blocks);
        if (answer)
            return text_answered(std::move(*answer), body);
        if (auto completed = complete_post_body(body); !completed)
            return completed.error();
        // The same text again: the text path has declined it already.
        return document_answer(vesk_os_id, method, body.text(), form);
    }
    // A chunked answer's text is decoded: the blocks were checked over the
    // answer as read.
    const NumberBlocks* const blocks = body.chunked ? nullptr : &body.number_blocks;
    if (auto answer = answer_from_text(vesk_os_id, method, body.text(), form, blocks))
        return text_answered(std::move(*answer), body);
    return document_answer(vesk_os_id, method, body.text(), form);
}

}  // namespace vesk::proxy
