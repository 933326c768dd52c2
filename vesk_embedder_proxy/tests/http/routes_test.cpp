/*
 * Pins down how a request line becomes a routing decision and which headers the policy replies
 * carry. A table of method and target pairs runs through match_route, and each row compares the
 * route, the HEAD flag and the Allow list. A second test reads the not-found, CORS and preflight
 * replies directly and shares no state with the first.
 */
#include "vesk/proxy/http/routes.hpp"

#include <gtest/gtest.h>

namespace vesk::proxy {
namespace {

TEST(Routes, Table) {
    struct Case {
        const char* method;
        const char* target;
        Route route;
        bool head;
        std::string_view allow;
    };
    // Matching ignores the query and any scheme and host but is otherwise exact: "/health/" and
    // "/HEALTH" are not found, and an absolute target without a path counts as "/". OPTIONS gives
    // Preflight even for "/missing", and lower-case "get" is refused with an Allow list.
    const std::vector<Case> cases = {
        {"GET", "/health", Route::Health, false, ""},
        {"HEAD", "/health", Route::Health, true, ""},
        {"GET", "/health?probe=1", Route::Health, false, ""},
        {"POST", "/health", Route::MethodNotAllowed, false, "GET,HEAD"},
        {"POST", "/rpc", Route::Rpc, false, ""},
        {"GET", "/rpc", Route::MethodNotAllowed, false, "POST"},
        {"HEAD", "/rpc", Route::MethodNotAllowed, false, "POST"},
        {"POST", "/", Route::RawRpc, false, ""},
        {"GET", "/", Route::MethodNotAllowed, false, "POST"},
        {"GET", "/openrpc.json", Route::OpenRpc, false, ""},
        {"DELETE", "/openrpc.json", Route::MethodNotAllowed, false, "GET,HEAD"},
        {"GET", "/.well-known/veskservice.json", Route::Discovery, false, ""},
        {"OPTIONS", "/rpc", Route::Preflight, false, ""},
        {"OPTIONS", "/missing", Route::Preflight, false, ""},
        {"GET", "/missing", Route::NotFound, false, ""},
        {"GET", "/health/", Route::NotFound, false, ""},
        {"POST", "/rpc/", Route::NotFound, false, ""},
        {"GET", "/HEALTH", Route::NotFound, false, ""},
        {"get", "/health", Route::MethodNotAllowed, false, "GET,HEAD"},
        {"GET", "http://localhost/health", Route::Health, false, ""},
        {"POST", "http://localhost", Route::RawRpc, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto m = match_route(c.method, c.target);
        EXPECT_EQ(m.route, c.route);
        EXPECT_EQ(m.head, c.head);
        EXPECT_EQ(m.allow, c.allow);
    }
}

TEST(Routes, PolicyHeaders) {
    auto r = not_found();
    EXPECT_EQ(r.status, 404u);
    EXPECT_TRUE(r.body.empty());
    const auto cors = cors_headers();
    // Stops here on a wrong count, because the indexing below would read past the end.
    ASSERT_EQ(cors.size(), 2u);
    EXPECT_EQ(cors[0].name, "access-control-allow-origin");
    EXPECT_EQ(cors[0].value, "*");
    EXPECT_EQ(cors[1].name, "vary");
    EXPECT_EQ(cors[1].value,
              "origin, access-control-request-method, access-control-request-headers");
    auto p = preflight_response();
    EXPECT_EQ(p.status, 200u);
    EXPECT_EQ(p.headers.size(), 2u);
}

}  // namespace
}  // namespace vesk::proxy
