// The method table checked against the upstream's OpenRPC document: the
// verdict on documents as a table, then the one exchange against the fake
// upstream (the GET's bytes, a missing socket, an upstream that never answers
// within the connect time limit).
#include "vesk/proxy/rpc/method_check.hpp"
#include "upstream/upstream_fake.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace vesk::proxy::testing {
namespace {

namespace asio = boost::asio;
using Outcome = MethodCheck::Outcome;

constexpr std::string_view not_checked = "Method table not checked against the upstream: ";

std::string document_of(const std::string& methods) {
    return R"({"openrpc":"1.2.6","info":{"title":"t"},"methods":[)" + methods + "]}";
}

TEST(MethodCheck, Verdicts) {
    const struct {
        const char* name;
        vesk::Result<std::string> fetched;
        bool strict;
        Outcome outcome;
        std::string line;
    } cases[] = {
        {"agree", document_of(R"({"name":"info"},{"name":"kvs.get"},{"name":"logs.stream"})"),
         false, Outcome::agree, ""},
        {"no_methods_at_all", document_of(""), false, Outcome::agree, ""},
        {"unknown_in_order_once",
         document_of(R"({"name":"info"},{"name":"x.new"},{"name":"INDEX.GET"},{"name":"x.new"},)"
                     R"({"name":5},{"summary":"s"},"stats")"),
         false, Outcome::unknown_methods,
         "The upstream offers 2 methods the method table does not know, which are forwarded "
         "with their namespaces unprefixed: \"x.new\", \"INDEX.GET\""},
        {"strict_wording", document_of(R"({"name":"kvs.get\u0000"})"), true,
         Outcome::unknown_methods,
         "The upstream offers 1 method the method table does not know, which strict mode "
         "refuses: \"kvs.get\\u0000\""},
        {"not_json", std::string("<html>"), false, Outcome::not_checked,
         std::string(not_checked) +
             "the OpenRPC document is not JSON: expected value at line 1 column 1"},
        {"no_methods_array", std::string(R"({"methods":{}})"), false, Outcome::not_checked,
         std::string(not_checked) + "the OpenRPC document has no methods array"},
        {"fetch_failed", vesk::make_error("Malformed HTTP response"), false, Outcome::not_checked,
         std::string(not_checked) + "Malformed HTTP response"},
    };
    for (const auto& c : cases) {
        const MethodCheck check = judge_method_table(c.fetched, c.strict);
        EXPECT_EQ(check.outcome, c.outcome) << c.name;
        EXPECT_EQ(check.line, c.line) << c.name;
    }
}

TEST(MethodCheck, LongListsAreBounded) {
    std::string methods;
    for (int i = 0; i < 40; ++i)
        methods += (i == 0 ? "" : ",") + std::string(R"({"name":"m)") + std::to_string(i) +
                   std::string(200, 'x') + "\"}";
    const MethodCheck check = judge_method_table(document_of(methods), false);
    EXPECT_EQ(check.outcome, Outcome::unknown_methods);
    EXPECT_TRUE(check.line.ends_with(" and 24 more")) << check.line;
    EXPECT_LT(check.line.size(), max_listed_methods * (max_listed_method_bytes + 8) + 200);
}

MethodCheck run_check(std::string upstream, std::chrono::milliseconds connect_timeout) {
    asio::io_context context;
    UpstreamLimits limits;
    limits.connect_timeout = connect_timeout;
    std::optional<MethodCheck> out;
    std::exception_ptr failure;
    asio::co_spawn(context, check_method_table(std::move(upstream), limits, false),
                   [&](std::exception_ptr e, MethodCheck value) {
                       failure = e;
                       if (!e)
                           out.emplace(std::move(value));
                   });
    context.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

TEST(MethodCheck, FetchesTheDocumentOnce) {
    const std::string document = document_of(R"({"name":"info"},{"name":"x.new"})");
    FakeUpstream fake({answer(http_answer(document))});
    const MethodCheck check = run_check(fake.path(), std::chrono::milliseconds(5000));
    EXPECT_EQ(check.outcome, Outcome::unknown_methods);
    EXPECT_TRUE(check.line.ends_with(": \"x.new\"")) << check.line;
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              "GET /openrpc.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

TEST(MethodCheck, NoDocumentIsOneInfoLine) {
    const std::string path = missing_socket_path();
    const MethodCheck missing = run_check(path, std::chrono::milliseconds(5000));
    EXPECT_EQ(missing.outcome, Outcome::not_checked);
    EXPECT_EQ(missing.line, std::string(not_checked) + "Failed to connect to upstream: " + path);

    // An upstream that reads the request and never answers: the check gives
    // up at the connect time limit and closes its connection.
    ScriptedAnswer hold;
    hold.after = ScriptedAnswer::After::HoldUntilPeerCloses;
    FakeUpstream fake({hold});
    const MethodCheck silent = run_check(fake.path(), std::chrono::milliseconds(200));
    EXPECT_EQ(silent.outcome, Outcome::not_checked);
    EXPECT_EQ(silent.line, std::string(not_checked) + "no answer within the connect time limit");
    EXPECT_TRUE(fake.wait_for_peer_close(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace vesk::proxy::testing
