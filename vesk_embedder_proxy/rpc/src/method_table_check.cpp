// The verdict of the method table check, over plain values.
#include "vesk/core/json.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"
#include "vesk/proxy/rpc/method_check.hpp"
#include "vesk/proxy/rpc/tenancy.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace vesk::proxy {

// Lists each method name in the document that find_method does not know, once and in document
// order. Text that is not JSON, a root that is no object and a missing or non-array `methods` give
// an error, while an empty array gives an empty list.
vesk::Result<std::vector<std::string>> methods_unknown_to_table(std::string_view document) {
    auto parsed = vesk::json::parse(document);
    if (!parsed)
        return make_error("the OpenRPC document is not JSON: " + parsed.error().text);
    const boost::json::object* root = parsed->if_object();
    const boost::json::value* methods = root != nullptr ? root->if_contains("methods") : nullptr;
    if (methods == nullptr || !methods->is_array())
        return make_error("the OpenRPC document has no methods array");
    std::vector<std::string> unknown;
    for (const boost::json::value& method : methods->get_array()) {
        const boost::json::object* entry = method.if_object();
        const boost::json::value* name = entry != nullptr ? entry->if_contains("name") : nullptr;
        // An entry without a string name is skipped rather than failing the check, so such entries
        // never show up in the verdict.
        if (name == nullptr || !name->is_string())
            continue;
        const std::string_view text = name->get_string();
        // Names are copied into the result because `text` points into the parsed document, which
        // ends with this function.
        if (find_method(text) == nullptr &&
            std::find(unknown.begin(), unknown.end(), text) == unknown.end())
            unknown.emplace_back(text);
    }
    return unknown;
}

MethodCheck judge_method_table(const vesk::Result<std::string>& fetched, bool strict) {
    using Outcome = MethodCheck::Outcome;
    // A fetch error is carried over into the same Result type, so failed fetches and unreadable
    // documents share the branch below.
    const auto unknown = fetched ? methods_unknown_to_table(*fetched)
                                 : vesk::Result<std::vector<std::string>>(fetched.error());
    if (!unknown) {
        // A fetch error names the socket at most; a reader's problem, no byte
        // of the document.
        return {Outcome::not_checked,
                "Method table not checked against the upstream: " + unknown.error().text};
    }
    if (unknown->empty())
        return {Outcome::agree, {}};
    // `strict` changes only this wording, not the outcome.
    std::string line = fmt::format(
        "The upstream offers {} method{} the method table does not know, "
        "{}: ",
        unknown->size(), unknown->size() == 1 ? "" : "s",
        strict ? "which strict mode refuses"
               : "which are forwarded with their namespaces unprefixed");
    // Caps the names listed, not the count above: two names beyond the cap end the line with " and
    // 2 more".
    const std::size_t shown = std::min(unknown->size(), max_listed_methods);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0)
            line += ", ";
        line += bounded_quote((*unknown)[i], max_listed_method_bytes);
    }
    if (shown < unknown->size())
        line += fmt::format(" and {} more", unknown->size() - shown);
    return {Outcome::unknown_methods, std::move(line)};
}

}  // namespace vesk::proxy
