// The document path of the client's answer: rewrite the parsed answer's
// `result` in place, then write it.
#include "answer_fast.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include <initializer_list>
#include <utility>

namespace vesk::proxy {
namespace {

// First allocation of an answer body; larger answers grow it geometrically.
constexpr std::size_t answer_reserve = 1024;

// Strips the tenant prefix from the answer's `result`, if it has one; false
// when the method's rule refuses the result.
bool rewrite_answer(std::string_view vesk_os_id, const MethodRule* rule,
                    boost::json::value& answer) {
    if (auto* object = answer.if_object()) {
        if (auto* result = object->if_contains("result"))
            return rewrite_response(vesk_os_id, rule, *result);
    }
    return true;
}

// The /rpc answer: "2.0", then the upstream's id, result and error, each only
// when present; every other member of the upstream's answer is dropped.
void write_rewrapped(const boost::json::value& answer, std::string& out) {
    out += R"({"jsonrpc":"2.0")";
    if (const auto* object = answer.if_object()) {
        for (std::string_view key : {"id", "result", "error"}) {
            if (const auto* member = object->if_contains(key)) {
                out += ",\"";
                out += key;
                out += "\":";
                vesk::json::write_sorted(*member, out);
            }
        }
    }
    out += '}';
}

// The whole form of a namespace listing: of the upstream's members only the
// envelope's own, in key order; anything beside them (a member listing every
// tenant's names, say) is dropped, since no filter has looked at it.
void write_listing_envelope(const boost::json::object& answer, std::string& out) {
    out += '{';
    bool first = true;
    for (std::string_view key : {"error", "id", "jsonrpc", "result"}) {
        if (const auto* member = answer.if_contains(key)) {
            if (!first)
                out += ',';
            first = false;
            out += '"';
            out += key;
            out += "\":";
            vesk::json::write_sorted(*member, out);
        }
    }
    out += '}';
}

}  // namespace

vesk::Result<boost::json::value> parse_answer(std::string_view body) {
    auto document = vesk::json::parse(body);
    if (!document) {
        // The reader's problem words what is wrong and where, never the bytes
        // it found there; the body itself is only counted.
        std::string text = "Failed to parse upstream JSON: ";
        text += document.error().text;
        text += fmt::format(" ({} bytes withheld)", body.size());
        return vesk::make_error(std::move(text));
    }
    return std::move(*document);
}

vesk::Result<std::string> answer_from_document(std::string_view vesk_os_id, std::string_view method,
                                               boost::json::value& answer, AnswerForm form) {
    return answer_from_document(vesk_os_id, find_method(method), answer, form);
}

vesk::Result<std::string> answer_from_document(std::string_view vesk_os_id, const MethodRule* rule,
                                               boost::json::value& answer, AnswerForm form) {
    const bool listing = rule != nullptr && rule->response == ResponseRule::filter;
    if (listing && form == AnswerForm::whole && !answer.is_object())
        return vesk::make_error(std::string(unenveloped_listing_text));
    if (!rewrite_answer(vesk_os_id, rule, answer))
        return vesk::make_error(std::string(unfiltered_listing_text));
    std::string out;
    out.reserve(answer_reserve);
    if (form == AnswerForm::rewrapped) {
        write_rewrapped(answer, out);
    } else if (listing) {
        write_listing_envelope(answer.get_object(), out);
    } else {
        vesk::json::write_sorted(answer, out);
    }
    return vesk::Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace vesk::proxy
