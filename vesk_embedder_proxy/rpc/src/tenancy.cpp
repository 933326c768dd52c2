/*
 * Decides whether strict mode refuses a JSON-RPC call, and builds the error and log line for a
 * refusal. A call is first judged by its method's rule and the mere presence of a `namespace`
 * member, a verdict the policy's allow list can lift. If the method has a rule, the text of its
 * namespace argument is then checked, and no allow-list entry lifts that. Without strict mode
 * nothing is refused.
 */
#include "vesk/proxy/rpc/tenancy.hpp"

#include "vesk/core/json.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace vesk::proxy {
namespace {

constexpr std::string_view namespace_key = "namespace";
constexpr std::string_view cut_mark = "\xe2\x80\xa6";  // …

bool allowed(const TenancyPolicy& policy, std::string_view method) {
    return std::find(policy.allowed_methods.begin(), policy.allowed_methods.end(), method) !=
           policy.allowed_methods.end();
}

bool has_namespace_member(const boost::json::value& params) {
    // Params that are not an object, such as a positional array, count as having no namespace
    // member.
    const boost::json::object* members = params.if_object();
    return members != nullptr && members->contains(namespace_key);
}

// Whether the call reaches past the tenant's namespaces by its method: the
// refusal an allow-list entry lifts.
std::optional<RefusalKind> method_refusal(const MethodRule* rule, const JsonRpcRequest& request) {
    if (rule == nullptr)
        return RefusalKind::unknown_method;
    // A shared method passes only if its rule is named_if_present and the member is there; whether
    // its value is valid is left to refusal_of.
    if (rule->reach == Reach::shared &&
        !(rule->request == RequestRule::named_if_present && has_namespace_member(request.params)))
        return RefusalKind::shared_state;
    // A `namespace` member the rewriter leaves as it is would name another
    // tenant's namespace, or an unprefixed one.
    if (rule->request == RequestRule::none && has_namespace_member(request.params))
        return RefusalKind::unprefixed_namespace;
    return std::nullopt;
}

std::string_view reason(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::unknown_method:
            return "not in the method table";
        case RefusalKind::shared_state:
            return "reaches state every tenant shares";
        case RefusalKind::unprefixed_namespace:
            return "carries a namespace member that is not prefixed";
        case RefusalKind::invalid_namespace:
        default:
            return "names an invalid namespace";
    }
}

// Method refusals all carry the same method-not-found code and message, with the specific reason
// only in log_line. An invalid namespace instead gets the invalid-params code, and `problem` goes
// into both the message and the log line.
TenancyRefusal refused(RefusalKind kind, std::string_view method, std::string_view problem = {}) {
    TenancyRefusal r{kind, method_not_found_code, std::string(method_not_found_message), {}};
    if (kind == RefusalKind::invalid_namespace) {
        r.code = invalid_params_code;
        r.message = std::string(invalid_params_prefix);
        r.message += problem;
    }
    r.log_line = "Strict mode refused method ";
    r.log_line += bounded_quote(method, max_logged_method_bytes);
    r.log_line += ": ";
    r.log_line += reason(kind);
    if (!problem.empty()) {
        r.log_line += " (";
        r.log_line += problem;
        r.log_line += ')';
    }
    return r;
}

}  // namespace

// The limit counts bytes of `text` before quoting; the quotes, escapes and cut mark come on top.
std::string bounded_quote(std::string_view text, std::size_t max_bytes) {
    std::string out;
    if (text.size() <= max_bytes) {
        vesk::json::write_string(text, out);
        return out;
    }
    // With a limit of 4, "abcéd" has a continuation byte at index 4, so the cut moves back to 3
    // and gives "abc…".
    std::size_t end = max_bytes;
    // Back to the start of the character the cut falls in.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    std::string cut(text.substr(0, end));
    cut += cut_mark;
    vesk::json::write_string(cut, out);
    return out;
}

std::optional<TenancyRefusal> refusal_of(const TenancyPolicy& policy,
                                         const JsonRpcRequest& request) {
    if (!policy.strict)
        return std::nullopt;
    // The lookup comes after the strict test, so lenient calls skip it.
    return refusal_of(policy, request, find_method(request.method));
}

std::optional<TenancyRefusal> refusal_of(const TenancyPolicy& policy, const JsonRpcRequest& request,
                                         const MethodRule* rule) {
    if (!policy.strict)
        return std::nullopt;
    if (const auto kind = method_refusal(rule, request); kind && !allowed(policy, request.method))
        return refused(*kind, request.method);
    if (rule == nullptr)
        return std::nullopt;  // allowed: forwarded unchanged
    // A null result means there is no namespace text to check, and the call passes.
    if (const boost::json::string* ns = namespace_argument(*rule, request.params)) {
        if (const std::string_view problem = namespace_text_problem(*ns); !problem.empty())
            return refused(RefusalKind::invalid_namespace, request.method, problem);
    }
    return std::nullopt;
}

// Sorted by name, so table order does not matter. Methods that refusal_of accepts when a namespace
// is given are listed too.
std::vector<std::string_view> shared_state_methods() {
    std::vector<std::string_view> names;
    for (const MethodRule& rule : known_methods()) {
        if (rule.reach == Reach::shared)
            names.push_back(rule.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vesk::proxy
