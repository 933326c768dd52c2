/*
 * Drives the JSON-RPC layer with request bodies as text and checks the answers, with no sockets or
 * HTTP involved. Two helpers carry most tests: one sends a body and parses the answer, the other
 * also insists on success and hands back the result member. State lives in a Store made by each
 * test, so requests within a test build on one another while tests stay independent. Where key
 * order or number spelling matters, the raw answer text is compared instead of the parsed value.
 */
#include "dispatch.hpp"
#include "methods.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <set>
#include <string>

namespace vesk::standin {
namespace {

namespace json = boost::json;

// One call through the JSON-RPC layer; the answer parsed back.
json::object call(Store& store, std::string_view body) {
    // The expectations here report but do not stop. An answer that is not an object is first
    // printed by the failed check, and then as_object throws, which ends the test.
    const std::string answer = handle_rpc_body(store, body);
    json::value v = json::parse(answer);
    EXPECT_TRUE(v.is_object()) << answer;
    EXPECT_EQ(v.as_object().at("jsonrpc"), "2.0") << answer;
    return v.as_object();
}

// For an answer without a result this returns null after the failure is recorded, so the caller's
// comparison fails too instead of reading a missing member.
json::value result_of(Store& store, std::string_view body) {
    json::object answer = call(store, body);
    EXPECT_FALSE(answer.contains("error")) << body << " -> " << json::serialize(answer);
    return answer.contains("result") ? answer["result"] : json::value();
}

// The id is a JSON value rather than a number because the answer must return whatever the client
// sent, be it null, a number, a string or an object.
struct ErrorCase {
    std::string body;
    std::int64_t code;
    json::value id;
};

TEST(StandinRpc, ErrorsAreJsonRpcErrorObjects) {
    // A body that cannot be parsed is answered with a null id, even where an id is visible in the
    // text, as in the second case. Valid JSON that is not a request object is -32600, also with a
    // null id for the array. An unknown name gives -32601, and names are case-sensitive, so
    // "Search" is unknown. The rest are known methods with bad arguments, -32602. Note that a null
    // query is refused although a null k is accepted elsewhere, and that kvs.set without a value
    // is refused although an explicit null is stored.
    const ErrorCase cases[] = {
        {"not json", -32700, nullptr},
        {R"({"id":1,"method":"info")", -32700, nullptr},
        {"[1,2]", -32600, nullptr},
        {R"({"id":3})", -32600, 3},
        {R"({"id":3,"method":5})", -32600, 3},
        {R"({"id":"x","method":"nope"})", -32601, "x"},
        {R"({"id":4,"method":"vectors.add","params":[[],"n"]})", -32601, 4},
        {R"({"id":5,"method":"Search","params":["q"]})", -32601, 5},
        {R"({"id":6,"method":"search","params":[5,null,"n"]})", -32602, 6},
        {R"({"id":6,"method":"search","params":[null,null,"n"]})", -32602, 6},
        {R"({"id":7,"method":"search","params":["q",-1,"n"]})", -32602, 7},
        {R"({"id":7,"method":"search","params":["q",2.5,"n"]})", -32602, 7},
        {R"({"id":8,"method":"namespace.create","params":[42]})", -32602, 8},
        {R"({"id":9,"method":"stats","params":"n"})", -32602, 9},
        {R"({"id":10,"method":"index.add","params":["text","n"]})", -32602, 10},
        {R"({"id":10,"method":"index.add","params":[[{"id":"a"}],"n"]})", -32602, 10},
        {R"({"id":10,"method":"index.add","params":[[{"id":1,"text":"t"}],"n"]})", -32602, 10},
        {R"({"id":10,"method":"index.add","params":[[7],"n"]})", -32602, 10},
        {R"({"id":11,"method":"index.get","params":[[1],"n"]})", -32602, 11},
        {R"({"id":12,"method":"kvs.set","params":{"namespace":"n","value":1}})", -32602, 12},
        {R"({"id":12,"method":"kvs.set","params":{"namespace":"n","key":"k"}})", -32602, 12},
        {R"({"id":13,"method":"kvs.get","params":{"namespace":["n"],"key":"k"}})", -32602, 13},
        {R"({"id":14,"method":"embed","params":[[1]]})", -32602, 14},
        {R"({"id":{"a":[1]},"method":"embed","params":[]})", -32602, json::parse(R"({"a":[1]})")},
    };
    for (const auto& c : cases) {
        // A fresh store for each case keeps one request from affecting the next.
        Store store;
        json::object answer = call(store, c.body);
        // Stops the test here because the lines below read the error as an object and would throw
        // without it.
        ASSERT_TRUE(answer.contains("error")) << c.body;
        EXPECT_FALSE(answer.contains("result")) << c.body;
        EXPECT_EQ(answer["id"], c.id) << c.body;
        const json::object& error = answer["error"].as_object();
        EXPECT_EQ(error.at("code"), c.code) << c.body;
        EXPECT_TRUE(error.at("message").is_string()) << c.body;
    }
}

TEST(StandinRpc, ParseErrorCarriesTheReaderText) {
    Store store;
    // The body ends right after the colon, so the reader fails on the first line, and its position
    // text must reach the client behind the fixed prefix.
    json::object answer = call(store, "{\"method\":");
    const std::string message(answer["error"].as_object()["message"].as_string());
    EXPECT_TRUE(message.starts_with("Parse error: ")) << message;
    EXPECT_NE(message.find("line 1"), std::string::npos) << message;
}

TEST(StandinRpc, AnswersEchoTheIdAndAreWrittenInKeyOrder) {
    Store store;
    // Compared as text, since equality of parsed objects ignores the order of members. The three
    // cases cover a string id, a request without an id, which is still answered with a null one,
    // and an error, whose own members are sorted as well.
    EXPECT_EQ(handle_rpc_body(store, R"({"jsonrpc":"2.0","method":"health","id":"abc"})"),
              R"({"id":"abc","jsonrpc":"2.0","result":{"status":"ok"}})");
    EXPECT_EQ(handle_rpc_body(store, R"({"method":"health"})"),
              R"({"id":null,"jsonrpc":"2.0","result":{"status":"ok"}})");
    EXPECT_EQ(handle_rpc_body(store, R"({"id":1,"method":"nope"})"),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})");
}

// Each of these must name its namespace in a top-level `namespace` member,
// exactly as it was sent, full stops and all.
TEST(StandinRpc, NamespaceIsReportedAtTopLevelAsSent) {
    // Method name and raw JSON for its params. The namespace is the last positional argument, so
    // its index differs: first for stats, second for index.add, third for search. The kvs methods
    // are called with named arguments instead.
    const char* methods[][2] = {
        {"stats", R"(["acme.docs"])"},
        {"search", R"(["q",null,"acme.docs"])"},
        {"index.count", R"(["acme.docs"])"},
        {"namespace.create", R"(["acme.docs"])"},
        {"namespace.delete", R"(["acme.docs"])"},
        {"namespace.stats", R"(["acme.docs"])"},
        {"index.add", R"([["x"],"acme.docs"])"},
        {"index.clear", R"(["acme.docs"])"},
        {"kvs.list", R"({"namespace":"acme.docs"})"},
    };
    for (const auto& [method, params] : methods) {
        Store store;
        // Seeds the namespace so that the methods run against one that exists. For
        // namespace.create this means the answer says it was already there, yet it must still name
        // it.
        store.add("acme.docs", {{std::nullopt, "q"}});
        const std::string body =
            std::string(R"({"id":1,"method":")") + method + R"(","params":)" + params + "}";
        // The name has to come back whole: "acme.docs" must not be cut at the full stop or reduced
        // to one of its halves.
        const json::value result = result_of(store, body);
        ASSERT_TRUE(result.is_object()) << body;
        EXPECT_EQ(result.as_object().at("namespace"), "acme.docs") << body;
    }
}

TEST(StandinRpc, TwoTenantsNamespacesAreOpaqueAndAllListed) {
    Store store;
    EXPECT_EQ(result_of(store, R"({"id":1,"method":"namespace.create","params":["alpha.docs"]})"),
              json::parse(R"({"namespace":"alpha.docs","created":true})"));
    // Creating the same namespace again is a success with created false, not an error.
    EXPECT_EQ(result_of(store, R"({"id":2,"method":"namespace.create","params":["alpha.docs"]})"),
              json::parse(R"({"namespace":"alpha.docs","created":false})"));
    // Adding documents creates beta.notes without a namespace.create call. Just the absence of an
    // error is checked here; the listing below shows the effect.
    result_of(store, R"({"id":3,"method":"index.add","params":[["b1","b2"],"beta.notes"]})");
    EXPECT_EQ(result_of(store, R"({"id":4,"method":"namespace.list","params":null})"),
              json::parse(R"([{"name":"alpha.docs","count":0,"kv_count":0},
                              {"name":"beta.notes","count":2,"kv_count":0}])"));
    EXPECT_EQ(result_of(store, R"({"id":5,"method":"namespace.delete","params":["alpha.docs"]})"),
              json::parse(R"({"namespace":"alpha.docs","deleted":true})"));
    // Leaves out params altogether, where the earlier listing sent null; both must be accepted.
    // Deleting alpha.docs must not disturb beta.notes.
    EXPECT_EQ(result_of(store, R"({"id":6,"method":"namespace.list"})"),
              json::parse(R"([{"name":"beta.notes","count":2,"kv_count":0}])"));
}

TEST(StandinRpc, IndexRoundTrip) {
    Store store;
    // The two document forms are mixed in one call: a bare string gets a generated id, an object
    // may bring its own. The ids come back in input order, so doc-1 belongs to the plain text.
    const json::value added = result_of(
        store,
        R"({"id":1,"method":"index.add","params":[["plain text",{"id":"d1","text":"given id"}],"t.docs"]})");
    EXPECT_EQ(added, json::parse(R"({"namespace":"t.docs","ids":["doc-1","d1"],"added":2})"));
    // The unknown id "zz" is left out of the answer rather than reported as an error or a null
    // entry.
    EXPECT_EQ(result_of(store, R"({"id":2,"method":"index.get","params":[["d1","zz"],"t.docs"]})"),
              json::parse(R"({"namespace":"t.docs","documents":[{"id":"d1","text":"given id"}]})"));
    EXPECT_EQ(result_of(store, R"({"id":3,"method":"index.count","params":["t.docs"]})"),
              json::parse(R"({"namespace":"t.docs","count":2})"));
    EXPECT_EQ(result_of(store, R"({"id":4,"method":"index.delete","params":[["d1"],"t.docs"]})"),
              json::parse(R"({"namespace":"t.docs","deleted":1})"));
    // Two documents were added and d1 has been deleted, so exactly one is left to clear.
    EXPECT_EQ(result_of(store, R"({"id":5,"method":"index.clear","params":["t.docs"]})"),
              json::parse(R"({"namespace":"t.docs","cleared":1})"));
    EXPECT_EQ(result_of(store, R"({"id":6,"method":"index.count","params":["t.docs"]})"),
              json::parse(R"({"namespace":"t.docs","count":0})"));
}

TEST(StandinRpc, SearchAsTheProxySendsIt) {
    Store store;
    json::array docs;
    // Twelve fillers and the target make thirteen documents, more than the default number of
    // results, so the size check below proves that a limit was applied. The target goes in last
    // and must still come first.
    for (int i = 0; i < 12; ++i)
        docs.emplace_back("filler document number " + std::to_string(i));
    docs.emplace_back(json::object{{"id", "target"}, {"text", "the quick brown fox"}});
    json::object add{
        {"id", 1}, {"method", "index.add"}, {"params", json::array{docs, "acme.default"}}};
    // Built as a value and serialised, because the list comes from a loop; the call itself goes
    // through the same text interface as the others.
    result_of(store, json::serialize(add));

    // A null k (the proxy pads missing arguments with null) means ten results.
    const json::value r = result_of(
        store,
        R"({"id":2,"method":"search","params":["the quick brown fox",null,"acme.default"]})");
    const json::array& results = r.as_object().at("results").as_array();
    // Must hold before the first element is read.
    ASSERT_EQ(results.size(), default_search_k);
    const json::object& top = results[0].as_object();
    EXPECT_EQ(top.at("id"), "target");
    EXPECT_EQ(top.at("text"), "the quick brown fox");
    EXPECT_FALSE(top.contains("namespace"));  // only the answer names it, at top level
    EXPECT_EQ(r.as_object().at("namespace"), "acme.default");
    // Exact equality is intended: the query has the same words as the target, and the store rounds
    // scores to nine decimals, which removes any error in the last digits.
    EXPECT_EQ(top.at("score").as_double(), 1.0);

    // Extra trailing arguments are ignored; named arguments work too.
    const json::value three =
        result_of(store, R"({"id":3,"method":"search","params":["fox",3,"acme.default",7]})");
    // Asks for 3 of the 13 documents; the surplus 7 after the namespace must not cause an
    // invalid-params error.
    EXPECT_EQ(three.as_object().at("results").as_array().size(), 3u);
    const json::value named = result_of(
        store,
        R"({"id":4,"method":"search","params":{"query":"fox","k":1,"namespace":"acme.default"}})");
    // With k = 1 the target has to win, being the one document that contains the word "fox".
    EXPECT_EQ(named.as_object().at("results").as_array()[0].as_object().at("id"), "target");
    // Another namespace sees none of it.
    EXPECT_EQ(result_of(store, R"({"id":5,"method":"search","params":["fox",5,"other.default"]})"),
              json::parse(R"({"namespace":"other.default","results":[]})"));
}

TEST(StandinRpc, KeyValueRoundTripWithNamedParams) {
    Store store;
    // The value is nested and mixes an integer, a fraction and a null, so the later kvs.get shows
    // that structure and number kinds survive storage.
    EXPECT_EQ(
        result_of(
            store,
            R"({"id":1,"method":"kvs.set","params":{"key":"k","namespace":"acme.cfg","value":{"a":[1,2.5,null]}}})"),
        json::parse(R"({"namespace":"acme.cfg","key":"k","stored":true})"));
    // An explicit null is a value like any other. The key "n" must therefore show up in the
    // listing further down.
    result_of(
        store,
        R"({"id":2,"method":"kvs.set","params":{"key":"n","namespace":"acme.cfg","value":null}})");
    EXPECT_EQ(
        result_of(store,
                  R"({"id":3,"method":"kvs.get","params":{"key":"k","namespace":"acme.cfg"}})"),
        json::parse(
            R"({"namespace":"acme.cfg","key":"k","found":true,"value":{"a":[1,2.5,null]}})"));
    // Same key, other namespace. The value is null here as it would be for a stored null, so found
    // is what tells the two apart.
    EXPECT_EQ(
        result_of(store,
                  R"({"id":4,"method":"kvs.get","params":{"key":"k","namespace":"beta.cfg"}})"),
        json::parse(R"({"namespace":"beta.cfg","key":"k","found":false,"value":null})"));
    EXPECT_EQ(result_of(store, R"({"id":5,"method":"kvs.list","params":{"namespace":"acme.cfg"}})"),
              json::parse(R"({"namespace":"acme.cfg","keys":["k","n"]})"));
    EXPECT_EQ(
        result_of(store,
                  R"({"id":6,"method":"kvs.delete","params":{"key":"k","namespace":"acme.cfg"}})"),
        json::parse(R"({"namespace":"acme.cfg","key":"k","deleted":true})"));
    // Only "n" is left once "k" is deleted, hence a count of 1.
    EXPECT_EQ(
        result_of(store, R"({"id":7,"method":"kvs.clear","params":{"namespace":"acme.cfg"}})"),
        json::parse(R"({"namespace":"acme.cfg","cleared":1})"));
    EXPECT_EQ(result_of(store, R"({"id":8,"method":"kvs.list","params":{"namespace":"acme.cfg"}})"),
              json::parse(R"({"namespace":"acme.cfg","keys":[]})"));
}

TEST(StandinRpc, MissingNamespaceMeansDefault) {
    Store store;
    // Covers both ways of leaving the namespace out: no params at all, and an empty params object.
    // Neither request creates anything first, so the answers also show that reading an absent
    // namespace gives zero or an empty list.
    EXPECT_EQ(result_of(store, R"({"id":1,"method":"index.count"})"),
              json::parse(R"({"namespace":"default","count":0})"));
    EXPECT_EQ(result_of(store, R"({"id":2,"method":"kvs.list","params":{}})"),
              json::parse(R"({"namespace":"default","keys":[]})"));
}

TEST(StandinRpc, EmbedGivesUnitVectorsOfTheModelsDimension) {
    Store store;
    // The raw text is kept because the last check looks at how numbers are written, which parsing
    // would lose.
    const std::string answer = handle_rpc_body(
        store, R"({"id":1,"method":"embed","params":[["one text","another text",""]]})");
    const json::object result = json::parse(answer).as_object().at("result").as_object();
    EXPECT_EQ(result.at("dimension"), embedding_dimension);
    const json::array& embeddings = result.at("embeddings").as_array();
    ASSERT_EQ(embeddings.size(), 3u);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const json::array& e = embeddings[i].as_array();
        // The announced dimension and the actual length of each vector are checked separately,
        // since a client may size its buffers from the former.
        ASSERT_EQ(e.size(), embedding_dimension);
        double sum = 0.0;
        for (const auto& x : e)
            sum += x.to_number<double>();
        double sq = 0.0;
        for (const auto& x : e)
            sq += x.to_number<double>() * x.to_number<double>();
        // The first two texts contain words and have length 1. The third is empty, so its vector
        // is all zeros and its length is 0.
        EXPECT_NEAR(std::sqrt(sq), i < 2 ? 1.0 : 0.0, 1e-9);
    }
    // Boost's own serialiser would write 1E0; the answer never does.
    EXPECT_EQ(answer.find("E"), std::string::npos) << answer;
}

TEST(StandinRpc, InfoAndHealth) {
    Store store;
    const json::object info = result_of(store, R"({"id":1,"method":"info"})").as_object();
    EXPECT_EQ(info.at("name"), "vesk_embedder_server");
    EXPECT_TRUE(info.at("version").is_string());
    EXPECT_EQ(result_of(store, R"({"id":2,"method":"health","params":[]})"),
              json::parse(R"({"status":"ok"})"));
}

TEST(StandinOpenRpc, DescribesExactlyTheServedMethods) {
    const json::value doc = openrpc_document();
    EXPECT_TRUE(doc.as_object().at("openrpc").is_string());
    std::set<std::string> described;
    for (const auto& m : doc.as_object().at("methods").as_array()) {
        const json::object& method = m.as_object();
        described.emplace(method.at("name").as_string());
        for (const auto& p : method.at("params").as_array()) {
            EXPECT_TRUE(p.as_object().at("name").is_string());
            EXPECT_TRUE(p.as_object().at("required").is_bool());
        }
    }
    // Comparing whole sets catches both a method missing from the description and one described
    // without being listed here. A new method has to be added to this list.
    const std::set<std::string> expected = {
        "info",           "health",           "stats",
        "embed",          "namespace.create", "namespace.delete",
        "namespace.list", "namespace.stats",  "index.add",
        "index.get",      "index.delete",     "index.count",
        "index.clear",    "search",           "kvs.set",
        "kvs.get",        "kvs.list",         "kvs.delete",
        "kvs.clear"};
    EXPECT_EQ(described, expected);
    // Every described method is dispatched (bad arguments at worst, never "not found").
    for (const std::string& name : described) {
        // Sent without params, so methods with required arguments may answer -32602, while others
        // may succeed. An answer of -32601 would mean a method is described but not served.
        Store store;
        json::object answer = call(store, R"({"id":1,"method":")" + name + R"("})");
        if (answer.contains("error")) {
            EXPECT_EQ(answer["error"].as_object()["code"], -32602) << name;
        }
    }
}

}  // namespace
}  // namespace vesk::standin
