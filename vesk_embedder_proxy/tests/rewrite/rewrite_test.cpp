// Table tests of namespace rewriting: request params in, params out; answer
// results in, results out; the method table itself; and the in-place promise.
#include "vesk/proxy/rewrite/rewrite.hpp"

#include <gtest/gtest.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::literals;
namespace json = boost::json;
using vesk::proxy::RequestRule;
using vesk::proxy::ResponseRule;

// nullptr stands for a request without params, which reaches the rewriter as null.
json::value parse_params(const char* text) {
    // A nullptr and the text "null" therefore reach the rewriter as the same value, which is why
    // the table expects the same result for both. Malformed text throws and fails the test.
    return text == nullptr ? json::value() : json::parse(text);
}

// Params and expectation are JSON texts compared after parsing, so spacing and the order of object
// members do not matter. known is the return value that rewrite_request must give.
struct RequestCase {
    std::string_view method;
    const char* params;    // nullptr: absent
    const char* expected;  // nullptr: null
    bool known;
};

// Every row runs for tenant acme. For "search" the namespace sits at index 2: ["q", 5, "docs", 7]
// keeps its four elements and only "docs" becomes "acme.docs", while ["query text"] is first
// padded with one null. The unknown "index.add\0"sv relies on the sv suffix: the literal's length
// counts the NUL, giving a ten-byte name, where a plain C string would equal the known
// "index.add".
const RequestCase request_cases[] = {
    // Positional methods: padding, replacement of non-arrays, the namespace taken
    // only from a non-empty string, other elements untouched.
    {"stats", nullptr, R"(["acme.default"])", true},
    {"search", R"(["query text"])", R"(["query text", null, "acme.default"])", true},
    {"search", R"(["q", 5, "docs", 7])", R"(["q", 5, "acme.docs", 7])", true},
    {"corpus.load_batch", "[]", R"([null, null, null, "acme.default"])", true},
    {"index.add", R"({"namespace": "docs"})", R"([null, "acme.default"])", true},
    {"namespace.create", R"([""])", R"(["acme.default"])", true},
    {"namespace.create", "[42]", R"(["acme.default"])", true},
    {"namespace.create", R"(["acme.docs"])", R"(["acme.acme.docs"])", true},
    {"vectors.search", R"(["q", 3, "other.docs"])", R"(["q", 3, "acme.other.docs"])", true},
    {"stats", "null", R"(["acme.default"])", true},
    {"stats", R"("docs")", R"(["acme.default"])", true},
    {"stats", "7", R"(["acme.default"])", true},
    {"stats", "true", R"(["acme.default"])", true},
    {"index.count", R"([["docs"]])", R"(["acme.default"])", true},
    {"index.clear", R"([{"namespace": "docs"}])", R"(["acme.default"])", true},
    {"index.delete_db", "[false]", R"(["acme.default"])", true},
    {"namespace.delete", "[1.5]", R"(["acme.default"])", true},
    {"namespace.stats", R"(["default"])", R"(["acme.default"])", true},
    {"namespace.stats", R"([" "])", R"(["acme. "])", true},
    {"namespace.stats", R"(["ünï"])", R"(["acme.ünï"])", true},
    {"index.get", R"(["id", "docs", {"x": "acme.y"}, [1, 2]])",
     R"(["id", "acme.docs", {"x": "acme.y"}, [1, 2]])", true},
    {"index.delete", R"(["id"])", R"(["id", "acme.default"])", true},
    {"vectors.add", R"([[0.5, 1], "docs"])", R"([[0.5, 1], "acme.docs"])", true},
    {"vectors.get", R"([1, null])", R"([1, "acme.default"])", true},
    {"vectors.delete", R"([1, 2])", R"([1, "acme.default"])", true},
    {"corpus.load", R"(["path", "docs"])", R"(["path", "acme.docs"])", true},
    {"corpus.benchmark", R"(["a"])", R"(["a", null, "acme.default"])", true},
    {"corpus.load_batch", R"(["a", "b", "c", "docs", "e"])", R"(["a", "b", "c", "acme.docs", "e"])",
     true},
    // Named methods.
    {"kvs.set", R"(["docs", "k", "v"])", R"({"namespace": "acme.default"})", true},
    {"kvs.get", R"({"namespace": "docs", "key": "k"})", R"({"key": "k", "namespace": "acme.docs"})",
     true},
    {"kvs.list", nullptr, R"({"namespace": "acme.default"})", true},
    {"kvs.delete", R"({"namespace": ""})", R"({"namespace": "acme.default"})", true},
    {"kvs.delete", R"({"namespace": 5})", R"({"namespace": "acme.default"})", true},
    {"kvs.clear", R"({"namespace": ["docs"]})", R"({"namespace": "acme.default"})", true},
    {"kvs.clear", R"({"namespace": {"namespace": "docs"}})", R"({"namespace": "acme.default"})",
     true},
    {"kvs.clear", R"("docs")", R"({"namespace": "acme.default"})", true},
    {"kvs.set", R"({"key": "k", "value": {"namespace": "x"}})",
     R"({"key": "k", "value": {"namespace": "x"}, "namespace": "acme.default"})", true},
    {"kvs.set", R"({"namespace": "other.docs"})", R"({"namespace": "acme.other.docs"})", true},
    // logs.get: rewritten only when params is an object with a namespace member.
    {"logs.get", R"({"lines": 10})", R"({"lines": 10})", true},
    {"logs.get", R"({"namespace": null})", R"({"namespace": "acme.default"})", true},
    {"logs.get", R"(["x"])", R"(["x"])", true},
    {"logs.get", R"({"namespace": "docs", "lines": 5})",
     R"({"namespace": "acme.docs", "lines": 5})", true},
    {"logs.get", R"({"namespace": ""})", R"({"namespace": "acme.default"})", true},
    {"logs.get", R"({"namespace": 7})", R"({"namespace": "acme.default"})", true},
    {"logs.get", R"("docs")", R"("docs")", true},
    {"logs.get", "{}", "{}", true},
    {"logs.get", nullptr, nullptr, true},
    // Known methods without a namespace argument.
    {"info", R"({"namespace": "docs"})", R"({"namespace": "docs"})", true},
    {"namespace.list", R"(["docs"])", R"(["docs"])", true},
    {"embed", R"(["text"])", R"(["text"])", true},
    {"cache.clear", nullptr, nullptr, true},
    {"logs.clear", R"({"namespace": "x"})", R"({"namespace": "x"})", true},
    {"logs.stream", "[]", "[]", true},
    // Unknown methods: exact, case-sensitive, whole-string matching.
    {"foo.bar", R"(["docs"])", R"(["docs"])", false},
    {"Stats", R"(["docs"])", R"(["docs"])", false},
    {"stats ", nullptr, nullptr, false},
    {" stats", nullptr, nullptr, false},
    {"", R"({"namespace": "docs"})", R"({"namespace": "docs"})", false},
    {"kvs", R"({"namespace": "docs"})", R"({"namespace": "docs"})", false},
    {"kvs.Set", R"({"namespace": "docs"})", R"({"namespace": "docs"})", false},
    {"logs.get.x", R"({"namespace": "docs"})", R"({"namespace": "docs"})", false},
    {"index.add\0"sv, R"(["a", "docs"])", R"(["a", "docs"])", false},
    {"namespace.listx", "[]", "[]", false},
    {"corpus.load_batchx", "[]", "[]", false},
};

