#pragma once
// One JSON-RPC request through the proxy as two pure steps around the
// upstream exchange: prepare (the client's body → the upstream's bytes, or an
// answer of the proxy's own) and finish (the upstream's verified answer → the
// client's response). The handlers only do the I/O between them and log.
// The method's rule is looked up once, in prepare, and carried to finish.
#include "vesk/core/error.hpp"
#include "vesk/proxy/http/message.hpp"
#include "vesk/proxy/rpc/jsonrpc_request.hpp"
#include "vesk/proxy/rpc/proxy_state.hpp"
#include "vesk/proxy/rpc/tenancy.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::proxy {

struct MethodRule;  // rewrite/rewrite.hpp

// The two endpoints: they differ in how bad input is reported and in the
// shape of the answer.
enum class Endpoint : std::uint8_t {
    rpc,  // POST /rpc: the JSON-RPC envelope rebuilt, rejections as 4xx text
    raw,  // POST /: the upstream's answer object itself
};

// A request on its way: decoded, judged, rewritten and serialised.
struct Prepared {
    JsonRpcRequest request;            // rewritten; its id is the one sent upstream
    const MethodRule* rule = nullptr;  // the method's, looked up once; nullptr: unknown
    std::string upstream_body;         // the bytes to post
};

struct Preparation {
    // Set when the proxy answers without the upstream: a rejection, a parse
    // error, or a refusal of strict mode.
    std::optional<HttpResponse> answer;
    // Whether the body decoded as a request (`prepared.request` then holds it,
    // also when it is refused).
    bool decoded = false;
    // Strict mode's refusal, whose log line the handler writes.
    std::optional<TenancyRefusal> refusal;
    Prepared prepared;  // ready for the upstream unless `answer` is set
};

Preparation prepare(const ProxyState& state, Endpoint endpoint, std::string_view body);

struct Finished {
    HttpResponse response;
    // The exchange's or the answer's error the response reports, if any, for
    // the handler's log line.
    std::optional<vesk::Error> failure;
};

// The client's response to what the exchange gave: the -32603 error in the
// endpoint's envelope, or the answer client_answer writes from the verified
// body (which the response then owns, as its splices point into it).
Finished finish(const ProxyState& state, Endpoint endpoint, const Prepared& prepared,
                vesk::Result<UpstreamBody> exchanged);

}  // namespace vesk::proxy
