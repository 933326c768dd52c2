#include "vesk/proxy/cli/limits_env.hpp"

#include "cli/env_of.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vesk::proxy {
namespace {

using std::chrono::milliseconds;

using testing::env_of;

// The numbers are written out on purpose: EachVariableSetsItsLimit compares with a default Limits
// and would still pass if a default changed.
TEST(LimitsEnv, NothingSetGivesTheDefaults) {
    const auto limits = parse_limits(env_of({}));
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->client.header_timeout, milliseconds(60000));
    EXPECT_EQ(limits->client.body_timeout, milliseconds(60000));
    EXPECT_EQ(limits->client.keepalive_timeout, milliseconds(75000));
    EXPECT_EQ(limits->client.send_timeout, milliseconds(60000));
    EXPECT_EQ(limits->client.shutdown_grace, milliseconds(5000));
    // Unset is an empty optional, not zero; zero is refused as a value for this variable.
    EXPECT_FALSE(limits->max_connections.has_value());
    // This is 256 MiB, a quarter of the 1 GiB memory budget on the next line.
    EXPECT_EQ(limits->upstream.max_answer_bytes, 268435456u);
    EXPECT_EQ(limits->upstream.memory_budget_bytes, 1073741824u);
    EXPECT_EQ(limits->upstream.connect_timeout, milliseconds(5000));
    EXPECT_EQ(limits->upstream.idle_timeout, milliseconds(0));
}

// Each variable lands in its own field and nowhere else.
struct ValueCase {
    const char* name;
    const char* value;
    // Must be false for a default Limits, or the row would pass without its variable being read.
    // So a row's value has to differ from the default, as 1500 does from 60000.
    std::function<bool(const Limits&)> holds;
};

TEST(LimitsEnv, EachVariableSetsItsLimit) {
    const std::vector<ValueCase> cases = {
        {"VESK_PROXY_HEADER_TIMEOUT_MS", "1500",
         [](const Limits& l) { return l.client.header_timeout == milliseconds(1500); }},
        {"VESK_PROXY_BODY_TIMEOUT_MS", "0",
         [](const Limits& l) { return l.client.body_timeout == milliseconds(0); }},
        {"VESK_PROXY_KEEPALIVE_TIMEOUT_MS", "007",
         [](const Limits& l) { return l.client.keepalive_timeout == milliseconds(7); }},
        {"VESK_PROXY_SEND_TIMEOUT_MS", "1000000000000",
         [](const Limits& l) { return l.client.send_timeout == max_time_limit; }},
        {"VESK_PROXY_MAX_ANSWER_BYTES", "1",
         [](const Limits& l) { return l.upstream.max_answer_bytes == 1; }},
        {"VESK_PROXY_MEMORY_BUDGET_BYTES", "67108864",
         [](const Limits& l) { return l.upstream.memory_budget_bytes == 67108864u; }},
        {"VESK_PROXY_MAX_CONNECTIONS", "3",
         [](const Limits& l) { return l.max_connections == std::optional<std::size_t>(3); }},
        {"VESK_PROXY_CONNECT_TIMEOUT_MS", "250",
         [](const Limits& l) { return l.upstream.connect_timeout == milliseconds(250); }},
        {"VESK_PROXY_UPSTREAM_IDLE_TIMEOUT_MS", "30000",
         [](const Limits& l) { return l.upstream.idle_timeout == milliseconds(30000); }},
        {"VESK_PROXY_SHUTDOWN_GRACE_MS", "0",
         [](const Limits& l) { return l.client.shutdown_grace == milliseconds(0); }},
        {"VESK_PROXY_UPSTREAM_KEEPALIVE", "16",
         [](const Limits& l) { return l.upstream.keepalive == 16; }},
    };
    ASSERT_EQ(cases.size(), std::size(limit_variables));
    const Limits defaults;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto limits = parse_limits(env_of({{c.name, c.value}}));
        ASSERT_TRUE(limits.has_value()) << limits.error().text;
        EXPECT_TRUE(c.holds(*limits));
        // The others keep their defaults.
        for (const auto& other : cases) {
            if (std::string_view(other.name) != c.name) {
                EXPECT_EQ(other.holds(*limits), other.holds(defaults)) << other.name;
            }
        }
    }
}

struct BadCase {
    const char* name;
    const char* value;
};

