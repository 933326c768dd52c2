/*
 * Pins down what callers of Store can observe. Each test builds its own Store, so no state passes
 * between tests. Documents and key-value entries sit side by side under one namespace name, and
 * writing either kind creates the namespace on demand. The tests write first, then read back
 * through listings, counts, gets or searches to see what a write, removal or clear left behind.
 */
#include "store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace vesk::standin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the listing, so ElementsAre also checks that namespaces come back sorted by
// name and not in creation order.
std::vector<std::string> names(const Store& store) {
    std::vector<std::string> out;
    for (const auto& s : store.list_namespaces())
        out.push_back(s.name);
    return out;
}

TEST(StandinStore, NamesAreOpaqueFullStopsIncluded) {
    Store store;
    EXPECT_TRUE(store.create_namespace("node42.docs"));
    EXPECT_TRUE(store.create_namespace("node42"));
    EXPECT_TRUE(store.create_namespace("docs"));
    EXPECT_FALSE(store.create_namespace("node42.docs"));
    EXPECT_THAT(names(store), ElementsAre("docs", "node42", "node42.docs"));

    store.add("node42.docs", {{std::nullopt, "alpha text"}});
    // The document counts only under the full name it was added to; splitting the name at the full
    // stop would raise one of the other two counts.
    EXPECT_EQ(store.summary("node42.docs").count, 1u);
    EXPECT_EQ(store.summary("node42").count, 0u);
    EXPECT_EQ(store.summary("docs").count, 0u);

    EXPECT_TRUE(store.delete_namespace("node42.docs"));
    EXPECT_FALSE(store.delete_namespace("node42.docs"));
    EXPECT_THAT(names(store), ElementsAre("docs", "node42"));
}

TEST(StandinStore, ListingShowsEveryTenantsNamespacesWithCounts) {
    Store store;
    // No create_namespace call comes first: add and kv_set create the namespaces they name.
    store.add("alpha.docs", {{std::nullopt, "a"}, {std::nullopt, "b"}});
    store.add("beta.docs", {{std::nullopt, "c"}});
    store.kv_set("beta.cfg", "k", boost::json::value(1));
    const auto listed = store.list_namespaces();
    // ASSERT ends the test on a wrong size, because the indexing below would otherwise run past
    // the end.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "alpha.docs");
    EXPECT_EQ(listed[0].count, 2u);
    EXPECT_EQ(listed[1].name, "beta.cfg");
    // Documents and keys are counted apart, so one stored key gives count 0 and kv_count 1.
    EXPECT_EQ(listed[1].count, 0u);
    EXPECT_EQ(listed[1].kv_count, 1u);
    EXPECT_EQ(listed[2].name, "beta.docs");
    EXPECT_EQ(listed[2].count, 1u);
}

TEST(StandinStore, AddGeneratesFreshIdsAndReplacesGivenOnes) {
    Store store;
    // A client id that looks generated is skipped by the generator.
    EXPECT_THAT(store.add("n", {{"doc-2", "mine"}}), ElementsAre("doc-2"));
    // doc-1 is free and doc-2 is taken, so "y" gets doc-3. The returned ids follow the order of
    // the input.
    EXPECT_THAT(store.add("n", {{std::nullopt, "x"}, {std::nullopt, "y"}}),
                ElementsAre("doc-1", "doc-3"));
    EXPECT_THAT(store.add("n", {{"doc-2", "replaced"}}), ElementsAre("doc-2"));
    // Four texts were written but three documents remain, since the second write to doc-2 replaced
    // the first.
    EXPECT_EQ(store.summary("n").count, 3u);
    // Results follow the order of the requested ids, and an unknown id is left out, so the answer
    // can be shorter than the request.
    const auto got = store.get("n", {"doc-3", "missing", "doc-2"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "doc-3");
    EXPECT_EQ(got[0].text, "y");
    EXPECT_EQ(got[1].id, "doc-2");
    EXPECT_EQ(got[1].text, "replaced");
}

TEST(StandinStore, RemoveAndClearCountWhatWasThere) {
    Store store;
    store.add("n", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    // The second "a" finds nothing left to remove and "zz" never existed, so the result is 1 and
    // two of the three documents stay.
    EXPECT_EQ(store.remove("n", {"a", "zz", "a"}), 1u);
    EXPECT_EQ(store.remove("other", {"b"}), 0u);
    EXPECT_EQ(store.summary("n").count, 2u);
    EXPECT_EQ(store.clear("n"), 2u);
    EXPECT_TRUE(store.has_namespace("n"));  // clearing keeps the namespace
    EXPECT_EQ(store.clear("n"), 0u);
    // Clearing an unknown namespace returns 0 and must not create it, unlike a write.
    EXPECT_EQ(store.clear("never"), 0u);
    EXPECT_FALSE(store.has_namespace("never"));
}

TEST(StandinStore, SearchRanksTheExactTextFirst) {
    Store store;
    store.add("n", {{"weather", "the weather is sunny today"},
                    {"cats", "cats sleep most of the day"},
                    {"pasta", "how to cook fresh pasta"},
                    {"rust", "rust prevents data races"}});
    // Here k equals the number of documents, so even texts unrelated to the query must be
    // returned.
    const auto hits = store.search("n", "cats sleep most of the day", 4);
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].id, "cats");
    EXPECT_EQ(hits[0].text, "cats sleep most of the day");
    EXPECT_EQ(hits[0].score, 1.0);
    for (std::size_t i = 1; i < hits.size(); ++i) {
        // Only the exact match must be strictly best; the others may tie with one another.
        EXPECT_LT(hits[i].score, hits[0].score);
        EXPECT_LE(hits[i].score, hits[i - 1].score);
    }
}