TEST(RewriteRequest, Table) {
    for (const auto& c : request_cases) {
        json::value params = parse_params(c.params);
        const bool known = vesk::proxy::rewrite_request("acme", c.method, params);
        const std::string label = "method '" + std::string(c.method) + "' params " +
                                  (c.params != nullptr ? c.params : "(absent)");
        EXPECT_EQ(known, c.known) << label;
        // For an unknown method the expectation equals the input, so this also checks that such
        // params are left alone.
        EXPECT_EQ(params, parse_params(c.expected)) << label << " gave " << json::serialize(params);
    }
}

// refused is the inverse of rewrite_response's return value. It defaults to false, so only the
// refused listings need to spell it.
struct ResponseCase {
    std::string_view method;
    const char* result;
    const char* expected;
    bool refused = false;  // the rule refuses the result, which stays as it was
};

// Three behaviours by method: the member rule strips one top-level string, the filter rule drops
// foreign entries and strips the names of the rest, and the recursive rule strips string values at
// every depth but not keys. Under the recursive rule a namespace member that is an object or array
// is not entered: {"namespace": {"x": "acme.y"}} stays, while {"meta": {"x": "acme.y"}} becomes
// {"meta": {"x": "y"}}.
const ResponseCase response_cases[] = {
    // Member rule: only the top-level namespace member of an object.
    {"namespace.create", R"({"namespace": "acme.acme.docs", "created": true})",
     R"({"namespace": "acme.docs", "created": true})"},
    {"stats",
     R"({"namespace": "acme.docs", "meta": {"namespace": "acme.x", "y": "acme.z"}, "l": ["acme.q"]})",
     R"({"namespace": "docs", "meta": {"namespace": "acme.x", "y": "acme.z"}, "l": ["acme.q"]})"},
    {"search", R"({"namespace": "acme.", "results": [{"id": "acme.1"}]})",
     R"({"namespace": "", "results": [{"id": "acme.1"}]})"},
    {"index.count", R"({"namespace": "acmex.docs"})", R"({"namespace": "acmex.docs"})"},
    {"index.count", R"({"namespace": "acme"})", R"({"namespace": "acme"})"},
    {"index.count", R"({"namespace": "ACME.docs"})", R"({"namespace": "ACME.docs"})"},
    {"namespace.delete", R"({"namespace": 5})", R"({"namespace": 5})"},
    {"namespace.delete", R"({"namespace": {"a": "acme.b"}})", R"({"namespace": {"a": "acme.b"}})"},
    {"namespace.stats", R"({"namespace": "acme.d", "name": "acme.y"})",
     R"({"namespace": "d", "name": "acme.y"})"},
    {"stats", R"("acme.x")", R"("acme.x")"},
    {"stats", R"(["acme.x"])", R"(["acme.x"])"},
    {"stats", "null", "null"},
    // Filter rule of namespace.list.
    {"namespace.list",
     R"([{"name":"acme.docs","count":3},{"name":"other.x"},{"name":"docs"},"acme.z",{"name":"acme."}])",
     R"([{"count":3,"name":"docs"},{"name":""}])"},
    // A listing that is not an array cannot be filtered: refused. Null passes.
    {"namespace.list", R"({"namespaces": [{"name": "acme.x"}, {"name": "other.y"}]})",
     R"({"namespaces": [{"name": "acme.x"}, {"name": "other.y"}]})", true},
    {"namespace.list", R"("acme.x")", R"("acme.x")", true},
    {"namespace.list", "7", "7", true},
    {"namespace.list", "false", "false", true},
    {"namespace.list", "{}", "{}", true},
    {"namespace.list", "null", "null"},
    {"namespace.list", "[]", "[]"},
    {"namespace.list", R"([{"name": "other.a"}, {"name": "acmex.b"}, {"name": "acme"}])", "[]"},
    {"namespace.list",
     R"([{"name": 5}, {"name": null}, {"name": ["acme.x"]}, {"name": {"x": "acme.y"}}, {"namespace": "acme.x"}, ["acme.x"], 1, null])",
     "[]"},
    {"namespace.list", R"([{"name": "acme.a", "namespace": "acme.b", "meta": {"x": "acme.c"}}])",
     R"([{"name": "a", "namespace": "acme.b", "meta": {"x": "acme.c"}}])"},
    {"namespace.list",
     R"([{"name": "acme.b"}, {"name": "other.q"}, {"name": "acme.a"}, {"name": "acme.acme.x"}])",
     R"([{"name": "b"}, {"name": "a"}, {"name": "acme.x"}])"},
    // Recursive rule, for unknown methods and the remaining known ones.
    {"foo.bar", R"({"namespace": {"x": "acme.y"}})", R"({"namespace": {"x": "acme.y"}})"},
    {"foo.bar", R"({"meta": {"x": "acme.y"}})", R"({"meta": {"x": "y"}})"},
    {"foo.bar", R"("acme.x")", R"("x")"},
    {"foo.bar", R"({"namespace": ["acme.x"]})", R"({"namespace": ["acme.x"]})"},
    {"foo.bar", R"({"acme.k": "acme.v"})", R"({"acme.k": "v"})"},
    {"foo.bar",
     R"({"a": [{"namespace": "acme.x", "b": {"namespace": {"c": "acme.d"}, "e": "acme.f"}}]})",
     R"({"a": [{"namespace": "x", "b": {"namespace": {"c": "acme.d"}, "e": "f"}}]})"},
    {"foo.bar", R"([[["acme.x"]], "acme.y", "acmex.z", "acme", "ACME.q", "acme.acme.x"])",
     R"([[["x"]], "y", "acmex.z", "acme", "ACME.q", "acme.x"])"},
    {"foo.bar", R"(["acme. hello", "hello acme.x", "acme."])", R"([" hello", "hello acme.x", ""])"},
    {"foo.bar", R"([1, -2, 1.5, true, false, null, {}, []])",
     R"([1, -2, 1.5, true, false, null, {}, []])"},
    {"index.add", R"({"ids": ["acme.1", "acme.2"], "namespace": "acme.docs", "n": 3, "z": null})",
     R"({"ids": ["1", "2"], "namespace": "docs", "n": 3, "z": null})"},
    {"info", R"({"model": "acme.m"})", R"({"model": "m"})"},
    {"kvs.get", R"({"namespace": "acme.docs", "value": "acme.v"})",
     R"({"namespace": "docs", "value": "v"})"},
    {"", R"(["acme.x"])", R"(["x"])"},
    {"Stats", R"({"namespace": "acme.x", "o": "acme.y"})", R"({"namespace": "x", "o": "y"})"},
};

