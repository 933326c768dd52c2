#include "vesk/proxy/cli/tenancy_env.hpp"

#include "cli/env_of.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::proxy {
namespace {

using testing::env_of;

TEST(TenancyEnv, NothingSetIsThePlainProxy) {
    const auto settings = parse_tenancy(env_of({}));
    ASSERT_TRUE(settings.has_value());
    EXPECT_FALSE(settings->strict);
    EXPECT_TRUE(settings->allowed_methods.empty());
    EXPECT_FALSE(settings->allowed_uids.has_value());
    EXPECT_FALSE(settings->socket_mode.has_value());
}

TEST(TenancyEnv, ValidValues) {
    const auto settings = parse_tenancy(env_of({
        {"VESK_PROXY_STRICT", "1"},
        {"VESK_PROXY_ALLOW_METHODS", "cache.stats,x.Custom_1,logs.get"},
        {"VESK_PROXY_ALLOWED_UIDS", "0,1000,4294967294"},
        {"VESK_PROXY_SOCKET_MODE", "0660"},
    }));
    ASSERT_TRUE(settings.has_value()) << settings.error().text;
    EXPECT_TRUE(settings->strict);
    EXPECT_EQ(settings->allowed_methods,
              (std::vector<std::string>{"cache.stats", "x.Custom_1", "logs.get"}));
    EXPECT_EQ(settings->allowed_uids, (std::vector<uid_t>{0, 1000, 4294967294u}));
    EXPECT_EQ(settings->socket_mode, mode_t{0660});

    struct Case {
        const char* name;
        const char* value;
    };
    for (const Case c : {Case{"VESK_PROXY_STRICT", "0"}, Case{"VESK_PROXY_ALLOW_METHODS", ""},
                         Case{"VESK_PROXY_SOCKET_MODE", "600"}, Case{"VESK_PROXY_SOCKET_MODE", "0"},
                         Case{"VESK_PROXY_SOCKET_MODE", "0777"}}) {
        const auto one = parse_tenancy(env_of({{c.name, c.value}}));
        EXPECT_TRUE(one.has_value()) << c.name << "=" << c.value;
    }
    EXPECT_EQ(parse_tenancy(env_of({{"VESK_PROXY_SOCKET_MODE", "600"}}))->socket_mode,
              mode_t{0600});
    EXPECT_FALSE(parse_tenancy(env_of({{"VESK_PROXY_STRICT", "0"}}))->strict);
}

struct InvalidCase {
    const char* name;
    const char* value;
    const char* expected;
};

const InvalidCase invalid_cases[] = {
    {"VESK_PROXY_STRICT", "", "0 or 1"},
    {"VESK_PROXY_STRICT", "yes", "0 or 1"},
    {"VESK_PROXY_STRICT", "2", "0 or 1"},
    {"VESK_PROXY_STRICT", " 1", "0 or 1"},
    {"VESK_PROXY_STRICT", "01", "0 or 1"},
    {"VESK_PROXY_ALLOW_METHODS", "a,,b", "method names separated by commas, without spaces"},
    {"VESK_PROXY_ALLOW_METHODS", "a,", "method names separated by commas, without spaces"},
    {"VESK_PROXY_ALLOW_METHODS", "a, b", "method names separated by commas, without spaces"},
    {"VESK_PROXY_ALLOW_METHODS", "a\tb", "method names separated by commas, without spaces"},
    {"VESK_PROXY_ALLOWED_UIDS", "", "decimal uids separated by commas, at most 4294967294"},
    {"VESK_PROXY_ALLOWED_UIDS", "1000,", "decimal uids separated by commas, at most 4294967294"},
    {"VESK_PROXY_ALLOWED_UIDS", "-1", "decimal uids separated by commas, at most 4294967294"},
    {"VESK_PROXY_ALLOWED_UIDS", "4294967295",
     "decimal uids separated by commas, at most 4294967294"},
    {"VESK_PROXY_ALLOWED_UIDS", "99999999999999999999999",
     "decimal uids separated by commas, at most 4294967294"},
    {"VESK_PROXY_ALLOWED_UIDS", "1000 ", "decimal uids separated by commas, at most 4294967294"},
    {"VESK_PROXY_ALLOWED_UIDS", "alice", "decimal uids separated by commas, at most 4294967294"},
    {"VESK_PROXY_SOCKET_MODE", "", "an octal file mode such as 0660, at most 0777"},
    {"VESK_PROXY_SOCKET_MODE", "0668", "an octal file mode such as 0660, at most 0777"},
    {"VESK_PROXY_SOCKET_MODE", "1777", "an octal file mode such as 0660, at most 0777"},
    {"VESK_PROXY_SOCKET_MODE", "00660", "an octal file mode such as 0660, at most 0777"},
    {"VESK_PROXY_SOCKET_MODE", "rw", "an octal file mode such as 0660, at most 0777"},
    {"VESK_PROXY_SOCKET_MODE", "+660", "an octal file mode such as 0660, at most 0777"},
};

TEST(TenancyEnv, InvalidValuesNameTheVariable) {
    for (const InvalidCase& c : invalid_cases) {
        const auto settings = parse_tenancy(env_of({{c.name, c.value}}));
        ASSERT_FALSE(settings.has_value()) << c.name << "=" << c.value;
        EXPECT_EQ(settings.error().text, std::string("invalid ") + c.name + "=\"" + c.value +
                                             "\": expected " + c.expected);
    }
}

}  // namespace
}  // namespace vesk::proxy
