// Tenant isolation as a property over generated traffic: whatever params a
// client sends to a known method, the namespace that reaches the upstream
// carries the tenant's prefix; whatever the upstream lists, the tenant sees only
// its own namespaces. Inputs come from a fixed seed, so a failure reproduces.
#include "vesk/proxy/rewrite/rewrite.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = boost::json;
using vesk::proxy::MethodRule;
using vesk::proxy::RequestRule;

// Each test seeds its own Generator with this value plus its own offset, 0 to 3, so the tests draw
// different sequences and the order in which they run does not matter.
constexpr std::uint64_t seed = 0x5eed'1501'a7e5ULL;
constexpr int cases_per_method = 2000;
constexpr int listings_per_tenant = 5000;
// Shared by both tenants' loops within a test: once this many failures are recorded, the remaining
// generated cases are skipped, so one broken rule does not flood the log with serialized
// documents.
constexpr int max_reported_failures = 10;
const std::string_view tenants[] = {"acme", "node42"};

// Draws from the engine's raw output: std::mt19937_64's sequence is fixed by
// the standard, the distributions' are not.
class Generator {
  public:
    explicit Generator(std::uint64_t s) : engine_(s) {}

    // Gives 0 to n - 1, so n must not be zero.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }
    bool one_in(std::size_t n) { return below(n) == 0; }
    // A braced list binds to the array reference and N is deduced from it. The list is then a
    // temporary, so the returned reference must be copied within the same expression, as the
    // callers here do.
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

    // Strings a hostile client or a shared upstream might hold: other tenants'
    // prefixes, our own prefix, near misses of it, empty and odd bytes.
    std::string text() {
        static const char* const plain[] = {
            "",
            "docs",
            "default",
            "other.docs",
            "acme.docs",
            "acme.",
            "acme",
            "acmex.docs",
            ".docs",
            ".",
            "other.",
            "acme.acme.x",
            "ACME.docs",
            "node42.x",
            "node42.",
            "node42",
            "node4.x",
            "ünï.docs",
            "acme.ünï",
            " acme.x",
            "other.acme.docs",
            "node42.acme.y",
            "x.node42.y",
        };
        // Six draws in eight use the pool; the other two give a name with an embedded NUL and a
        // run of one repeated character, up to 3000 long, so that strings beyond a small inline
        // buffer occur too.
        switch (below(8)) {
            case 0:
                // The explicit length of 7 keeps the NUL and the "x" after it; built from the
                // pointer alone, the string would end at "acme.".
                return std::string("acme.\0x", 7);
            case 1:
                return std::string(below(3000) + 1, pick({'a', '.', 'x'}));
            default:
                return plain[below(std::size(plain))];
        }
    }

    json::value scalar() {
        switch (below(6)) {
            case 0:
                return nullptr;
            case 1:
                return one_in(2);
            case 2:
                // The extremes and 1 << 40 do not fit in 32 bits, so a rewrite that narrowed a
                // neighbouring number would fail the comparison.
                return pick({std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                             std::int64_t{0}, std::int64_t{3}, std::int64_t{1} << 40,
                             std::numeric_limits<std::int64_t>::max()});
            case 3:
                return pick({std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63});
            case 4:
                return pick({1.5, -0.0, 1e308, 4.9e-324});
            default:
                return json::string(text());
        }
    }

    std::string key() {
        static const char* const keys[] = {"namespace",  "name",           "key",
                                           "lines",      "value",          "Namespace",
                                           "namespace ", "acme.namespace", ""};
        return keys[below(std::size(keys))];
    }

    // Any JSON value, nested up to `depth` containers.
    json::value any(int depth) {
        // At depth 0 the kind is forced to 0, a scalar, which ends the recursion. Above that, half
        // the draws are scalars, a quarter arrays and a quarter objects.
        const std::size_t kind = depth > 0 ? below(4) : 0;
        if (kind < 2)
            return scalar();
        if (kind == 2) {
            json::array a;
            for (std::size_t i = below(6); i > 0; --i)
                a.push_back(any(depth - 1));
            return a;
        }
        json::object o;
        for (std::size_t i = below(5); i > 0; --i)
            o[key()] = any(depth - 1);
        return o;
    }

