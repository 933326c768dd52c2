#pragma once
// Namespace rewriting: gives every tenant its own slice of the upstream's
// namespaces. Requests of known methods have their namespace argument turned
// into "<vesk_os_id>.<namespace>"; answers lose the tenant prefix
// "<vesk_os_id>." again and the namespace listing shows only the tenant's own.
// Everything works in place on the parsed document and does no I/O; only the
// strings that change are touched.
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk::proxy {

// Where a known method carries its namespace in `params`.
enum class RequestRule : std::uint8_t {
    none,              // no namespace argument; params pass unchanged
    positional,        // element `index` of a params array
    named,             // member `namespace` of a params object
    named_if_present,  // as named, but only when params is an object that has
                       // a `namespace` member; otherwise params pass unchanged
};

// How the tenant prefix is removed from a known method's `result`.
enum class ResponseRule : std::uint8_t {
    recursive,  // every string reached, except under a non-string `namespace`
    member,     // only the top-level `namespace` member of an object result
    filter,     // the namespace listing: other tenants' entries are dropped;
                // a listing that is not an array (or null) is refused
};

// What a known method reaches on the upstream beyond the tenant's own
// namespaces: the judgement strict mode refuses calls by.
enum class Reach : std::uint8_t {
    tenant,   // only the namespace its request rule prefixes
    nothing,  // no stored state (computing, the server's own description), or
              // state whose answer is filtered down to the tenant's own
    shared,   // state every tenant shares: caches, logs, corpora. For a
              // `named_if_present` method, only when params carry no
              // `namespace` member to prefix
};

struct MethodRule {
    std::string_view name;
    RequestRule request;
    std::uint8_t index;  // the params element for `positional`, else 0
    ResponseRule response;
    Reach reach;
};

// The closed table of known methods, ordered by name length, then bytes.
std::span<const MethodRule> known_methods();
// The rule of `method` (exact, case-sensitive match), or nullptr when unknown.
const MethodRule* find_method(std::string_view method);

// Rewrites the namespace argument of a known method; returns false for unknown
// methods, whose params are left alone. Absent params are passed as null.
bool rewrite_request(std::string_view vesk_os_id, std::string_view method,
                     boost::json::value& params);
// Strips the tenant prefix from an answer's `result` by the method's rule;
// unknown methods get the recursive strip. `method` is the client's method.
// Returns false, leaving `result` as it was, when the rule cannot apply and
// the result must not be passed on: a namespace listing that is neither an
// array nor null holds other tenants' names that no filter has removed.
bool rewrite_response(std::string_view vesk_os_id, std::string_view method,
                      boost::json::value& result);
// The same two by a rule already looked up (find_method): nullptr for an
// unknown method.
bool rewrite_request(std::string_view vesk_os_id, const MethodRule* rule,
                     boost::json::value& params);
bool rewrite_response(std::string_view vesk_os_id, const MethodRule* rule,
                      boost::json::value& result);

// Makes `params` an array (a non-array is replaced by an empty one), pads it
// with nulls to at least index + 1 elements and sets element `index` to the
// namespaced form of that element (a non-empty string) or of "default". The
// table uses indexes 0 to 3; the padding is index + 1 elements at most.
void prepend_positional(std::string_view vesk_os_id, boost::json::value& params, std::size_t index);
// Makes `params` an object (a non-object is replaced by an empty one) and sets
// its `namespace` member to the namespaced form of that member (a non-empty
// string) or of "default". Other members are untouched.
void prepend_named(std::string_view vesk_os_id, boost::json::value& params);
// The namespace text a client may name, checked before it is prefixed (only
// strict mode refuses by it): at most max_namespace_bytes, no control
// character (U+0000 to U+001F, U+007F), no `/` or `\`, and no empty, `.` or
// `..` segment between full stops (`a..b`, `.a`, `a.`, `.`, `..`). An empty
// namespace stands for the default one and is not judged here.
inline constexpr std::size_t max_namespace_bytes = 255;
// The rule `ns` breaks, worded for the client ("namespace is longer than 255
// bytes"), or an empty view when it keeps them all.
std::string_view namespace_text_problem(std::string_view ns);
// The namespace argument `rule` takes from `params`, before prefixing, when
// it is a non-empty string (any other value stands for the default
// namespace); nullptr for a method without one, or when the rule discards
// params of that form.
const boost::json::string* namespace_argument(const MethodRule& rule,
                                              const boost::json::value& params);

// Removes `prefix` from the start of the string member `key` of an object;
// anything else is left unchanged.
void strip_field(boost::json::value& value, std::string_view key, std::string_view prefix);
// Removes `prefix` from every string in `value` that starts with it, at any
// depth, except that a member named `namespace` is only stripped when it is a
// string and never descended into. Keys never change. Walks the document with
// an explicit stack, so any depth built in code is safe.
void strip_namespace_recursive(boost::json::value& value, std::string_view prefix);

}  // namespace vesk::proxy
