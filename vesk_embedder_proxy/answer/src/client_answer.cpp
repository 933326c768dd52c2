#include "vesk/proxy/answer/client_answer.hpp"

#include "answer_fast.hpp"
#include "answer_id.hpp"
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

}  // namespace

vesk::Error foreign_answer_error() {
    return vesk::make_error(std::string(foreign_answer_text), vesk::ErrorKind::foreign_answer);
}

bool is_foreign_answer(const vesk::Error& error) {
    return error.kind == vesk::ErrorKind::foreign_answer;
}

vesk::Result<SplicedText> client_answer(std::string_view vesk_os_id, std::string_view method,
                                        const AnswerText& text, AnswerForm form) {
    return client_answer(vesk_os_id, find_method(method), text, form);
}

vesk::Result<SplicedText> client_answer(std::string_view vesk_os_id, const MethodRule* rule,
                                        const AnswerText& text, AnswerForm form) {
    // Valid JSON is valid UTF-8: when the text path takes the body, a UTF-8
    // check would have found nothing.
    if (auto answer =
            answer_from_text(vesk_os_id, rule, text.body, form, text.blocks, text.request_id))
        return answered(std::move(*answer));
    if (const auto fault = vesk::json::find_utf8_fault(text.body))
        return vesk::make_error(std::string(invalid_utf8_prefix) +
                                vesk::json::describe(*fault, text.first_index));
    auto document = parse_answer(text.body);
    if (!document)
        return document.error();
    if (text.request_id != nullptr && !answer_fits_request(*document, *text.request_id))
        return foreign_answer_error();
    auto written = answer_from_document(vesk_os_id, rule, *document, form);
    if (!written)
        return written.error();
    return answered(SplicedText{std::move(*written), {}, {}});
}

}  // namespace vesk::proxy