TEST(StandinStore, SearchHonoursKAndTheNamespace) {
    Store store;
    store.add("a.docs", {{"1", "shared words"}, {"2", "shared words"}, {"3", "shared words"}});
    store.add("b.docs", {{"9", "shared words"}});
    const auto two = store.search("a.docs", "shared words", 2);
    ASSERT_EQ(two.size(), 2u);
    // Equal scores come back in id order.
    EXPECT_EQ(two[0].id, "1");
    EXPECT_EQ(two[1].id, "2");
    // A k above the number of documents returns all three, and the equal text in b.docs stays out.
    EXPECT_EQ(store.search("a.docs", "shared words", 100).size(), 3u);
    EXPECT_THAT(store.search("a.docs", "shared words", 0), IsEmpty());
    EXPECT_THAT(store.search("c.docs", "shared words", 5), IsEmpty());
    const auto b = store.search("b.docs", "shared words", 5);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].id, "9");
}

TEST(StandinStore, KeyValueRoundTrip) {
    Store store;
    const auto value = boost::json::parse(R"({"nested":[1,2.5,"x",null],"ok":true})");
    store.kv_set("t.cfg", "b", value);
    store.kv_set("t.cfg", "a", boost::json::value("first"));
    EXPECT_EQ(store.kv_get("t.cfg", "b"), value);
    EXPECT_EQ(store.kv_get("t.cfg", "a"), boost::json::value("first"));
    // A missing key and a missing namespace give the same answer, nullopt.
    EXPECT_EQ(store.kv_get("t.cfg", "c"), std::nullopt);
    EXPECT_EQ(store.kv_get("u.cfg", "b"), std::nullopt);
    EXPECT_THAT(store.kv_keys("t.cfg"), ElementsAre("a", "b"));

    store.kv_set("t.cfg", "a", boost::json::value(2));
    EXPECT_EQ(store.kv_get("t.cfg", "a"), boost::json::value(2));
    EXPECT_TRUE(store.kv_delete("t.cfg", "a"));
    EXPECT_FALSE(store.kv_delete("t.cfg", "a"));
    EXPECT_THAT(store.kv_keys("t.cfg"), ElementsAre("b"));
    // "a" is already deleted, so clearing counts only "b".
    EXPECT_EQ(store.kv_clear("t.cfg"), 1u);
    EXPECT_THAT(store.kv_keys("t.cfg"), IsEmpty());
}

TEST(StandinStore, DeletingANamespaceDropsItsEntriesToo) {
    Store store;
    store.kv_set("t.cfg", "k", boost::json::value(1));
    // The same name now holds a value and a document; one delete_namespace must drop both.
    store.add("t.cfg", {{"d", "text"}});
    EXPECT_TRUE(store.delete_namespace("t.cfg"));
    EXPECT_EQ(store.kv_get("t.cfg", "k"), std::nullopt);
    EXPECT_THAT(store.get("t.cfg", {"d"}), IsEmpty());
}

}  // namespace
}  // namespace vesk::standin