    // A client's params: absent, the wrong kind, arrays of every length around
    // the namespace's position and far past it, objects with namespace members.
    json::value params() {
        switch (below(6)) {
            case 0:
                return nullptr;  // params absent
            case 1:
                return scalar();
            case 2:
            case 3: {
                json::array a;
                // Usually 0 to 5 elements, which covers arrays that end before, at and after the
                // namespace's position; one in eight has 20 to 219.
                const std::size_t length = one_in(8) ? 20 + below(200) : below(6);
                for (std::size_t i = 0; i < length; ++i)
                    a.push_back(one_in(3) ? any(3) : json::value(text()));
                return a;
            }
            case 4: {
                // any(3) gives an object in only about a quarter of the draws, so a namespace
                // member is forced into those; other kinds go through as they are.
                json::value v = any(3);
                if (v.is_object())
                    v.as_object()["namespace"] = one_in(2) ? json::value(text()) : any(2);
                return v;
            }
            default:
                return any(4);
        }
    }

  private:
    std::mt19937_64 engine_;
};

bool non_empty_string(const json::value& v) {
    return v.is_string() && !v.as_string().empty();
}

// What the upstream must receive as the namespace: the client's non-empty
// string, or the default, always behind the tenant prefix.
std::string upstream_namespace(std::string_view tenant, const json::value* client_value) {
    const std::string prefix = std::string(tenant) + ".";
    // A null pointer, a wrong type and an empty string all fall through to the default. The prefix
    // is added without looking at the string, so "acme.docs" from tenant acme must become
    // "acme.acme.docs", and "other.docs" must become "acme.other.docs" rather than reach the other
    // tenant.
    if (client_value != nullptr && non_empty_string(*client_value)) {
        return prefix + std::string(client_value->as_string());
    }
    return prefix + "default";
}

// Checks one rewritten request against its rule; the text names the fault.
std::optional<std::string> check_request(std::string_view tenant, const MethodRule& rule,
                                         const json::value& before, const json::value& after) {
    const std::string prefix = std::string(tenant) + ".";
    // named_if_present is judged by the client's params, not the rewritten ones. Without a
    // namespace member there, the request falls through to the last check, which demands no change
    // at all.
    const bool named_applies = rule.request == RequestRule::named ||
                               (rule.request == RequestRule::named_if_present &&
                                before.is_object() && before.as_object().contains("namespace"));
    if (rule.request == RequestRule::positional) {
        const std::size_t n = rule.index;
        // Must come first: the element is read right below, and a short array would be indexed
        // past its end.
        if (!after.is_array() || after.as_array().size() <= n)
            return "no element at the namespace's position";
        const json::value& ns = after.as_array()[n];
        // Tested apart from the exact value below, so that a request leaving the tenant is
        // reported as such and not just as a wrong name.
        if (!ns.is_string() || !std::string_view(ns.as_string()).starts_with(prefix)) {
            return "upstream namespace lacks the tenant prefix";
        }
        const json::array* old = before.is_array() ? &before.as_array() : nullptr;
        const json::value* client = old != nullptr && old->size() > n ? &(*old)[n] : nullptr;
        if (ns.as_string() != upstream_namespace(tenant, client))
            return "wrong upstream namespace";
        const std::size_t old_size = old != nullptr ? old->size() : 0;
        // The array may grow just enough to hold position n. With n = 2, one old element must give
        // three, and five must stay five.
        if (after.as_array().size() != std::max(old_size, n + 1))
            return "array resized wrongly";
        for (std::size_t i = 0; i < after.as_array().size(); ++i) {
            if (i == n)
                continue;
            // Slots past the old end are padding and must be null. When there was no old array,
            // old_size is 0 and old is not dereferenced.
            const json::value& expected = i < old_size ? (*old)[i] : json::value();
            if (after.as_array()[i] != expected)
                return "another element changed";
        }
        return std::nullopt;
    }
    if (named_applies) {
        if (!after.is_object())
            return "params is not an object";
        const json::value* ns = after.as_object().if_contains("namespace");
        if (ns == nullptr || !ns->is_string() ||
            !std::string_view(ns->as_string()).starts_with(prefix)) {
            return "upstream namespace lacks the tenant prefix";
        }
        const json::object* old = before.is_object() ? &before.as_object() : nullptr;
        const json::value* client = old != nullptr ? old->if_contains("namespace") : nullptr;
        if (ns->as_string() != upstream_namespace(tenant, client))
            return "wrong upstream namespace";
        json::object rest = after.as_object();
        rest.erase("namespace");
        // Params that were not an object are replaced, so nothing but the namespace may remain; an
        // object must keep its other members. Both sides drop the namespace first, and the order
        // of members does not count in the comparison.
        json::object old_rest = old != nullptr ? *old : json::object();
        old_rest.erase("namespace");
        if (rest != old_rest)
            return "another member changed";
        return std::nullopt;
    }
    if (after != before)
        return "params of a method without a namespace changed";
    return std::nullopt;
}

