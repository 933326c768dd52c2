// Strict tenancy through both endpoints' handlers, against the scripted fake
// upstream: for every method of the table that strict mode judges, the
// audit's cases and the namespace rule, in the default mode, in strict mode
// and in strict mode with an allow-list, what reaches the upstream (the exact
// bytes, or nothing) and what the client gets instead.
#include "rpc/handler_helpers.hpp"
#include "upstream/upstream_fake.hpp"
#include "upstream/upstream_run.hpp"
#include "vesk/proxy/rpc/endpoints.hpp"
#include "vesk/testing/spliced.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vesk::proxy::testing {
namespace {

enum Verdict { forward, not_found, invalid_params };

struct StrictCase {
    const char* name;
    std::string client;    // the request, always with id 1
    std::string upstream;  // the body the upstream receives when it is forwarded
    Verdict plain;         // every case is forwarded without strict mode
    Verdict strict;
    Verdict allowed;  // strict, with allowed_methods below
};

const std::vector<std::string> allow_list = {"cache.clear", "logs.get", "embed", "foo.bar"};

std::string long_name(std::size_t bytes) {
    return std::string(bytes, 'n');
}

const StrictCase strict_cases[] = {
    // The audit's cases: names an upstream might normalise, calls without a
    // namespace rule, namespace text that escapes a directory.
    {"upper_case_variant", R"({"method":"INDEX.GET","params":["k","other.docs"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"INDEX.GET","params":["k","other.docs"]})", forward,
     not_found, not_found},
    {"nul_suffixed_variant", R"({"method":"kvs.get\u0000","params":{"namespace":"other"},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"kvs.get\u0000","params":{"namespace":"other"}})", forward,
     not_found, not_found},
    {"space_suffixed_variant", R"({"method":"index.clear ","params":["other.docs"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"index.clear ","params":["other.docs"]})", forward,
     not_found, not_found},
    {"logs_get_positional", R"({"method":"logs.get","params":["other.docs"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"logs.get","params":["other.docs"]})", forward, not_found,
     forward},
    {"embed_with_a_namespace", R"({"method":"embed","params":{"namespace":"other.docs"},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"embed","params":{"namespace":"other.docs"}})", forward,
     not_found, forward},
    {"cache_clear", R"({"method":"cache.clear","id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"cache.clear","params":null})", forward, not_found,
     forward},
    {"escaping_namespace", R"({"method":"search","params":["q",5,"x/../alpha.docs"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"search","params":["q",5,"acme.x/../alpha.docs"]})",
     forward, invalid_params, invalid_params},
    // Every method that reaches shared state.
    {"cache_stats", R"({"method":"cache.stats","id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"cache.stats","params":null})", forward, not_found,
     not_found},
    {"corpus_stats", R"({"method":"corpus.stats","params":[],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"corpus.stats","params":[]})", forward, not_found,
     not_found},
    {"corpus_download", R"({"method":"corpus.download","params":["wiki"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"corpus.download","params":["wiki"]})", forward, not_found,
     not_found},
    {"logs_clear", R"({"method":"logs.clear","id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"logs.clear","params":null})", forward, not_found,
     not_found},
    {"logs_stream", R"({"method":"logs.stream","params":{},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"logs.stream","params":{}})", forward, not_found,
     not_found},
    {"logs_get_without_params", R"({"method":"logs.get","id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"logs.get","params":null})", forward, not_found, forward},
    {"logs_get_without_a_namespace", R"({"method":"logs.get","params":{"lines":10},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"logs.get","params":{"lines":10}})", forward, not_found,
     forward},
    // Calls that stay within the tenant's namespaces, or touch none.
    {"logs_get_with_a_namespace", R"({"method":"logs.get","params":{"namespace":"d"},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"logs.get","params":{"namespace":"acme.d"}})", forward,
     forward, forward},
    {"logs_get_with_a_null_namespace",
     R"({"method":"logs.get","params":{"namespace":null},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"logs.get","params":{"namespace":"acme.default"}})",
     forward, forward, forward},
    {"info", R"({"method":"info","id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"info","params":null})", forward, forward, forward},
    {"health", R"({"method":"health","id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"health","params":null})", forward, forward, forward},
    {"embed", R"({"method":"embed","params":["text"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"embed","params":["text"]})", forward, forward, forward},
    {"rerank", R"({"method":"rerank","params":{"query":"q"},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"rerank","params":{"query":"q"}})", forward, forward,
     forward},
    {"namespace_list", R"({"method":"namespace.list","id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"namespace.list","params":null})", forward, forward,
     forward},
    {"stats_default", R"({"method":"stats","id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"stats","params":["acme.default"]})", forward, forward,
     forward},
    {"index_add", R"({"method":"index.add","params":[["t"],"docs"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"index.add","params":[["t"],"acme.docs"]})", forward,
     forward, forward},
    {"index_add_with_an_object", R"({"method":"index.add","params":{"namespace":"a/b"},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"index.add","params":[null,"acme.default"]})", forward,
     forward, forward},
    {"kvs_get", R"({"method":"kvs.get","params":{"namespace":"n.sub","key":"k"},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"kvs.get","params":{"key":"k","namespace":"acme.n.sub"}})",
     forward, forward, forward},
    {"prefixed_looking_namespace", R"({"method":"namespace.create","params":["other.x"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"namespace.create","params":["acme.other.x"]})", forward,
     forward, forward},
    {"non_string_namespace", R"({"method":"namespace.create","params":[42],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"namespace.create","params":["acme.default"]})", forward,
     forward, forward},
    {"empty_namespace", R"({"method":"kvs.list","params":{"namespace":""},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"kvs.list","params":{"namespace":"acme.default"}})",
     forward, forward, forward},
    {"longest_namespace", R"({"method":"stats","params":[")" + long_name(255) + R"("],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"stats","params":["acme.)" + long_name(255) + R"("]})",
     forward, forward, forward},
    {"unknown_method", R"({"method":"foo.bar","params":{"namespace":"x"},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"foo.bar","params":{"namespace":"x"}})", forward,
     not_found, forward},
    // Namespace text the rule refuses, in each place a namespace is named.
    {"too_long_namespace", R"({"method":"stats","params":[")" + long_name(256) + R"("],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"stats","params":["acme.)" + long_name(256) + R"("]})",
     forward, invalid_params, invalid_params},
    {"double_dot", R"({"method":"index.count","params":["a..b"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"index.count","params":["acme.a..b"]})", forward,
     invalid_params, invalid_params},
    {"dot_dot", R"({"method":"kvs.clear","params":{"namespace":".."},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"kvs.clear","params":{"namespace":"acme..."}})", forward,
     invalid_params, invalid_params},
    {"backslash", R"({"method":"corpus.load_batch","params":[1,2,3,"a\\b"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"corpus.load_batch","params":[1,2,3,"acme.a\\b"]})",
     forward, invalid_params, invalid_params},
    {"control_character", R"({"method":"vectors.get","params":[1,"a\u0000"],"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"vectors.get","params":[1,"acme.a\u0000"]})", forward,
     invalid_params, invalid_params},
    {"allowed_method_namespace_still_checked",
     R"({"method":"logs.get","params":{"namespace":"a/b"},"id":1})",
     R"({"id":1,"jsonrpc":"2.0","method":"logs.get","params":{"namespace":"acme.a/b"}})", forward,
     invalid_params, invalid_params},
};

