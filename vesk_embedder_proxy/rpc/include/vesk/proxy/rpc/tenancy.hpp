#pragma once
// Strict tenancy: for an operator who cannot vouch that the upstream matches
// method names exactly and treats namespace text as opaque, the proxy answers
// itself every call that could reach beyond the tenant's own namespaces,
// before anything is sent upstream. Pure: a request in, a refusal or none out.
#include "vesk/proxy/rpc/jsonrpc_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy {

struct MethodRule;  // rewrite/rewrite.hpp

// Set at start-up. The default (not strict) forwards every call as the
// method table says, unknown methods unchanged.
struct TenancyPolicy {
    bool strict = false;
    // Methods let through even though strict mode would refuse them: unknown
    // methods (forwarded unchanged) and methods that reach shared state.
    // Exact names. Namespace text is checked all the same.
    std::vector<std::string> allowed_methods;
};

// Why a call is answered by the proxy.
enum class RefusalKind : std::uint8_t {
    unknown_method,        // not in the method table
    shared_state,          // acts on or reveals state every tenant shares
    unprefixed_namespace,  // a `namespace` member the rewriter would not prefix
    invalid_namespace,     // namespace text that breaks the namespace rule
};

struct TenancyRefusal {
    RefusalKind kind;
    int code;              // -32601 or -32602
    std::string message;   // the JSON-RPC error's message
    std::string log_line;  // the WARN line: the method escaped and bounded
};

inline constexpr int method_not_found_code = -32601;
inline constexpr int invalid_params_code = -32602;
inline constexpr std::string_view method_not_found_message = "Method not found";
inline constexpr std::string_view invalid_params_prefix = "Invalid params: ";
// The longest part of a client's method name a log line shows.
inline constexpr std::size_t max_logged_method_bytes = 128;

// Nothing when `request` may be forwarded under `policy`; the refusal
// otherwise. Judged on the request as the client sent it, before rewriting.
std::optional<TenancyRefusal> refusal_of(const TenancyPolicy& policy,
                                         const JsonRpcRequest& request);
// The same with the method's rule already looked up (nullptr: unknown).
std::optional<TenancyRefusal> refusal_of(const TenancyPolicy& policy, const JsonRpcRequest& request,
                                         const MethodRule* rule);

// `text` as a JSON string, cut to at most `max_bytes` of it (at a character
// boundary, "…" marking the cut): a name fit for one log line.
std::string bounded_quote(std::string_view text, std::size_t max_bytes);

// The methods strict mode refuses unless allowed, from the method table:
// every method that reaches shared state (`logs.get` only without a
// `namespace` member). For the documentation and its test.
std::vector<std::string_view> shared_state_methods();

}  // namespace vesk::proxy
