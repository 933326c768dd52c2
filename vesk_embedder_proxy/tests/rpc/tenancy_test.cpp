// Strict mode's judgement as a pure function: the refusal's kind, code and
// message, the WARN line's bounded, escaped method, and the list of refused
// methods the table gives.
#include "vesk/proxy/rpc/tenancy.hpp"
#include "vesk/proxy/rpc/jsonrpc_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::proxy {
namespace {

JsonRpcRequest request(std::string body) {
    auto decoded = decode_request(body);
    EXPECT_TRUE(decoded.has_value()) << body;
    return decoded ? std::move(*decoded) : JsonRpcRequest{};
}

TEST(Tenancy, RefusedMethodsComeFromTheTable) {
    EXPECT_EQ(
        shared_state_methods(),
        (std::vector<std::string_view>{"cache.clear", "cache.stats", "corpus.download",
                                       "corpus.stats", "logs.clear", "logs.get", "logs.stream"}));
}

struct KindCase {
    const char* body;
    std::optional<RefusalKind> kind;  // nothing: forwarded
};

const KindCase kind_cases[] = {
    {R"({"method":"Stats"})", RefusalKind::unknown_method},
    {R"({"method":""})", RefusalKind::unknown_method},
    {R"({"method":"cache.stats"})", RefusalKind::shared_state},
    {R"({"method":"logs.get","params":{"namespace":5}})", std::nullopt},
    {R"({"method":"logs.get","params":[{"namespace":"x"}]})", RefusalKind::shared_state},
    {R"({"method":"info","params":{"namespace":"x"}})", RefusalKind::unprefixed_namespace},
    {R"({"method":"namespace.list","params":{"namespace":null}})",
     RefusalKind::unprefixed_namespace},
    {R"({"method":"info","params":[{"namespace":"x"}]})", std::nullopt},
    {R"({"method":"stats","params":["a.."]})", RefusalKind::invalid_namespace},
    {R"({"method":"stats","params":["a.b"]})", std::nullopt},
};

TEST(Tenancy, KindsOfRefusal) {
    const TenancyPolicy strict{true, {}};
    for (const KindCase& c : kind_cases) {
        const auto refusal = refusal_of(strict, request(c.body));
        ASSERT_EQ(refusal.has_value(), c.kind.has_value()) << c.body;
        if (refusal) {
            EXPECT_EQ(refusal->kind, *c.kind) << c.body;
            EXPECT_EQ(refusal->code, *c.kind == RefusalKind::invalid_namespace ? -32602 : -32601);
        }
        // Without strict mode nothing is refused.
        EXPECT_FALSE(refusal_of(TenancyPolicy{}, request(c.body)).has_value()) << c.body;
    }
}

TEST(Tenancy, TheLogLineNamesTheMethodEscapedAndBounded) {
    const TenancyPolicy strict{true, {}};
    const auto short_one = refusal_of(strict, request(R"({"method":"kvs.get\u0000"})"));
    ASSERT_TRUE(short_one.has_value());
    EXPECT_EQ(short_one->log_line,
              R"(Strict mode refused method "kvs.get\u0000": not in the method table)");
    EXPECT_EQ(short_one->message, "Method not found");

    // Two megabytes of name, with a character across the cut.
    std::string name = std::string(127, 'm') + "\xc3\xa9" + std::string(2 << 20, '\n');
    const auto long_one = refusal_of(strict, request("{\"method\":\"" + std::string(127, 'm') +
                                                     "\\u00e9" + std::string(1000, 'x') + "\"}"));
    ASSERT_TRUE(long_one.has_value());
    EXPECT_EQ(long_one->log_line, "Strict mode refused method \"" + std::string(127, 'm') +
                                      "\xe2\x80\xa6\": not in the method table");
    EXPECT_LE(bounded_quote(name, max_logged_method_bytes).size(), 2 * max_logged_method_bytes);
    EXPECT_EQ(bounded_quote("a\"b", 128), R"("a\"b")");

    const auto invalid = refusal_of(strict, request(R"({"method":"stats","params":["a/b"]})"));
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(invalid->message, R"(Invalid params: namespace holds a path separator (/ or \))");
    EXPECT_EQ(invalid->log_line,
              R"(Strict mode refused method "stats": names an invalid namespace )"
              R"((namespace holds a path separator (/ or \)))");
}

TEST(Tenancy, TheAllowListLiftsMethodRefusalsOnly) {
    const TenancyPolicy allowing{true, {"cache.clear", "x.custom", "info"}};
    EXPECT_FALSE(refusal_of(allowing, request(R"({"method":"cache.clear"})")).has_value());
    EXPECT_FALSE(refusal_of(allowing, request(R"({"method":"x.custom"})")).has_value());
    EXPECT_FALSE(refusal_of(allowing, request(R"({"method":"info","params":{"namespace":"o"}})"))
                     .has_value());
    // Exact names only.
    EXPECT_TRUE(refusal_of(allowing, request(R"({"method":"X.custom"})")).has_value());
    EXPECT_TRUE(refusal_of(allowing, request(R"({"method":"cache.stats"})")).has_value());
    // Allowed or not, namespace text is judged.
    const TenancyPolicy allowing_stats{true, {"stats"}};
    const auto refused =
        refusal_of(allowing_stats, request(R"({"method":"stats","params":[".."]})"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind, RefusalKind::invalid_namespace);
}

}  // namespace
}  // namespace vesk::proxy