TEST(RewriteResponse, Table) {
    for (const auto& c : response_cases) {
        json::value result = json::parse(c.result);
        // The return value tells refusal only: an unknown method, or a result with nothing to
        // strip, still returns true.
        EXPECT_EQ(vesk::proxy::rewrite_response("acme", c.method, result), !c.refused)
            << "method '" << c.method << "' result " << c.result;
        // Refused rows list their input as the expectation, so a refusal that had altered the
        // result would fail here.
        EXPECT_EQ(result, json::parse(c.expected))
            << "method '" << c.method << "' result " << c.result << " gave "
            << json::serialize(result);
    }
}

// The prefix follows the identifier; long identifiers (beyond any inline buffer)
// work the same.
TEST(Rewrite, OtherTenants) {
    const std::string long_id(300, 'n');
    for (const std::string& id : {"node42"s, "n"s, "t_-1"s, long_id}) {
        json::value params = json::parse(R"(["q"])");
        EXPECT_TRUE(vesk::proxy::rewrite_request(id, "search", params));
        // search takes its namespace at index 2, so the single element is followed by one null and
        // the default name.
        EXPECT_EQ(params, (json::array{"q", nullptr, id + ".default"})) << id;

        // Only the first element carries this tenant's prefix. The bare identifier and the
        // identifier followed by "x.z" lack the dot right after it, so they are near misses;
        // "acme.y" belongs to another tenant.
        json::value result = json::array{id + ".x", "acme.y", id, id + "x.z"};
        vesk::proxy::rewrite_response(id, "foo.bar", result);
        EXPECT_EQ(result, (json::array{"x", "acme.y", id, id + "x.z"})) << id;

        // One own and one foreign entry: the foreign one must vanish, and the own one stays
        // without its prefix.
        json::value list =
            json::array{json::object{{"name", id + ".a"}}, json::object{{"name", "acme.b"}}};
        vesk::proxy::rewrite_response(id, "namespace.list", list);
        EXPECT_EQ(list, (json::array{json::object{{"name", "a"}}})) << id;
    }
}

