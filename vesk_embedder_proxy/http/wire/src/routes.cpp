/*
 * Maps a request's method and target to a route through a fixed table of exact paths, and builds
 * the bodiless answers for requests that reach no handler. The target is first cut down to its
 * path; the method then selects the route or a refusal carrying the methods that path allows.
 */
#include "vesk/proxy/http/routes.hpp"

#include <algorithm>
#include <array>

namespace vesk::proxy {
namespace {

constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

struct Entry {
    std::string_view path;
    bool get;  // GET (and HEAD) route, else POST
    Route route;
};

// Paths must stay unique, because match_route settles the answer at the first entry whose path
// matches.
constexpr std::array<Entry, 5> table{{
    {"/health", true, Route::Health},
    {"/rpc", false, Route::Rpc},
    {"/", false, Route::RawRpc},
    {"/openrpc.json", true, Route::OpenRpc},
    {"/.well-known/veskservice.json", true, Route::Discovery},
}};

// The path of an origin-form or absolute-form target, without its query.
std::string_view path_of(std::string_view target) {
    if (target.starts_with("http://") || target.starts_with("https://")) {
        auto authority = target.find("//") + 2;
        auto slash = target.find('/', authority);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view target) {
    // Decided before the path is looked at, so OPTIONS on an unknown path is a preflight too, not
    // a 404.
    if (method == "OPTIONS")
        return {Route::Preflight};
    const auto path = path_of(target);
    // No route tunnels: CONNECT is not allowed on any target, and one that
    // names no path of the table is told every method the table has.
    if (method == "CONNECT" &&
        std::none_of(table.begin(), table.end(), [&](const Entry& e) { return e.path == path; }))
        return {Route::MethodNotAllowed, false, "GET,HEAD,POST"};
    // CONNECT on a listed path gets here and is refused with that path's own methods, such as
    // "POST" for /rpc.
    for (const auto& e : table) {
        if (e.path != path)
            continue;
        if (e.get) {
            if (method == "GET")
                return {e.route};
            if (method == "HEAD")
                return {e.route, true};
            return {Route::MethodNotAllowed, false, "GET,HEAD"};
        }
        if (method == "POST")
            return {e.route};
        return {Route::MethodNotAllowed, false, "POST"};
    }
    return {Route::NotFound};
}

bool route_reads_body(Route route) {
    return route == Route::Rpc || route == Route::RawRpc;
}

HttpResponse preflight_response() {
    HttpResponse r;
    r.headers = {{"access-control-allow-methods", "*"}, {"access-control-allow-headers", "*"}};
    return r;
}

HttpResponse method_not_allowed(std::string_view allow) {
    HttpResponse r;
    r.status = 405;
    r.headers = {{"allow", std::string(allow)}};
    return r;
}

HttpResponse not_found() {
    HttpResponse r;
    r.status = 404;
    return r;
}

// The array is static so that the returned span stays valid after the call.
std::span<const HeaderView> cors_headers() {
    static constexpr std::array<HeaderView, 2> headers{{
        {"access-control-allow-origin", "*"},
        {"vary", vary_value},
    }};
    return headers;
}

}  // namespace vesk::proxy
