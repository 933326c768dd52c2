// The client's answer built from the upstream's answer body: the one-pass text
// path against the document path. The input picks a tenant, a method (known
// or not) and the answer form; the rest is the upstream's body. Oracles:
// - the text path never answers a body the reader refuses, and its answer has
//   the same bytes as the document path's (it may decline a valid body, for
//   example a number whose exponent underflows, and leave it to the document
//   path; the endpoints then answer from the document);
// - the document path gives what the endpoints promise, built here from the
//   parsed body: the body itself with `result` rewritten, in key order (POST
//   /), or {"jsonrpc":"2.0"} with the body's id, result and error in that order
//   (POST /rpc); for a `namespace.list` answer whose `result` is neither an
//   array nor null, nothing but its error, and the text path declines it;
//   POST / of a `namespace.list` answer is its jsonrpc, id, result and error
//   only, an answer that is not an object is refused, and both are left to
//   the document path.
#include "answer_fast.hpp"
#include "fuzz_check.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"
#include "vesk/testing/spliced.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using vesk::proxy::AnswerForm;

constexpr std::array<std::string_view, 4> tenants = {"acme", "node42",
                                                     "n\xc3\xb6"
                                                     "de",
                                                     "a"};
constexpr std::array<std::string_view, 3> unknown_methods = {"foo.bar", "Stats", ""};

// What the document path gives instead of a listing it cannot filter.
constexpr std::string_view refused = "<refused>";

// What the endpoint promises, from the parsed body.
std::string promised(std::string_view tenant, std::string_view method, boost::json::value doc,
                     AnswerForm form) {
    auto* object = doc.if_object();
    const bool whole_listing = method == "namespace.list" && form == AnswerForm::whole;
    if (whole_listing && object == nullptr)
        return std::string(refused);
    if (object != nullptr) {
        if (auto* result = object->if_contains("result")) {
            if (method == "namespace.list" && !result->is_array() && !result->is_null())
                return std::string(refused);
            VESK_FUZZ_CHECK(vesk::proxy::rewrite_response(tenant, method, *result));
        }
    }
    if (whole_listing) {
        boost::json::object envelope;
        for (std::string_view key : {"jsonrpc", "id", "result", "error"}) {
            if (const auto* member = object->if_contains(key))
                envelope[key] = *member;
        }
        return vesk::json::to_sorted_string(envelope);
    }
    if (form == AnswerForm::whole)
        return vesk::json::to_sorted_string(doc);
    std::string out = R"({"jsonrpc":"2.0")";
    if (object != nullptr) {
        for (std::string_view key : {"id", "result", "error"}) {
            if (const auto* member = object->if_contains(key)) {
                out += ",\"" + std::string(key) + "\":" + vesk::json::to_sorted_string(*member);
            }
        }
    }
    return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Choices in(data, size);
    const std::string_view tenant = tenants[in.byte() % tenants.size()];
    const auto table = vesk::proxy::known_methods();
    const std::size_t pick = in.byte() % (table.size() + unknown_methods.size());
    const std::string_view method =
        pick < table.size() ? table[pick].name : unknown_methods[pick - table.size()];
    const AnswerForm form = (in.byte() & 1) ? AnswerForm::whole : AnswerForm::rewrapped;
    const std::string_view body = in.rest();

    const auto text = vesk::proxy::answer_from_text(tenant, method, body, form);
    auto doc = vesk::json::parse(body);
    if (!doc) {
        VESK_FUZZ_CHECK(!text.has_value());
        return 0;
    }
    const std::string want = promised(tenant, method, *doc, form);
    const auto written = vesk::proxy::answer_from_document(tenant, method, *doc, form);
    if (!written)
        VESK_FUZZ_CHECK(written.error().text == vesk::proxy::unfiltered_listing_text ||
                        written.error().text == vesk::proxy::unenveloped_listing_text);
    if (method == "namespace.list" && form == AnswerForm::whole)
        VESK_FUZZ_CHECK(!text.has_value());
    const std::string document = written ? *written : std::string(refused);
    VESK_FUZZ_CHECK(document == want);
    const std::string flat = text ? vesk::testing::flat(*text) : std::string();
    if (text && flat != document) {
        std::fprintf(stderr, "document: %s\ntext:     %s\n", document.c_str(), flat.c_str());
    }
    VESK_FUZZ_CHECK(!text || flat == document);
    return 0;
}
