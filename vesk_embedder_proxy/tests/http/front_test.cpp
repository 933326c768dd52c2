// The front's decision on a request head, before any body is read.
#include "vesk/proxy/http/front.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::proxy {
namespace {

// A request head with the Host every HTTP/1.1 request needs, after `headers`.
HttpRequest head(std::string method, std::string target, std::vector<Header> headers) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.headers.push_back({"Host", "localhost"});
    return r;
}

TEST(Front, Table) {
    const Header json{"Content-Type", "application/json"};
    const Header text{"content-type", "text/plain"};
    const Header expect{"Expect", "100-Continue"};
    const Header chunked{"Transfer-Encoding", "chunked"};
    const auto length = [](std::string n) { return Header{"Content-Length", std::move(n)}; };
    const HeadFraming none{11, std::nullopt, false};
    const HeadFraming small{11, 5, true};
    const HeadFraming huge{11, max_rpc_body_bytes + 1, true};
    const HeadFraming at_limit{11, max_rpc_body_bytes, true};
    const HeadFraming chunk{11, std::nullopt, true};
    const HeadFraming small_10{10, 5, true};
    struct Case {
        const char* name;
        HttpRequest request;
        HeadFraming framing;
        Route route;
        unsigned answer;  // 0: none
        BodyUse body;
        bool expect_continue;
    };
    const std::vector<Case> cases = {
        {"rpc json", head("POST", "/rpc", {json, length("5")}), small, Route::Rpc, 0, BodyUse::keep,
         false},
        {"rpc without a body still reads it", head("POST", "/rpc", {json}), none, Route::Rpc, 0,
         BodyUse::keep, false},
        {"rpc not json drops its body", head("POST", "/rpc", {text, length("5")}), small,
         Route::Rpc, 415, BodyUse::drop, false},
        {"rpc no content type drops its body", head("POST", "/rpc", {length("5")}), small,
         Route::Rpc, 415, BodyUse::drop, false},
        {"rpc not json, chunked", head("POST", "/rpc", {text, chunked}), chunk, Route::Rpc, 415,
         BodyUse::drop, false},
        {"rpc not json, no body", head("POST", "/rpc", {text}), none, Route::Rpc, 415,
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
        {"no continue to HTTP/1.0", head("POST", "/rpc", {json, expect}), small_10, Route::Rpc, 0,
         BodyUse::keep, false},
        {"no continue to HTTP/1.0 on a dropped body", head("GET", "/x", {expect}), small_10,
         Route::NotFound, 0, BodyUse::drop, false},
        {"connect to an authority", head("CONNECT", "example.com:443", {}), none,
         Route::MethodNotAllowed, 0, BodyUse::none, false},
        {"connect to a path", head("CONNECT", "/rpc", {}), none, Route::MethodNotAllowed, 0,
         BodyUse::none, false},
        {"options asterisk", head("OPTIONS", "*", {}), none, Route::Preflight, 0, BodyUse::none,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FrontDecision d = decide_front(c.request, c.framing);
        ASSERT_FALSE(d.refusal) << d.refusal->reason;
        EXPECT_EQ(d.match.route, c.route);
        EXPECT_EQ(d.answer ? d.answer->status : 0u, c.answer);
        EXPECT_EQ(d.body, c.body);
        EXPECT_EQ(d.expect_continue, c.expect_continue);
    }
}

TEST(Front, FramingIsJudgedFromEveryHeaderLineInAnyCase) {
    const HeadFraming some{11, std::nullopt, true};
    const auto problem = [&](std::vector<Header> headers, unsigned version = 11) {
        HeadFraming f = some;
        f.version = version;
        const auto d = decide_front(head("POST", "/rpc", std::move(headers)), f);
        return d.refusal ? d.refusal->reason : std::string();
    };
    EXPECT_EQ(problem({{"transfer-encoding", "chunked, chunked"}}),
              "Transfer-Encoding must be exactly `chunked`");
    EXPECT_NE(problem({{"TRANSFER-ENCODING", "chunked"}, {"content-length", "5"}}), "");
    EXPECT_NE(problem({{"Content-Length", "5"}, {"Content-length", "5"}}), "");
    EXPECT_NE(problem({{"Transfer-Encoding", "chunked"}}, 10), "");
    EXPECT_EQ(problem({{"Transfer-Encoding", " chunked "}}), "");
    std::vector<Header> many(max_framing_headers + 1, Header{"Content-Length", "1"});
    EXPECT_EQ(problem(many), "too many Content-Length headers");
    // A refused framing decides nothing else.
    const auto d = decide_front(head("POST", "/rpc", {{"Transfer-Encoding", "gzip"}}), some);
    EXPECT_FALSE(d.answer);
    EXPECT_EQ(d.body, BodyUse::none);
}

// Heads refused outright, before routing: the status and the answer's text.
TEST(Front, RefusalTable) {
    const HeadFraming none{11, std::nullopt, false};
    const HeadFraming none_10{10, std::nullopt, false};
    const auto bare = [](std::string method, std::string target, std::vector<Header> headers) {
        HttpRequest r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.headers = std::move(headers);
        return r;
    };
    struct Case {
        const char* name;
        HttpRequest request;
        HeadFraming framing;
        unsigned status;  // 0: not refused
        const char* body;
    };
    const std::vector<Case> cases = {
        {"no host on 1.1", bare("GET", "/health", {}), none, 400,
         "Bad request: missing Host header"},
        {"two hosts", bare("GET", "/health", {{"Host", "a"}, {"host", "a"}}), none, 400,
         "Bad request: more than one Host header"},
        {"invalid host", bare("GET", "/health", {{"Host", "a b"}}), none, 400,
         "Bad request: invalid Host header"},
        {"host with a path", bare("GET", "/health", {{"Host", "a/b"}}), none, 400,
         "Bad request: invalid Host header"},
        {"empty host is allowed", bare("GET", "/health", {{"Host", ""}}), none, 0, ""},
        {"no host on 1.0 is fine", bare("GET", "/health", {}), none_10, 0, ""},
        {"asterisk on GET", head("GET", "*", {}), none, 400,
         "Bad request: asterisk-form target on a method other than OPTIONS"},
        {"asterisk on POST", head("POST", "*", {}), none, 400,
         "Bad request: asterisk-form target on a method other than OPTIONS"},
        {"authority on GET", head("GET", "example.com:443", {}), none, 400,
         "Bad request: authority-form target on a method other than CONNECT"},
        {"authority on OPTIONS", head("OPTIONS", "example.com:443", {}), none, 400,
         "Bad request: authority-form target on a method other than CONNECT"},
        {"unknown coding",
         head("POST", "/", {{"Transfer-Encoding", "gzip, chunked"}}),
         {11, std::nullopt, true},
         501,
         "Not implemented: unknown transfer coding `gzip`"},
        {"framing before host",
         bare("POST", "/", {{"Content-Length", "1, 1"}}),
         {11, std::nullopt, true},
         400,
         "Bad request framing: malformed Content-Length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FrontDecision d = decide_front(c.request, c.framing);
        ASSERT_EQ(d.refusal ? d.refusal->response.status : 0u, c.status);
        if (d.refusal) {
            EXPECT_EQ(d.refusal->response.body, c.body);
            EXPECT_FALSE(d.answer);
            EXPECT_EQ(d.body, BodyUse::none);
        }
    }
}

TEST(Front, ConnectIsToldTheMethodsOfItsTarget) {
    const HeadFraming none{11, std::nullopt, false};
    EXPECT_EQ(decide_front(head("CONNECT", "example.com:443", {}), none).match.allow,
              "GET,HEAD,POST");
    EXPECT_EQ(decide_front(head("CONNECT", "/rpc", {}), none).match.allow, "POST");
    EXPECT_EQ(decide_front(head("CONNECT", "/health", {}), none).match.allow, "GET,HEAD");
}

// keep_alive, body_consumed, draining, unread → what becomes of the connection.
TEST(Front, AfterAnswer) {
    struct Case {
        bool keep_alive, body_consumed, draining, unread;
        AfterAnswer after;
    };
    const std::vector<Case> cases = {
        {true, true, false, false, AfterAnswer::keep},
        {true, true, false, true, AfterAnswer::keep},  // a pipelined request: served next
        {false, true, false, false, AfterAnswer::close},
        {false, true, false, true, AfterAnswer::linger},
        {true, true, true, false, AfterAnswer::close},  // after a shutdown signal
        {true, true, true, true, AfterAnswer::linger},
        {true, false, false, false, AfterAnswer::linger},  // a body left unread
        {false, false, false, false, AfterAnswer::linger},
        {true, false, true, false, AfterAnswer::linger},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(after_answer(c.keep_alive, c.body_consumed, c.draining, c.unread), c.after)
            << c.keep_alive << c.body_consumed << c.draining << c.unread;
    }
}

}  // namespace
}  // namespace vesk::proxy