// index has a meaning only for positional rules; the other rows hold 0, and the table under test
// must hold 0 there as well, since the test compares it for each row.
struct ExpectedRule {
    std::string_view name;
    RequestRule request;
    int index;
    ResponseRule response;
};

constexpr auto pos = RequestRule::positional;
constexpr auto none = RequestRule::none;
constexpr auto named = RequestRule::named;
constexpr auto rec = ResponseRule::recursive;
constexpr auto mem = ResponseRule::member;

// The upstream's documented methods, written out independently of the code.
// clang-format off
const ExpectedRule expected_rules[] = {
    {"info", none, 0, rec},                {"embed", none, 0, rec},
    {"health", none, 0, rec},              {"rerank", none, 0, rec},
    {"stats", pos, 0, mem},                {"search", pos, 2, mem},
    {"index.add", pos, 1, rec},            {"index.get", pos, 1, rec},
    {"index.delete", pos, 1, rec},         {"index.count", pos, 0, mem},
    {"index.clear", pos, 0, rec},          {"index.delete_db", pos, 0, rec},
    {"vectors.add", pos, 1, rec},          {"vectors.get", pos, 1, rec},
    {"vectors.delete", pos, 1, rec},       {"vectors.search", pos, 2, rec},
    {"namespace.create", pos, 0, mem},     {"namespace.delete", pos, 0, mem},
    {"namespace.stats", pos, 0, mem},      {"namespace.list", none, 0, ResponseRule::filter},
    {"corpus.load", pos, 1, rec},          {"corpus.load_batch", pos, 3, rec},
    {"corpus.benchmark", pos, 2, rec},     {"corpus.stats", none, 0, rec},
    {"corpus.download", none, 0, rec},     {"kvs.set", named, 0, rec},
    {"kvs.get", named, 0, rec},            {"kvs.list", named, 0, rec},
    {"kvs.delete", named, 0, rec},         {"kvs.clear", named, 0, rec},
    {"cache.stats", none, 0, rec},         {"cache.clear", none, 0, rec},
    {"logs.get", RequestRule::named_if_present, 0, rec}, {"logs.clear", none, 0, rec},
    {"logs.stream", none, 0, rec},
};
// clang-format on

