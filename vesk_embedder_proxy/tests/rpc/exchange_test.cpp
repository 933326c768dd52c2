// The exchange's pure steps as tables, without sockets: prepare (the client's
// body → the upstream's bytes, or the proxy's own answer) and finish (an
// upstream answer as read → the client's response), on both endpoints; and
// the method's rule, carried from one to the other.
#include "vesk/proxy/rpc/exchange.hpp"
#include "vesk/proxy/answer/client_answer.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"
#include "vesk/testing/spliced.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vesk::proxy {
namespace {

ProxyState state_of(TenancyPolicy tenancy = {}) {
    return ProxyState{"acme", "/nowhere.sock", UpstreamLimits{}, std::move(tenancy)};
}

std::string flat(const HttpResponse& r) {
    return vesk::testing::flat(r.body, r.splices);
}

struct PrepareCase {
    const char* name;
    Endpoint endpoint;
    std::string body;
    const char* method_rule;  // the rule carried, nullptr: none
    std::string upstream;     // the bytes to post; empty: answered at once
    unsigned status;          // of the proxy's own answer
    std::string answer;       // its body, or its start for reader texts
};

const PrepareCase prepare_cases[] = {
    {"rewritten", Endpoint::rpc, R"({"method":"search","params":["q",5,"docs"],"id":1})", "search",
     R"({"id":1,"jsonrpc":"2.0","method":"search","params":["q",5,"acme.docs"]})", 0, ""},
    {"unknown_forwarded", Endpoint::raw, R"(["1.0","a","foo.bar",{"namespace":"x"}])", nullptr,
     R"({"id":"a","jsonrpc":"1.0","method":"foo.bar","params":{"namespace":"x"}})", 0, ""},
    {"syntax_on_rpc", Endpoint::rpc, R"({"method":)", nullptr, "", 400,
     "Failed to parse the request body as JSON: method: EOF while parsing a value at line 1 column "
     "10"},
    {"shape_on_rpc", Endpoint::rpc, R"({"method":5})", nullptr, "", 422,
     "Failed to deserialize the JSON body into the target type: method: invalid type: integer "
     "`5`, expected a string at line 1 column 11"},
    {"parse_error_on_raw", Endpoint::raw, R"({"method":5})", nullptr, "", 200,
     R"({"error":{"code":-32700,"message":"Parse error: invalid type: integer `5`, expected a string at line 1 column 11"},"id":null,"jsonrpc":"2.0"})"},
    {"bad_utf8_on_raw", Endpoint::raw, "{\"method\":\"\xff\"}", nullptr, "", 400,
     "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 11"},
};

TEST(Exchange, Prepare) {
    const ProxyState state = state_of();
    for (const PrepareCase& c : prepare_cases) {
        const Preparation p = prepare(state, c.endpoint, c.body);
        if (c.upstream.empty()) {
            ASSERT_TRUE(p.answer.has_value()) << c.name;
            EXPECT_EQ(p.answer->status, c.status) << c.name;
            EXPECT_EQ(flat(*p.answer), c.answer) << c.name;
            continue;
        }
        ASSERT_FALSE(p.answer.has_value()) << c.name;
        EXPECT_TRUE(p.decoded);
        EXPECT_EQ(p.prepared.upstream_body, c.upstream) << c.name;
        if (c.method_rule == nullptr) {
            EXPECT_EQ(p.prepared.rule, nullptr) << c.name;
        } else {
            ASSERT_NE(p.prepared.rule, nullptr) << c.name;
            EXPECT_EQ(p.prepared.rule->name, c.method_rule);
        }
    }
}

TEST(Exchange, PrepareRefusesInStrictMode) {
    const ProxyState state = state_of(TenancyPolicy{true, {}});
    const Preparation rpc = prepare(state, Endpoint::rpc, R"({"method":"cache.clear","id":[2]})");
    ASSERT_TRUE(rpc.answer && rpc.refusal && rpc.decoded);
    EXPECT_EQ(flat(*rpc.answer),
              R"({"jsonrpc":"2.0","id":[2],"error":{"code":-32601,"message":"Method not found"}})");
    EXPECT_TRUE(rpc.prepared.upstream_body.empty());
    const Preparation raw = prepare(state, Endpoint::raw, R"({"method":"stats","params":["a/b"]})");
    ASSERT_TRUE(raw.answer && raw.refusal);
    EXPECT_EQ(
        flat(*raw.answer),
        R"x({"error":{"code":-32602,"message":"Invalid params: namespace holds a path separator (/ or \\)"},"id":null,"jsonrpc":"2.0"})x");
}

AnswerBuffer buffer_of(std::string_view text) {
    AnswerBuffer buffer;
    buffer.resize(text.size());
    if (!text.empty())
        std::memcpy(buffer.data(), text.data(), text.size());
    return buffer;
}

vesk::Result<UpstreamBody> read_as(std::string_view answer) {
    auto verified = verify_answer(buffer_of(answer));
    if (!verified)
        return post_answer_error(verified.error());
    return std::move(*verified);
}

std::string http(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

struct FinishCase {
    const char* name;
    const char* client;
    std::string upstream_answer;
    const char* rpc;
    const char* raw;
    bool failure;
};

const FinishCase finish_cases[] = {
    {"stripped", R"({"method":"stats","id":1})",
     http(R"({"id":1,"result":{"namespace":"acme.d","x":"acme.y"},"jsonrpc":"2.0"})"),
     R"({"jsonrpc":"2.0","id":1,"result":{"namespace":"d","x":"acme.y"}})",
     R"({"id":1,"jsonrpc":"2.0","result":{"namespace":"d","x":"acme.y"}})", false},
    {"listing", R"({"method":"namespace.list","id":1})",
     http(R"({"id":1,"result":[{"name":"acme.a"},{"name":"b.c"}],"other":1})"),
     R"({"jsonrpc":"2.0","id":1,"result":[{"name":"a"}]})", R"({"id":1,"result":[{"name":"a"}]})",
     false},
    {"foreign_id", R"({"method":"info","id":1})", http(R"({"id":2,"result":1})"),
     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Proxy upstream error: upstream answered with an id that is not the request's"}})",
     R"({"error":{"code":-32603,"message":"Proxy upstream error: upstream answered with an id that is not the request's"},"id":1,"jsonrpc":"2.0"})",
     true},
    {"withheld", R"({"method":"info"})", http(R"({"result":"other.x",)"),
     R"x({"jsonrpc":"2.0","error":{"code":-32603,"message":"Proxy upstream error: Failed to parse upstream JSON: EOF while parsing a value at line 1 column 20 (20 bytes withheld)"}})x",
     R"x({"error":{"code":-32603,"message":"Proxy upstream error: Failed to parse upstream JSON: EOF while parsing a value at line 1 column 20 (20 bytes withheld)"},"id":null,"jsonrpc":"2.0"})x",
     true},
    {"malformed", R"({"method":"info","id":"x"})", "HTTP/1.1 200 OK\r\n",
     R"({"jsonrpc":"2.0","id":"x","error":{"code":-32603,"message":"Proxy upstream error: Malformed HTTP response from upstream"}})",
     R"({"error":{"code":-32603,"message":"Proxy upstream error: Malformed HTTP response from upstream"},"id":"x","jsonrpc":"2.0"})",
     true},
};

TEST(Exchange, Finish) {
    const ProxyState state = state_of();
    for (const FinishCase& c : finish_cases) {
        for (const Endpoint endpoint : {Endpoint::rpc, Endpoint::raw}) {
            const Preparation p = prepare(state, endpoint, c.client);
            ASSERT_FALSE(p.answer.has_value()) << c.name;
            const Finished f = finish(state, endpoint, p.prepared, read_as(c.upstream_answer));
            EXPECT_EQ(f.response.status, 200u);
            EXPECT_EQ(flat(f.response), endpoint == Endpoint::rpc ? c.rpc : c.raw) << c.name;
            EXPECT_EQ(f.failure.has_value(), c.failure) << c.name;
            // Only an answer of another request marks its connection as
            // not to be reused.
            if (f.failure) {
                EXPECT_EQ(is_foreign_answer(*f.failure), std::string_view(c.name) == "foreign_id");
            }
        }
    }
}

// finish judges the answer by the rule prepare looked up, not by the method's
// name again.
TEST(Exchange, TheRuleIsCarriedFromPrepareToFinish) {
    const ProxyState state = state_of();
    Preparation p = prepare(state, Endpoint::rpc, R"({"method":"info","id":1})");
    ASSERT_FALSE(p.answer.has_value());
    EXPECT_EQ(p.prepared.rule, find_method("info"));
    const std::string listing = http(R"({"id":1,"result":[{"name":"acme.a"},{"name":"b.c"}]})");
    EXPECT_EQ(flat(finish(state, Endpoint::rpc, p.prepared, read_as(listing)).response),
              R"({"jsonrpc":"2.0","id":1,"result":[{"name":"a"},{"name":"b.c"}]})");
    p.prepared.rule = find_method("namespace.list");
    EXPECT_EQ(flat(finish(state, Endpoint::rpc, p.prepared, read_as(listing)).response),
              R"({"jsonrpc":"2.0","id":1,"result":[{"name":"a"}]})");
}

}  // namespace
}  // namespace vesk::proxy