TEST(Isolation, EveryKnownMethodReachesOnlyTheTenantsNamespaces) {
    Generator gen(seed);
    int failures = 0;
    for (const std::string_view tenant : tenants) {
        for (const MethodRule& rule : vesk::proxy::known_methods()) {
            for (int i = 0; i < cases_per_method && failures < max_reported_failures; ++i) {
                const json::value before = gen.params();
                json::value after = before;
                const bool known = vesk::proxy::rewrite_request(tenant, rule.name, after);
                // The names come from the table itself, so a false return is a failure too; the
                // rewritten params are then not checked.
                auto problem = known ? check_request(tenant, rule, before, after)
                                     : std::optional<std::string>("known method reported unknown");
                if (problem) {
                    ++failures;
                    ADD_FAILURE() << *problem << ": tenant " << tenant << ", method " << rule.name
                                  << ", params " << json::serialize(before) << " became "
                                  << json::serialize(after);
                }
            }
        }
    }
}

// Near misses of known names are unknown and pass untouched.
TEST(Isolation, UnknownMethodsPassUnchanged) {
    Generator gen(seed + 1);
    int checked = 0;
    for (const MethodRule& rule : vesk::proxy::known_methods()) {
        for (int i = 0; i < 200; ++i) {
            std::string name(rule.name);
            // Four mutations with equal chance: flip one byte's 0x20 bit, append, drop the last
            // character or prepend. The first and third need a non-empty name.
            switch (gen.below(4)) {
                case 0:
                    name[gen.below(name.size())] ^= 0x20;  // flips case (or '.' to a control byte)
                    break;
                case 1:
                    name.push_back(gen.pick({'s', '.', ' ', '\0', 'x'}));
                    break;
                case 2:
                    name.pop_back();
                    break;
                default:
                    name.insert(name.begin(), gen.pick({' ', '.', 'x', '_'}));
                    break;
            }
            if (vesk::proxy::find_method(name) != nullptr)
                continue;  // landed on another known name
            const json::value before = gen.params();
            json::value after = before;
            EXPECT_FALSE(vesk::proxy::rewrite_request("acme", name, after)) << name;
            EXPECT_EQ(after, before) << name;
            ++checked;
        }
    }
    // Guards against an empty pass: with no methods, or with each mutation skipped, the
    // expectations above would never run.
    EXPECT_GT(checked, 0);
}