TEST(MethodTable, HoldsExactlyTheDocumentedMethods) {
    // Equal size, every table name documented and every documented name found together mean the
    // two sets match. The size check matters for a repeated row, which the other two would not
    // notice.
    const auto table = vesk::proxy::known_methods();
    EXPECT_EQ(table.size(), std::size(expected_rules));
    for (const auto& rule : table) {
        const bool documented =
            std::any_of(std::begin(expected_rules), std::end(expected_rules),
                        [&](const ExpectedRule& e) { return e.name == rule.name; });
        EXPECT_TRUE(documented) << rule.name;
    }
    for (const auto& e : expected_rules) {
        const auto* rule = vesk::proxy::find_method(e.name);
        // Fatal, because the lines below dereference the pointer.
        ASSERT_NE(rule, nullptr) << e.name;
        EXPECT_EQ(rule->name, e.name);
        EXPECT_EQ(rule->request, e.request) << e.name;
        EXPECT_EQ(rule->index, e.index) << e.name;
        EXPECT_EQ(rule->response, e.response) << e.name;
        // A copy of the name, so the lookup cannot rely on the literal's address.
        EXPECT_EQ(vesk::proxy::find_method(std::string(e.name)), rule);
    }
}

// Every documented method behaves by its row, through the public entry points.
TEST(MethodTable, EachMethodRewritesByItsRow) {
    for (const auto& e : expected_rules) {
        // Five distinct elements reach past the largest index, 3, so the array needs no padding
        // and the result shows exactly which position was prefixed: for search, index 2, only "p2"
        // becomes "acme.p2".
        json::value params = json::parse(R"(["p0", "p1", "p2", "p3", "p4"])");
        json::value expected = params;
        if (e.request == pos)
            expected.as_array()[e.index] = "acme.p" + std::to_string(e.index);
        // A named method cannot use an array, so the whole of params is replaced and the elements
        // are lost. For none and named_if_present, expected stays equal to the input.
        if (e.request == named)
            expected = json::parse(R"({"namespace": "acme.default"})");
        EXPECT_TRUE(vesk::proxy::rewrite_request("acme", e.name, params));
        EXPECT_EQ(params, expected) << e.name << " gave " << json::serialize(params);

        // The same methods with an object: a positional rule replaces it by an array, and a none
        // rule leaves "x" bare, so neither counts as prefixed.
        json::value object_params = json::parse(R"({"namespace": "x", "k": 1})");
        vesk::proxy::rewrite_request("acme", e.name, object_params);
        // is_object is tested first, because as_object would fail on the array that a positional
        // rule leaves behind.
        const bool prefixed =
            object_params.is_object() && object_params.as_object().at("namespace") == "acme.x";
        EXPECT_EQ(prefixed, e.request == named || e.request == RequestRule::named_if_present)
            << e.name;

        // Two probes tell the response rules apart: the member rule strips just the namespace, the
        // recursive rule strips the nested string as well, and the filter rule refuses an object
        // and leaves both.
        json::value result = json::parse(R"({"namespace": "acme.x", "o": ["acme.y"]})");
        vesk::proxy::rewrite_response("acme", e.name, result);
        const char* expected_result = e.response == mem ? R"({"namespace": "x", "o": ["acme.y"]})"
                                      : e.response == rec
                                          ? R"({"namespace": "x", "o": ["y"]})"
                                          : R"({"namespace": "acme.x", "o": ["acme.y"]})";
        EXPECT_EQ(result, json::parse(expected_result))
            << e.name << " gave " << json::serialize(result);
    }
}

