// The namespace text a client may name, judged before it is prefixed, and
// where each request rule takes it from.
#include "vesk/proxy/rewrite/rewrite.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace vesk::proxy {
namespace {

namespace json = boost::json;

constexpr char separator = '.';
constexpr std::string_view namespace_key = "namespace";

}  // namespace

std::string_view namespace_text_problem(std::string_view ns) {
    if (ns.size() > max_namespace_bytes)
        return "namespace is longer than 255 bytes";
    for (const char c : ns) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return "namespace holds a control character";
        if (c == '/' || c == '\\')
            return "namespace holds a path separator (/ or \\)";
    }
    for (std::size_t begin = 0;;) {
        const std::size_t end = std::min(ns.find(separator, begin), ns.size());
        const std::string_view segment = ns.substr(begin, end - begin);
        if (segment.empty() || segment == "." || segment == "..")
            return "namespace has an empty, \".\" or \"..\" segment between full stops";
        if (end == ns.size())
            return {};
        begin = end + 1;
    }
}

const boost::json::string* namespace_argument(const MethodRule& rule,
                                              const boost::json::value& params) {
    const json::value* slot = nullptr;
    switch (rule.request) {
        case RequestRule::none:
            return nullptr;
        case RequestRule::positional:
            if (const json::array* elements = params.if_array();
                elements != nullptr && rule.index < elements->size()) {
                slot = &(*elements)[rule.index];
            }
            break;
        case RequestRule::named:
        case RequestRule::named_if_present:
            if (const json::object* members = params.if_object())
                slot = members->if_contains(namespace_key);
            break;
    }
    if (slot == nullptr || !slot->is_string() || slot->get_string().empty())
        return nullptr;
    return &slot->get_string();
}

}  // namespace vesk::proxy
