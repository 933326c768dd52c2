#pragma once
// The route table: exact paths, method filters, 404 and 405, and the
// cross-origin policy around all of it. Pure: the server asks where a request
// goes and adds the policy's headers to whatever it answers.
#include "vesk/proxy/http/message.hpp"

#include <span>
#include <string_view>

namespace vesk::proxy {

enum class Route {
    Health,
    Rpc,
    RawRpc,
    OpenRpc,
    Discovery,
    Preflight,         // OPTIONS on any path: answered by the policy
    MethodNotAllowed,  // known path, other method: 405 with `allow`
    NotFound,
};

struct RouteMatch {
    Route route;
    bool head = false;            // a HEAD on a GET route: same answer without a body
    std::string_view allow = {};  // for MethodNotAllowed
};

// `target` is the request target as sent; its query, if any, is not part of the path.
RouteMatch match_route(std::string_view method, std::string_view target);

// Whether the route reads the request body (and so applies the body limit).
bool route_reads_body(Route route);

// The answers the table gives by itself.
HttpResponse preflight_response();
HttpResponse method_not_allowed(std::string_view allow);
HttpResponse not_found();

// The headers the cross-origin policy puts on every answer, after the
// handler's own.
std::span<const HeaderView> cors_headers();

}  // namespace vesk::proxy