std::string refusal(Verdict v, const StrictCase& c, bool rpc) {
    std::string error;
    if (v == not_found) {
        error = R"({"code":-32601,"message":"Method not found"})";
    } else {
        // The rule is named; the table of rules is the rewrite module's own test.
        error = R"({"code":-32602,"message":"Invalid params: namespace )";
        if (c.client.find(long_name(256)) != std::string::npos)
            error += "is longer than 255 bytes";
        else if (c.client.find("\\u0000") != std::string::npos)
            error += "holds a control character";
        else if (c.client.find('/') != std::string::npos ||
                 c.client.find("\\\\") != std::string::npos)
            error += R"(holds a path separator (/ or \\))";
        else
            error += R"(has an empty, \".\" or \"..\" segment between full stops)";
        error += "\"}";
    }
    return rpc ? R"({"jsonrpc":"2.0","id":1,"error":)" + error + "}"
               : R"({"error":)" + error + R"(,"id":1,"jsonrpc":"2.0"})";
}

TEST(StrictMode, WhatReachesTheUpstreamInEachMode) {
    const std::string answer_body = R"({"jsonrpc":"2.0","result":null,"id":1})";
    struct Mode {
        const char* name;
        TenancyPolicy policy;
        Verdict StrictCase::*verdict;
    };
    const Mode modes[] = {
        {"default", TenancyPolicy{}, &StrictCase::plain},
        {"strict", TenancyPolicy{true, {}}, &StrictCase::strict},
        {"strict with an allow-list", TenancyPolicy{true, allow_list}, &StrictCase::allowed},
    };
    for (const Mode& mode : modes) {
        std::vector<ScriptedAnswer> script;
        for (std::size_t i = 0; i < 2 * std::size(strict_cases); ++i)
            script.push_back(answer(http_answer(answer_body)));
        FakeUpstream fake(std::move(script));
        const SharedState state = state_for(fake.path(), mode.policy);
        std::vector<std::string> expected_upstream;
        for (const StrictCase& c : strict_cases) {
            const Verdict v = c.*mode.verdict;
            const HttpResponse rpc = run_jsonrpc(state, post("/rpc", c.client));
            const HttpResponse raw = run_raw(state, post("/", c.client));
            const std::string rpc_body = vesk::testing::flat(rpc.body, rpc.splices);
            const std::string raw_body = vesk::testing::flat(raw.body, raw.splices);
            EXPECT_EQ(rpc.status, 200u);
            EXPECT_EQ(raw.status, 200u);
            if (v == forward) {
                expected_upstream.push_back(c.upstream);
                expected_upstream.push_back(c.upstream);
                EXPECT_EQ(rpc_body, R"({"jsonrpc":"2.0","id":1,"result":null})")
                    << mode.name << " " << c.name;
                EXPECT_EQ(raw_body, R"({"id":1,"jsonrpc":"2.0","result":null})")
                    << mode.name << " " << c.name;
            } else {
                EXPECT_EQ(rpc_body, refusal(v, c, true)) << mode.name << " " << c.name;
                EXPECT_EQ(raw_body, refusal(v, c, false)) << mode.name << " " << c.name;
            }
        }
        const auto requests = fake.requests();
        std::vector<std::string> bodies;
        for (const std::string& r : requests)
            bodies.push_back(upstream_body_of(r));
        EXPECT_EQ(bodies, expected_upstream) << mode.name;
    }
}

