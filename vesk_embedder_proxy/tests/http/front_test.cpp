// The front's decision on a request head, before any body is read.
#include "vesk/proxy/http/front.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::proxy {
namespace {

// The body stays empty, as the decision is made from the head alone.
HttpRequest head(std::string method, std::string target, std::vector<Header> headers) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    return r;
}

TEST(Front, Table) {
    const Header json{"Content-Type", "application/json"};
    const Header text{"content-type", "text/plain"};
    // The mixed case is deliberate: the value must be recognised whatever its case.
    const Header expect{"Expect", "100-Continue"};
    const Header chunked{"Transfer-Encoding", "chunked"};
    // Only adds the header line. The length that the limit is checked against comes from the
    // HeadFraming, so rows with `huge` can do without this header.
    const auto length = [](std::string n) { return Header{"Content-Length", std::move(n)}; };
    // The values are the HTTP version, the announced length if there is one, and whether a body
    // follows.
    const HeadFraming none{11, std::nullopt, false};
    const HeadFraming small{11, 5, true};
    // One byte over the limit, against `at_limit` below: the limit itself is still accepted.
    const HeadFraming huge{11, max_rpc_body_bytes + 1, true};
    const HeadFraming at_limit{11, max_rpc_body_bytes, true};
    // A chunked body announces no length, so the head gives nothing to compare with the limit and
    // no 413 can come at this point.
    const HeadFraming chunk{11, std::nullopt, true};
    struct Case {
        const char* name;
        HttpRequest request;
        HeadFraming framing;
        Route route;
        // Only an answer settled from the head. Health, 404 and 405 show 0 because the front
        // merely picks their route here.
        unsigned answer;  // 0: none
        BodyUse body;
        bool expect_continue;
    };
    // `keep` reads the body for the handler, `drop` reads it and throws it away, and `none` leaves
    // it alone. A client is told to continue only if its body will be read: with a 415, or without
    // a body as in the 404 row, the Expect header has no effect. The type is judged before the
    // size, so text over the limit gets 415 and not 413. The limit also holds on routes that have
    // no use for a body, as the OPTIONS row shows.
    const std::vector<Case> cases = {
        {"rpc json", head("POST", "/rpc", {json, length("5")}), small, Route::Rpc, 0, BodyUse::keep,
         false},
        {"rpc without a body still reads it", head("POST", "/rpc", {json}), none, Route::Rpc, 0,
         BodyUse::keep, false},
        {"rpc not json", head("POST", "/rpc", {text, length("5")}), small, Route::Rpc, 415,
         BodyUse::none, false},
        {"rpc no content type", head("POST", "/rpc", {length("5")}), small, Route::Rpc, 415,
         BodyUse::none, false},
        {"415 comes before 413", head("POST", "/rpc", {text}), huge, Route::Rpc, 415, BodyUse::none,
         false},
        {"rpc over the limit", head("POST", "/rpc", {json}), huge, Route::Rpc, 413, BodyUse::none,
         false},
        {"rpc at the limit", head("POST", "/rpc", {json}), at_limit, Route::Rpc, 0, BodyUse::keep,
         false},
        {"raw rpc any type", head("POST", "/", {text, chunked}), chunk, Route::RawRpc, 0,
         BodyUse::keep, false},
        {"rpc expects continue", head("POST", "/rpc", {json, expect}), small, Route::Rpc, 0,
         BodyUse::keep, true},
        {"no continue before a 415", head("POST", "/rpc", {text, expect}), small, Route::Rpc, 415,
         BodyUse::none, false},
        {"health", head("GET", "/health", {}), none, Route::Health, 0, BodyUse::none, false},
        {"health with a body drops it", head("GET", "/health", {length("5")}), small, Route::Health,
         0, BodyUse::drop, false},
        {"head with a chunked body", head("HEAD", "/health", {chunked, expect}), chunk,
         Route::Health, 0, BodyUse::drop, true},
        {"options with a huge body", head("OPTIONS", "/x", {}), huge, Route::Preflight, 413,
         BodyUse::none, false},
        {"405 drops its body first", head("GET", "/rpc", {length("5")}), small,
         Route::MethodNotAllowed, 0, BodyUse::drop, false},
        {"404 without a body", head("GET", "/nope", {expect}), none, Route::NotFound, 0,
         BodyUse::none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FrontDecision d = decide_front(c.request, c.framing);
        // An ASSERT, because the remaining fields mean nothing once the framing has been refused.
        ASSERT_FALSE(d.framing_problem) << *d.framing_problem;
        EXPECT_EQ(d.match.route, c.route);
        // A missing answer is mapped to 0, the table's value for none.
        EXPECT_EQ(d.answer ? d.answer->status : 0u, c.answer);
        EXPECT_EQ(d.body, c.body);
        EXPECT_EQ(d.expect_continue, c.expect_continue);
    }
}

TEST(Front, FramingIsJudgedFromEveryHeaderLineInAnyCase) {
    const HeadFraming some{11, std::nullopt, true};
    // Returns the framing problem for a POST to /rpc with these headers. The prepared framing is
    // the same each time apart from the version, so a refusal stems from the header lines or the
    // version.
    const auto problem = [&](std::vector<Header> headers, unsigned version = 11) {
        HeadFraming f = some;
        f.version = version;
        return decide_front(head("POST", "/rpc", std::move(headers)), f).framing_problem;
    };
    EXPECT_EQ(problem({{"transfer-encoding", "gzip"}}),
              "Transfer-Encoding must be exactly `chunked`");
    // These three check only that there is a problem: both kinds of framing at once, two lengths
    // whose names differ in case, and chunked on HTTP/1.0.
    EXPECT_TRUE(problem({{"TRANSFER-ENCODING", "chunked"}, {"content-length", "5"}}));
    EXPECT_TRUE(problem({{"Content-Length", "5"}, {"Content-length", "5"}}));
    EXPECT_TRUE(problem({{"Transfer-Encoding", "chunked"}}, 10));
    // Blanks around the value are trimmed before it is compared.
    EXPECT_FALSE(problem({{"Transfer-Encoding", " chunked "}}));
    // One line more than the limit. The message must be about the number of headers, not about
    // duplicates, although the lines also repeat each other.
    std::vector<Header> many(max_framing_headers + 1, Header{"Content-Length", "1"});
    EXPECT_EQ(problem(many), "too many Content-Length headers");
    // A refused framing decides nothing else.
    const auto d = decide_front(head("POST", "/rpc", {{"Transfer-Encoding", "gzip"}}), some);
    // The request has no Content-Type and would otherwise get a 415. That no answer is set shows
    // that the framing is judged first.
    EXPECT_FALSE(d.answer);
    EXPECT_EQ(d.body, BodyUse::none);
}

}  // namespace
}  // namespace vesk::proxy
