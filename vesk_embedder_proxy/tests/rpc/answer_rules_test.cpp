// What of an upstream answer may reach the client, through both handlers
// against the scripted fake upstream: a namespace listing only filtered and in
// its envelope, whatever the read boundaries; no body that failed to parse,
// for any method; and only the answer that carries the request's id.
#include "rpc/handler_helpers.hpp"
#include "upstream/upstream_fake.hpp"
#include "upstream/upstream_run.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/rpc/endpoints.hpp"
#include "vesk/proxy/rpc/jsonrpc_request.hpp"
#include "vesk/testing/spliced.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vesk::proxy::testing {
namespace {

// Namespace listings through both endpoints, each answer fed split at every
// byte offset (the handler takes the text path where it can, the document
// path where it must): a name holding the chunked marker, a character split
// across chunks, a listing that is not an array, members beside the envelope's
// own, answers that are not objects, and listings that cannot be parsed, whose
// error shows none of the tenants' names.
struct ListingCase {
    const char* name;
    std::string upstream_answer;
    std::string rpc;
    std::string raw;
};

const std::string list_request = R"({"jsonrpc":"2.0","method":"namespace.list","id":9})";

std::string listing_error(const std::string& message) {
    return R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Proxy upstream error: )" +
           message + "\"}}";
}

std::string raw_listing_error(const std::string& message) {
    return R"({"error":{"code":-32603,"message":"Proxy upstream error: )" + message +
           R"("},"id":9,"jsonrpc":"2.0"})";
}

const std::string not_an_array = "namespace.list result from upstream is not an array";
const std::string not_an_object = "namespace.list answer from upstream is not an object";