// One entry of an upstream listing that holds every tenant's namespaces, and
// things that are not entries at all.
json::value listing_entry(Generator& gen) {
    // Four draws in six give an entry with a string name; one gives an arbitrary value and one a
    // name of scalar kind.
    switch (gen.below(6)) {
        case 0:
            return gen.any(2);  // not an entry: any value
        case 1: {
            json::object o;
            o["name"] = gen.scalar();  // mostly not a string
            return o;
        }
        default: {
            json::object o;
            o["name"] = gen.text();
            // The extra members must come through unchanged, even when the namespace or meta text
            // carries the tenant's prefix; stripping belongs to the name alone.
            if (gen.one_in(2))
                o["count"] = gen.below(100);
            if (gen.one_in(3))
                o["namespace"] = gen.text();
            if (gen.one_in(3))
                o["meta"] = gen.any(2);
            return o;
        }
    }
}

// Worked out here without calling the code under test. The prefix includes the dot and case
// counts, so for acme the names "acme", "acmex.docs" and "ACME.docs" are not listed, while "acme."
// is and ends up with an empty name.
bool listed_for(const json::value& entry, std::string_view prefix) {
    if (!entry.is_object())
        return false;
    const json::value* name = entry.as_object().if_contains("name");
    return name != nullptr && name->is_string() &&
           std::string_view(name->as_string()).starts_with(prefix);
}

TEST(Isolation, NamespaceListingShowsOnlyTheTenantsOwn) {
    Generator gen(seed + 2);
    int failures = 0;
    for (const std::string_view tenant : tenants) {
        const std::string prefix = std::string(tenant) + ".";
        for (int i = 0; i < listings_per_tenant && failures < max_reported_failures; ++i) {
            json::array entries;
            for (std::size_t n = gen.below(12); n > 0; --n)
                entries.push_back(listing_entry(gen));
            const json::value before = entries;
            json::value after = before;
            EXPECT_TRUE(vesk::proxy::rewrite_response(tenant, "namespace.list", after));

            // The k-th survivor must be the k-th entry that carried the prefix,
            // with only the prefix of its name removed.
            std::vector<const json::value*> own;
            // The pointers refer into before, which stays unmodified while they are used.
            for (const json::value& e : before.as_array()) {
                if (listed_for(e, prefix))
                    own.push_back(&e);
            }
            std::optional<std::string> problem;
            if (!after.is_array() || after.as_array().size() != own.size()) {
                problem = "survivors are not exactly the tenant's entries";
            } else {
                for (std::size_t k = 0; k < own.size() && !problem; ++k) {
                    const json::value& survivor = after.as_array()[k];
                    const json::value* name =
                        survivor.is_object() ? survivor.as_object().if_contains("name") : nullptr;
                    if (name == nullptr || !name->is_string()) {
                        problem = "a survivor has no name";
                        continue;
                    }
                    json::value expected = *own[k];
                    // Only the first prefix goes: "acme.acme.x" must become "acme.x". The view
                    // reads from the original entry, not from the copy being assigned to.
                    expected.as_object()["name"] =
                        std::string_view(own[k]->as_object().at("name").as_string())
                            .substr(prefix.size());
                    if (survivor != expected)
                        problem = "a survivor is not its entry with the prefix removed";
                }
            }
            if (problem) {
                ++failures;
                ADD_FAILURE() << *problem << ": tenant " << tenant << ", listing "
                              << json::serialize(before) << " became " << json::serialize(after);
            }
        }
    }
}

// A listing that is not an array cannot be filtered: refused, so that no
// caller passes it on, and left as it was. A null listing is no listing and
// passes as null.
TEST(Isolation, NonArrayListingIsRefused) {
    Generator gen(seed + 3);
    std::size_t refused = 0;
    for (int i = 0; i < 2000; ++i) {
        json::value before = gen.any(3);
        if (before.is_array())
            continue;
        json::value after = before;
        const bool passed = vesk::proxy::rewrite_response("acme", "namespace.list", after);
        EXPECT_EQ(passed, before.is_null()) << json::serialize(before);
        refused += !passed;
        EXPECT_EQ(after, before) << json::serialize(before);
    }
    // Shows that the loop tested something. About two thirds of the draws should be refused (five
    // sixths of the scalar half plus the object quarter), some 1333 of 2000, so 500 leaves a wide
    // margin.
    EXPECT_GT(refused, 500u);
}

}  // namespace