TEST(PrependPositional, EachIndexPadsToIt) {
    const char* expected[] = {R"(["acme.default"])", R"([null, "acme.default"])",
                              R"([null, null, "acme.default"])",
                              R"([null, null, null, "acme.default"])"};
    // Starts from null params each time, so index nulls come first and the default name ends the
    // array at length index + 1.
    for (std::size_t index = 0; index < std::size(expected); ++index) {
        json::value params;
        vesk::proxy::prepend_positional("acme", params, index);
        EXPECT_EQ(params, json::parse(expected[index])) << index;
    }
}

// The prefix is passed whole, dot included; strip_field adds no separator of its own, as the "p/"
// row shows.
struct StripFieldCase {
    const char* value;
    std::string_view key;
    std::string_view prefix;
    const char* expected;
};

TEST(StripField, Table) {
    // Only a string directly under the given key of an object, beginning with the prefix, changes.
    // "xacme.y" contains the prefix but not at the start; a name equal to the prefix becomes
    // empty; arrays and bare strings are left as they are.
    const StripFieldCase cases[] = {
        {R"({"name": "acme.x", "other": "acme.y"})", "name", "acme.",
         R"({"name": "x", "other": "acme.y"})"},
        {R"({"name": "acme."})", "name", "acme.", R"({"name": ""})"},
        {R"({"name": "acme"})", "name", "acme.", R"({"name": "acme"})"},
        {R"({"name": "xacme.y"})", "name", "acme.", R"({"name": "xacme.y"})"},
        {R"({"name": 3})", "name", "acme.", R"({"name": 3})"},
        {R"({"name": ["acme.x"]})", "name", "acme.", R"({"name": ["acme.x"]})"},
        {R"({"other": "acme.x"})", "name", "acme.", R"({"other": "acme.x"})"},
        {R"(["acme.x"])", "name", "acme.", R"(["acme.x"])"},
        {R"("acme.x")", "name", "acme.", R"("acme.x")"},
        {R"({"k": "p/q"})", "k", "p/", R"({"k": "q"})"},
    };
    for (const auto& c : cases) {
        json::value value = json::parse(c.value);
        vesk::proxy::strip_field(value, c.key, c.prefix);
        EXPECT_EQ(value, json::parse(c.expected)) << c.value;
    }
}

// Far deeper than any parsed document: the walk must not use the call stack per
// level. Monotonic storage keeps the document's own destruction flat too.
TEST(StripNamespaceRecursive, VeryDeepDocumentBuiltInCode) {
    // Half the levels are arrays and half objects, so both kinds of container are crossed at full
    // depth. One stack frame per level, two hundred thousand deep, would risk overflowing a
    // typical stack.
    constexpr std::size_t depth = 200'000;
    // Declared before root because storage_ptr(&arena) does not own the resource: it must outlive
    // the document. Nested values take the storage of their parent, so the whole tree lives in the
    // arena.
    json::monotonic_resource arena;
    json::value root(nullptr, json::storage_ptr(&arena));
    json::value* cur = &root;
    for (std::size_t level = 0; level < depth; ++level) {
        if (level % 2 == 0) {
            json::array& a = cur->emplace_array();
            a.emplace_back("acme.a");
            a.emplace_back(nullptr);
            // Taken after the last insertion, since growing the array could move its elements and
            // leave cur dangling. The null element is the slot that the next level turns into a
            // container.
            cur = &a.back();
        } else {
            json::object& o = cur->emplace_object();
            o["s"] = "acme.o";
            // As with the array, "next" is inserted last, so no later insertion into this object
            // moves the value that cur points to.
            cur = &o["next"];
        }
    }
    *cur = "acme.leaf";
    vesk::proxy::strip_namespace_recursive(root, "acme.");
    cur = &root;
    for (std::size_t level = 0; level < depth; ++level) {
        if (level % 2 == 0) {
            // ASSERT ends the test at the first wrong level; EXPECT could print one failure for
            // each of the 200,000.
            ASSERT_EQ(cur->as_array()[0], "a") << level;
            cur = &cur->as_array()[1];
        } else {
            ASSERT_EQ(cur->as_object().at("s"), "o") << level;
            cur = &cur->as_object().at("next");
        }
    }
    // The innermost string sits below all the containers, so it is stripped only if the walk got
    // to the very end.
    EXPECT_EQ(*cur, "leaf");
}

