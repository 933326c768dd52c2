#include "vesk/proxy/answer/client_answer.hpp"

#include "answer_fast.hpp"
#include "vesk/core/utf8.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"

#include <string>
#include <utility>

namespace vesk::proxy {
namespace {

constexpr std::string_view invalid_utf8_prefix = "Invalid UTF-8 in upstream response: ";

vesk::Result<SplicedText> answered(SplicedText&& answer) {
    return vesk::Result<SplicedText>(boost::system::in_place_value, std::move(answer));
}

// A body that fails to parse is shown in the error, except for a method whose
// answer is filtered before the client may see it.
FailedBody failed_body_of(std::string_view method) {
    const MethodRule* rule = find_method(method);
    return rule != nullptr && rule->response == ResponseRule::filter ? FailedBody::withheld
                                                                     : FailedBody::shown;
}

}  // namespace

vesk::Result<SplicedText> client_answer(std::string_view vesk_os_id, std::string_view method,
                                        const AnswerText& text, AnswerForm form) {
    // Valid JSON is valid UTF-8: when the text path takes the body, a UTF-8
    // check would have found nothing.
    if (auto answer = answer_from_text(vesk_os_id, method, text.body, form, text.blocks))
        return answered(std::move(*answer));
    if (const auto fault = vesk::json::find_utf8_fault(text.body))
        return vesk::make_error(std::string(invalid_utf8_prefix) +
                                vesk::json::describe(*fault, text.first_index));
    auto document = parse_answer(text.body, failed_body_of(method));
    if (!document)
        return document.error();
    auto written = answer_from_document(vesk_os_id, method, *document, form);
    if (!written)
        return written.error();
    return answered(SplicedText{std::move(*written), {}, {}});
}

}  // namespace vesk::proxy