const ListingCase listing_cases[] = {
    {"marker_in_a_name",
     http_answer(R"({"jsonrpc":"2.0","result":[{"name":"acme.transfer-encoding: chunked"},)"
                 R"({"name":"other.Transfer-Encoding: chunked"}],"id":9})"),
     R"({"jsonrpc":"2.0","id":9,"result":[{"name":"transfer-encoding: chunked"}]})",
     R"({"id":9,"jsonrpc":"2.0","result":[{"name":"transfer-encoding: chunked"}]})"},
    {"character_split_across_chunks",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "14\r\n{\"result\":[{\"name\":\"\r\n9\r\nacme.caf\xc3\r\n1\r\n\xa9\r\n"
     "B\r\n\"}],\"id\":9}\r\n0\r\n\r\n",
     "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":[{\"name\":\"caf\xc3\xa9\"}]}",
     "{\"id\":9,\"result\":[{\"name\":\"caf\xc3\xa9\"}]}"},
    {"null_stays_null", http_answer(R"({"result":null,"id":9})"),
     R"({"jsonrpc":"2.0","id":9,"result":null})", R"({"id":9,"result":null})"},
    {"object_is_refused",
     http_answer(R"({"result":{"namespaces":[{"name":"other.secret"}]},"id":9})"),
     listing_error(not_an_array), raw_listing_error(not_an_array)},
    {"string_is_refused", http_answer(R"({"result":"other.secret","id":9})"),
     listing_error(not_an_array), raw_listing_error(not_an_array)},
    // Only the envelope's members pass; one beside them could list everyone.
    {"members_beside_the_envelope_are_dropped",
     http_answer(R"({"all":[{"name":"other.secret"}],"jsonrpc":"2.0","id":9,)"
                 R"("result":[{"name":"acme.a"},{"name":"other.secret"}],"trace":"other.secret"})"),
     R"({"jsonrpc":"2.0","id":9,"result":[{"name":"a"}]})",
     R"({"id":9,"jsonrpc":"2.0","result":[{"name":"a"}]})"},
    {"error_answer_keeps_its_error_only",
     http_answer(R"({"error":{"code":-1,"message":"no"},"id":9,"seen":["other.secret"]})"),
     R"({"jsonrpc":"2.0","id":9,"error":{"code":-1,"message":"no"}})",
     R"({"error":{"code":-1,"message":"no"},"id":9})"},
    // A bare array of names, or a batch, has no envelope to filter: refused
    // on POST /; POST /rpc answers such an answer with the envelope alone.
    {"bare_array_is_refused", http_answer(R"([{"name":"acme.a"},{"name":"other.secret"}])"),
     R"({"jsonrpc":"2.0"})", raw_listing_error(not_an_object)},
    {"batch_is_refused",
     http_answer(R"([{"jsonrpc":"2.0","id":9,"result":[{"name":"other.secret"}]}])"),
     R"({"jsonrpc":"2.0"})", raw_listing_error(not_an_object)},
    {"nan_is_withheld", http_answer(R"({"result":[{"name":"other.secret","score":NaN}]})"),
     listing_error("Failed to parse upstream JSON: expected value at line 1 column 43 (48 "
                   "bytes withheld)"),
     raw_listing_error("Failed to parse upstream JSON: expected value at line 1 column 43 (48 "
                       "bytes withheld)")},
    {"lone_surrogate_is_withheld", http_answer(R"({"result":[{"name":"other.secret\ud800"}]})"),
     listing_error("Failed to parse upstream JSON: unexpected end of hex escape at line 1 "
                   "column 39 (42 bytes withheld)"),
     raw_listing_error("Failed to parse upstream JSON: unexpected end of hex escape at line 1 "
                       "column 39 (42 bytes withheld)")},
    {"too_deep_is_withheld",
     http_answer(R"({"result":[{"name":"other.secret","meta":)" + std::string(130, '[') +
                 std::string(130, ']') + "}]}"),
     listing_error("Failed to parse upstream JSON: recursion limit exceeded at line 1 column 167 "
                   "(304 bytes withheld)"),
     raw_listing_error("Failed to parse upstream JSON: recursion limit exceeded at line 1 "
                       "column 167 (304 bytes withheld)")},
};

TEST(Endpoints, NamespaceListingsWhateverTheReadBoundaries) {
    for (const ListingCase& c : listing_cases) {
        for (const bool rpc : {true, false}) {
            std::vector<ScriptedAnswer> script;
            for (std::size_t offset = 0; offset <= c.upstream_answer.size(); ++offset)
                script.push_back(split_answer(c.upstream_answer, offset));
            FakeUpstream fake(std::move(script));
            const SharedState state = state_for(fake.path());
            for (std::size_t offset = 0; offset <= c.upstream_answer.size(); ++offset) {
                const HttpResponse r = rpc ? run_jsonrpc(state, post("/rpc", list_request))
                                           : run_raw(state, post("/", list_request));
                const std::string body = vesk::testing::flat(r.body, r.splices);
                ASSERT_EQ(body, rpc ? c.rpc : c.raw)
                    << c.name << (rpc ? " /rpc" : " /") << " at offset " << offset;
                EXPECT_EQ(body.find("secret"), std::string::npos) << c.name;
            }
        }
    }
}

// No method's error shows the body that failed to parse: a lenient server's
// NaN next to another tenant's name, or an answer cut short, is described by
// the reader's problem and counted.
TEST(Endpoints, EveryMethodWithholdsTheBodyThatFailedToParse) {
    const std::string nan = R"({"result":[{"name":"other.secret","score":NaN}],"id":9})";
    // Most of a long answer, the rest never sent.
    const std::string cut = R"({"id":9,"result":{"text":"other.secret )" + std::string(100000, 'x');
    const std::pair<std::string, std::string> bodies[] = {
        {nan, "expected value at line 1 column 43 (55 bytes withheld)"},
        {cut, "EOF while parsing a string at line 1 column 100039 (100039 bytes withheld)"},
    };
    for (const char* method : {"info", "stats", "kvs.get", "no.such.method", "namespace.list"}) {
        for (const auto& [body, problem] : bodies) {
            FakeUpstream fake({answer(http_answer(body)), answer(http_answer(body))});
            const SharedState state = state_for(fake.path());
            const std::string request =
                std::string(R"({"jsonrpc":"2.0","id":9,"method":")") + method + "\"}";
            const std::string message = "Failed to parse upstream JSON: " + problem;
            expect_json(run_jsonrpc(state, post("/rpc", request)), 200, listing_error(message));
            expect_json(run_raw(state, post("/", request)), 200, raw_listing_error(message));
        }
    }
}

// The answer must carry the id the proxy sent, compared as JSON values; an
// error answer with a null id is the server's way of saying it could not read
// the id, and passes.
struct IdCase {
    const char* name;
    const char* client;
    std::string upstream_answer;
    const char* rpc;  // what /rpc answers; nullptr: the foreign-answer error
    const char* raw;
};

const IdCase id_cases[] = {
    {"same_number", R"({"method":"info","id":1})", R"({"id":1,"result":2})",
     R"({"jsonrpc":"2.0","id":1,"result":2})", R"({"id":1,"result":2})"},
    {"same_number_written_otherwise", R"({"method":"info","id":1})", R"({"id":1.0,"result":2})",
     R"({"jsonrpc":"2.0","id":1.0,"result":2})", R"({"id":1.0,"result":2})"},
    {"same_string_escaped", R"({"method":"info","id":"ab"})", R"({"id":"ab","result":2})",
     R"({"jsonrpc":"2.0","id":"ab","result":2})", R"({"id":"ab","result":2})"},
    {"same_object_in_another_order", R"({"method":"info","id":{"a":1,"b":[true]}})",
     R"({"id":{"b":[true],"a":1},"result":2})",
     R"({"jsonrpc":"2.0","id":{"a":1,"b":[true]},"result":2})",
     R"({"id":{"a":1,"b":[true]},"result":2})"},
    {"last_of_repeated_ids_counts", R"({"method":"info","id":1})", R"({"id":99,"result":2,"id":1})",
     R"({"jsonrpc":"2.0","id":1,"result":2})", R"({"id":1,"result":2})"},
    {"request_without_id_answered_with_null", R"({"method":"info"})", R"({"id":null,"result":2})",
     R"({"jsonrpc":"2.0","id":null,"result":2})", R"({"id":null,"result":2})"},
    {"error_with_null_id", R"({"method":"info","id":1})",
     R"({"id":null,"error":{"code":-32700,"message":"bad"}})",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad"}})",
     R"({"error":{"code":-32700,"message":"bad"},"id":null})"},
    {"another_number", R"({"method":"info","id":1})", R"({"id":99,"result":"other.x"})", nullptr,
     nullptr},
    {"number_as_a_string", R"({"method":"info","id":1})", R"({"id":"1","result":2})", nullptr,
     nullptr},
    {"another_object", R"({"method":"info","id":{"a":1}})", R"({"id":{"a":1,"b":2},"result":2})",
     nullptr, nullptr},
    {"result_with_null_id", R"({"method":"info","id":1})", R"({"id":null,"result":2})", nullptr,
     nullptr},
    {"no_id_at_all", R"({"method":"stats","id":1})", R"({"result":{"namespace":"acme.x"}})",
     nullptr, nullptr},
    {"error_with_another_id", R"({"method":"info","id":1})",
     R"({"id":2,"error":{"code":1,"message":"m"}})", nullptr, nullptr},
    {"id_given_to_a_request_without_one", R"({"method":"info"})", R"({"id":7,"result":2})", nullptr,
     nullptr},
    {"listing_of_another_request", R"({"method":"namespace.list","id":1})",
     R"({"id":2,"result":[{"name":"acme.a"}]})", nullptr, nullptr},
};

TEST(Endpoints, TheAnswerMustCarryTheRequestsId) {
    const std::string foreign =
        R"("error":{"code":-32603,"message":"Proxy upstream error: upstream answered with an id that is not the request's"})";
    for (const IdCase& c : id_cases) {
        // Also with a long result, which the text path writes.
        std::string pad = "1";
        for (int i = 0; i < 1000; ++i)
            pad += ",1";
        std::string long_answer(c.upstream_answer);
        long_answer.insert(1, R"("pad":[)" + pad + "],");
        FakeUpstream fake({answer(http_answer(c.upstream_answer)),
                           answer(http_answer(c.upstream_answer)), answer(http_answer(long_answer)),
                           answer(http_answer(long_answer))});
        const SharedState state = state_for(fake.path());
        const HttpResponse rpc = run_jsonrpc(state, post("/rpc", c.client));
        const HttpResponse raw = run_raw(state, post("/", c.client));
        const HttpResponse long_rpc = run_jsonrpc(state, post("/rpc", c.client));
        const HttpResponse long_raw = run_raw(state, post("/", c.client));
        if (c.rpc != nullptr) {
            expect_json(rpc, 200, c.rpc);
            expect_json(raw, 200, c.raw);
            EXPECT_EQ(vesk::testing::flat(long_rpc.body, long_rpc.splices), c.rpc) << c.name;
            EXPECT_NE(vesk::testing::flat(long_raw.body, long_raw.splices).find(R"("pad":[1,1,1,)"),
                      std::string::npos)
                << c.name;
            continue;
        }
        // The error carries the client's own id, in each endpoint's envelope.
        auto decoded = decode_request(c.client);
        ASSERT_TRUE(decoded.has_value());
        const std::string id =
            decoded->id.is_null() ? "" : vesk::json::to_sorted_string(decoded->id);
        const std::string want_rpc =
            R"({"jsonrpc":"2.0")" + (id.empty() ? "" : R"(,"id":)" + id) + "," + foreign + "}";
        const std::string want_raw =
            "{" + foreign + R"(,"id":)" + (id.empty() ? "null" : id) + R"(,"jsonrpc":"2.0"})";
        for (const HttpResponse* r : {&rpc, &long_rpc})
            expect_json(*r, 200, want_rpc);
        for (const HttpResponse* r : {&raw, &long_raw})
            expect_json(*r, 200, want_raw);
    }
}

}  // namespace
}  // namespace vesk::proxy::testing
