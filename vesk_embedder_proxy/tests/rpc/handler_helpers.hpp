#pragma once
// For the handlers' tests: a tenant's state over a socket path, a POST, and
// what a response must be.
#include "vesk/proxy/http/message.hpp"
#include "vesk/proxy/rpc/proxy_state.hpp"
#include "vesk/testing/spliced.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace vesk::proxy::testing {

// Tenant "acme", default limits; strict mode as `tenancy` says.
inline SharedState state_for(std::string upstream, TenancyPolicy tenancy = {}) {
    return std::make_shared<const ProxyState>(
        ProxyState{"acme", std::move(upstream), UpstreamLimits{}, std::move(tenancy)});
}

inline HttpRequest post(std::string target, std::string body) {
    return HttpRequest{
        "POST", std::move(target), {{"Content-Type", "application/json"}}, std::move(body)};
}

// The body of a request as the upstream received it.
inline std::string upstream_body_of(const std::string& request) {
    const auto at = request.find("\r\n\r\n");
    return at == std::string::npos ? "<no head>" : request.substr(at + 4);
}

inline void expect_json(const HttpResponse& r, unsigned status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, "Content-Type");
    EXPECT_EQ(r.headers[0].value, "application/json");
    EXPECT_EQ(vesk::testing::flat(r.body, r.splices), body);
}

inline void expect_text(const HttpResponse& r, unsigned status, const std::string& body_prefix) {
    EXPECT_EQ(r.status, status);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].value, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.substr(0, body_prefix.size()), body_prefix) << r.body;
}

}  // namespace vesk::proxy::testing