// Counts the document's allocations, to check that rewriting copies nothing.
class CountingResource : public json::memory_resource {
  public:
    // Counts requests, not bytes or live blocks. The test resets it to 0 after parsing, as
    // building the document allocates too.
    std::size_t allocations = 0;

  private:
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        ++allocations;
        // Memory from the aligned form of new must go back through the aligned delete with the
        // same alignment, as do_deallocate does.
        return ::operator new(bytes, std::align_val_t(align));
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        ::operator delete(p, bytes, std::align_val_t(align));
    }
    bool do_is_equal(const memory_resource& other) const noexcept override {
        // Two distinct resources do not count as equal, so memory from one is not taken to be
        // releasable through another.
        return this == &other;
    }
};

TEST(Rewrite, InPlaceWithoutCopies) {
    CountingResource counting;
    // Long enough that a string cannot sit in a small inline buffer, so copying one would show as
    // an allocation and a new data pointer.
    const std::string big(1000, 'x');
    // The items hold one string without the prefix and one with it, and the namespace member is an
    // object, which the recursive rule passes over without entering.
    const std::string text = R"({"items": [")" + big + R"(", "acme.)" + big +
                             R"("], "namespace": {"n": "acme.)" + big + R"("}})";
    json::value result = json::parse(text, json::storage_ptr(&counting));
    // Addresses before the rewrite; if they are the same afterwards, the strings kept their
    // buffers.
    const char* untouched = result.at("items").at(0).as_string().data();
    const char* stripped = result.at("items").at(1).as_string().data();
    counting.allocations = 0;
    vesk::proxy::rewrite_response("acme", "foo.bar", result);
    // Stripping shortens a string, so it needs no new memory: the 1000 characters move down over
    // the five of "acme." inside the same buffer.
    EXPECT_EQ(counting.allocations, 0u);
    EXPECT_EQ(result.at("items").at(0).as_string().data(), untouched);
    EXPECT_EQ(result.at("items").at(1).as_string().data(), stripped);
    EXPECT_EQ(result.at("items").at(1).as_string(), big);

    // Three elements already reach index 2, the position for search, so nothing has to be padded
    // and the array's storage should stay put.
    json::value params = json::parse(R"([")" + big + R"(", ")" + big + R"(", "docs"])",
                                     json::storage_ptr(&counting));
    const json::value* elements = params.as_array().data();
    const char* first = params.at(0).as_string().data();
    counting.allocations = 0;
    EXPECT_TRUE(vesk::proxy::rewrite_request("acme", "search", params));
    EXPECT_LE(counting.allocations, 1u);  // at most the one string that grew
    EXPECT_EQ(params.as_array().data(), elements);
    EXPECT_EQ(params.at(0).as_string().data(), first);
    EXPECT_EQ(params.at(2), "acme.docs");

    // This local hides the file-level alias of the same name. "namespace" exists already, so no
    // member is added and the object need not grow; the longer name is the single thing that may
    // allocate.
    json::value named = json::parse(R"({"namespace": "docs", "value": ")" + big + R"("})",
                                    json::storage_ptr(&counting));
    const char* value = named.at("value").as_string().data();
    counting.allocations = 0;
    EXPECT_TRUE(vesk::proxy::rewrite_request("acme", "kvs.set", named));
    EXPECT_LE(counting.allocations, 1u);
    // The same pointer shows that the neighbouring member was neither copied nor rebuilt.
    EXPECT_EQ(named.at("value").as_string().data(), value);
}

}  // namespace
