// Namespace rewriting. The input picks a tenant, a method (known or not) and a
// direction; the rest is the params (or result) document. Oracles:
// - isolation: after rewrite_request on a known method with a namespace rule,
//   the namespace argument is a string that starts with the tenant prefix;
// - both directions agree with a plain restatement of the method table's
//   rules written here, independently of the module;
// - rewrite_request returns true exactly for the known methods;
// - rewrite_response refuses exactly a namespace listing that is neither an
//   array nor null, and then leaves it as it was.
#include "fuzz_check.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using vesk::fuzz::same_json;
using vesk::proxy::MethodRule;
using vesk::proxy::RequestRule;
using vesk::proxy::ResponseRule;
namespace json = boost::json;

constexpr std::size_t known_method_count = 35;

// Valid identifiers, including non-ASCII letters and digits.
constexpr std::array<std::string_view, 7> tenants = {"node42",
                                                     "acme",
                                                     "a",
                                                     "n\xc3\xb6"
                                                     "de",
                                                     "node-42",
                                                     "x_y",
                                                     "\xd9\xa3"};
// Unknown methods, some close to known ones.
constexpr std::array<std::string_view, 5> unknown_methods = {"foo.bar", "Stats", "stats ",
                                                             "namespace.list.x", ""};

std::string namespaced(std::string_view tenant, const json::value* arg) {
    std::string out(tenant);
    out += '.';
    if (arg && arg->is_string() && !arg->get_string().empty()) {
        out += arg->get_string();
    } else {
        out += "default";
    }
    return out;
}

// The request-side rules as the method table states them.
void reference_request(std::string_view tenant, const MethodRule* rule, json::value& params) {
    if (rule == nullptr)
        return;
    switch (rule->request) {
        case RequestRule::none:
            return;
        case RequestRule::positional: {
            if (!params.is_array())
                params = json::array();
            auto& a = params.get_array();
            while (a.size() <= rule->index)
                a.emplace_back(nullptr);
            a[rule->index] = namespaced(tenant, &a[rule->index]);
            return;
        }
        case RequestRule::named_if_present:
            if (!params.is_object() || !params.get_object().contains("namespace"))
                return;
            [[fallthrough]];
        case RequestRule::named: {
            if (!params.is_object())
                params = json::object();
            auto& o = params.get_object();
            o["namespace"] = namespaced(tenant, o.if_contains("namespace"));
            return;
        }
    }
}

bool strip(json::value& v, std::string_view prefix) {
    if (!v.is_string())
        return false;
    std::string_view s = v.get_string();
    if (s.substr(0, prefix.size()) != prefix)
        return false;
    v = s.substr(prefix.size());
    return true;
}

void reference_recursive(json::value& v, std::string_view prefix) {
    if (v.is_string()) {
        strip(v, prefix);
    } else if (auto* a = v.if_array()) {
        for (auto& e : *a)
            reference_recursive(e, prefix);
    } else if (auto* o = v.if_object()) {
        for (auto& m : *o) {
            if (m.key() == "namespace") {
                strip(m.value(), prefix);
            } else {
                reference_recursive(m.value(), prefix);
            }
        }
    }
}

// Returns false, with `result` unchanged, where the rule refuses the result.
bool reference_response(std::string_view tenant, const MethodRule* rule, json::value& result) {
    const std::string prefix = std::string(tenant) + ".";
    const ResponseRule how = rule ? rule->response : ResponseRule::recursive;
    switch (how) {
        case ResponseRule::member:
            if (auto* o = result.if_object()) {
                if (auto* ns = o->if_contains("namespace"))
                    strip(*ns, prefix);
            }
            return true;
        case ResponseRule::filter: {
            auto* a = result.if_array();
            if (a == nullptr)
                return result.is_null();
            json::array kept;
            for (auto& e : *a) {
                auto* o = e.if_object();
                if (o == nullptr)
                    continue;
                auto* name = o->if_contains("name");
                if (name == nullptr || !strip(*name, prefix))
                    continue;
                kept.push_back(e);
            }
            result = std::move(kept);
            return true;
        }
        case ResponseRule::recursive:
            reference_recursive(result, prefix);
            return true;
    }
    return true;
}

// The headline oracle, stated on its own: the tenant's prefix is on the
// namespace argument whenever the method has a namespace rule that applied.
void check_isolation(std::string_view tenant, const MethodRule& rule, const json::value& params) {
    const std::string prefix = std::string(tenant) + ".";
    auto prefixed = [&](const json::value* arg) {
        return arg && arg->is_string() && std::string_view(arg->get_string()).starts_with(prefix);
    };
    switch (rule.request) {
        case RequestRule::none:
            return;
        case RequestRule::positional:
            VESK_FUZZ_CHECK(params.is_array() && params.get_array().size() > rule.index);
            VESK_FUZZ_CHECK(prefixed(&params.get_array()[rule.index]));
            return;
        case RequestRule::named:
            VESK_FUZZ_CHECK(params.is_object());
            VESK_FUZZ_CHECK(prefixed(params.get_object().if_contains("namespace")));
            return;
        case RequestRule::named_if_present:
            if (params.is_object() && params.get_object().contains("namespace")) {
                VESK_FUZZ_CHECK(prefixed(params.get_object().if_contains("namespace")));
            }
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Choices in(data, size);
    const std::string_view tenant = tenants[in.byte() % tenants.size()];
    const auto table = vesk::proxy::known_methods();
    VESK_FUZZ_CHECK(table.size() == known_method_count);
    const std::size_t pick = in.byte() % (table.size() + unknown_methods.size());
    const std::string_view method =
        pick < table.size() ? table[pick].name : unknown_methods[pick - table.size()];
    const MethodRule* rule = vesk::proxy::find_method(method);
    VESK_FUZZ_CHECK((rule != nullptr) == (pick < table.size()));
    if (rule)
        VESK_FUZZ_CHECK(rule->name == method);
    const bool response_side = in.byte() & 1;

    // The payload as a document; text that is not JSON is taken as a string.
    json::value doc;
    if (auto parsed = vesk::json::parse(in.rest())) {
        doc = std::move(*parsed);
    } else {
        doc = json::string(in.rest());
    }

    json::value expected = doc;
    json::value actual = doc;
    if (response_side) {
        const bool passes = reference_response(tenant, rule, expected);
        VESK_FUZZ_CHECK(vesk::proxy::rewrite_response(tenant, method, actual) == passes);
        VESK_FUZZ_CHECK(same_json(actual, expected));
        return 0;
    }
    reference_request(tenant, rule, expected);
    const bool known = vesk::proxy::rewrite_request(tenant, method, actual);
    VESK_FUZZ_CHECK(known == (rule != nullptr));
    VESK_FUZZ_CHECK(same_json(actual, expected));
    if (rule)
        check_isolation(tenant, *rule, actual);
    return 0;
}