// The refusal carries the client's id in each endpoint's envelope: none on
// /rpc and null on / for a request without one.
TEST(StrictMode, RefusalsUseEachEndpointsEnvelope) {
    FakeUpstream fake({});
    const SharedState state = state_for(fake.path(), TenancyPolicy{true, {}});
    const struct {
        const char* client;
        const char* rpc;
        const char* raw;
    } cases[] = {
        {R"({"method":"cache.clear"})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"}})",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":null,"jsonrpc":"2.0"})"},
        {R"(["2.0",{"b":[1],"a":"x"},"no.such"])",
         R"({"jsonrpc":"2.0","id":{"a":"x","b":[1]},"error":{"code":-32601,"message":"Method not found"}})",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":{"a":"x","b":[1]},"jsonrpc":"2.0"})"},
        {R"({"method":"stats","params":["."],"id":"s"})",
         R"({"jsonrpc":"2.0","id":"s","error":{"code":-32602,"message":"Invalid params: namespace has an empty, \".\" or \"..\" segment between full stops"}})",
         R"({"error":{"code":-32602,"message":"Invalid params: namespace has an empty, \".\" or \"..\" segment between full stops"},"id":"s","jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        const HttpResponse rpc = run_jsonrpc(state, post("/rpc", c.client));
        const HttpResponse raw = run_raw(state, post("/", c.client));
        EXPECT_EQ(vesk::testing::flat(rpc.body, rpc.splices), c.rpc);
        EXPECT_EQ(vesk::testing::flat(raw.body, raw.splices), c.raw);
    }
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vesk::proxy::testing