TEST(LimitsEnv, AnInvalidValueIsAnErrorNamingTheVariable) {
    const std::vector<BadCase> cases = {
        {"VESK_PROXY_HEADER_TIMEOUT_MS", ""},
        {"VESK_PROXY_HEADER_TIMEOUT_MS", " 5"},
        {"VESK_PROXY_BODY_TIMEOUT_MS", "5 "},
        {"VESK_PROXY_KEEPALIVE_TIMEOUT_MS", "-1"},
        {"VESK_PROXY_SEND_TIMEOUT_MS", "+5"},
        {"VESK_PROXY_SEND_TIMEOUT_MS", "1000000000001"},
        {"VESK_PROXY_SHUTDOWN_GRACE_MS", "5s"},
        {"VESK_PROXY_CONNECT_TIMEOUT_MS", "0x10"},
        {"VESK_PROXY_UPSTREAM_IDLE_TIMEOUT_MS", "1.5"},
        {"VESK_PROXY_MAX_ANSWER_BYTES", "0"},
        {"VESK_PROXY_MAX_ANSWER_BYTES", "18446744073709551616"},
        {"VESK_PROXY_MEMORY_BUDGET_BYTES", "1e9"},
        {"VESK_PROXY_MAX_CONNECTIONS", "0"},
        {"VESK_PROXY_MAX_CONNECTIONS", "many"},
        {"VESK_PROXY_UPSTREAM_KEEPALIVE", "-1"},
        {"VESK_PROXY_UPSTREAM_KEEPALIVE", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        const auto limits = parse_limits(env_of({{c.name, c.value}}));
        ASSERT_FALSE(limits.has_value());
        EXPECT_NE(limits.error().text.find(std::string(c.name) + "=\"" + c.value + "\""),
                  std::string::npos)
            << limits.error().text;
    }
}

// Two values are invalid, and the header timeout is reported although the shutdown grace is listed
// first here: the order of the limits table decides. The valid body timeout plays no part.
TEST(LimitsEnv, TheFirstInvalidVariableInTableOrderIsNamed) {
    const auto limits = parse_limits(env_of({{"VESK_PROXY_SHUTDOWN_GRACE_MS", "x"},
                                             {"VESK_PROXY_HEADER_TIMEOUT_MS", "y"},
                                             {"VESK_PROXY_BODY_TIMEOUT_MS", "10"}}));
    ASSERT_FALSE(limits.has_value());
    EXPECT_EQ(limits.error().text,
              "invalid VESK_PROXY_HEADER_TIMEOUT_MS=\"y\": expected a decimal number of "
              "milliseconds, 0 for no limit");
}

// A value of the right form past the largest accepted is told the largest.
TEST(LimitsEnv, AValueTooLargeNamesTheLargestAccepted) {
    const std::vector<std::pair<BadCase, std::string>> cases = {
        {{"VESK_PROXY_SEND_TIMEOUT_MS", "1000000000001"},
         "expected at most 1000000000000 milliseconds (about 31 years), 0 for no limit"},
        {{"VESK_PROXY_SHUTDOWN_GRACE_MS", "99999999999999999999999"},
         "expected at most 1000000000000 milliseconds (about 31 years), 0 for no limit"},
        {{"VESK_PROXY_MAX_ANSWER_BYTES", "18446744073709551616"},
         "expected at most 18446744073709551615 bytes"},
        {{"VESK_PROXY_MAX_CONNECTIONS", "18446744073709551616"},
         "expected at most 18446744073709551615"},
        // The form still decides first.
        {{"VESK_PROXY_SEND_TIMEOUT_MS", "1000000000001x"},
         "expected a decimal number of milliseconds, 0 for no limit"},
    };
    for (const auto& [c, text] : cases) {
        const auto limits = parse_limits(env_of({{c.name, c.value}}));
        ASSERT_FALSE(limits.has_value());
        EXPECT_EQ(limits.error().text,
                  "invalid " + std::string(c.name) + "=\"" + c.value + "\": " + text);
    }
    // The largest itself is accepted.
    const auto at_most = parse_limits(env_of({{"VESK_PROXY_SEND_TIMEOUT_MS", "1000000000000"}}));
    ASSERT_TRUE(at_most.has_value());
    EXPECT_EQ(at_most->client.send_timeout, max_time_limit);
}

TEST(LimitsEnv, DefaultConnectionCapLeavesRoomForUpstreamCalls) {
    // 64 is set aside and the rest halved: 1024 gives 480, and 20000 gives 19936 / 2 = 9968.
    EXPECT_EQ(default_max_connections(1024), (1024 - 64) / 2);
    EXPECT_EQ(default_max_connections(20000), 9968u);
    // Below 64 the subtraction would go under zero, or wrap in an unsigned type; the result must
    // be 1, so the cap does not shut out every connection.
    EXPECT_EQ(default_max_connections(10), 1u);
    EXPECT_EQ(default_max_connections(0), 1u);
}

}  // namespace
}  // namespace vesk::proxy
