// The rules read off a request head, as tables.
#include "vesk/proxy/http/head_rules.hpp"
#include "vesk/proxy/http/reason.hpp"

#include <gtest/gtest.h>
#include <boost/beast/http/status.hpp>

#include <string>
#include <vector>

namespace vesk::proxy {
namespace {

// Holds the request-head rules to tables of input and expected result. Each test passes its rows
// to one function and shares nothing with the others, so they can run alone or in any order. The
// checks are EXPECTs that print the failing input, so one run reports every bad row instead of
// stopping at the first. The last test takes its expected phrases from Beast, apart from a few
// written out by hand.
TEST(HeadRules, Version) {
    const std::vector<std::pair<std::string_view, VersionRule>> cases = {
        {"GET / HTTP/1.1", VersionRule::as_sent},
        {"GET / HTTP/1.0", VersionRule::as_sent},
        {"GET / HTTP/1.2", VersionRule::read_as_1_1},
        {"GET / HTTP/1.9", VersionRule::read_as_1_1},
        {"GET / HTTP/2.0", VersionRule::unsupported},
        {"GET / HTTP/3.0", VersionRule::unsupported},
        {"GET / HTTP/0.9", VersionRule::unsupported},
        {"GET / HTTP/9.9", VersionRule::unsupported},
        // Not a version: left to the parser, which refuses it.
        {"GET / HTTP/1.10", VersionRule::as_sent},
        {"GET / HTTP/1", VersionRule::as_sent},
        {"GET / http/2.0", VersionRule::as_sent},
        {"GET / HTTP/2.x", VersionRule::as_sent},
        {"GET /HTTP/2.0", VersionRule::as_sent},
        {"HTTP/2.0", VersionRule::as_sent},
        {"", VersionRule::as_sent},
    };
    for (const auto& [line, rule] : cases)
        EXPECT_EQ(version_rule(line), rule) << line;
}

TEST(HeadRules, KeepAlive) {
    // The version is major times ten plus minor, so 11 is HTTP/1.1, and `values` has one entry per
    // Connection line. A close token wins over keep-alive wherever it stands; with neither, 11
    // stays open and 10 closes. " upgrade ,CLOSE " is split at the comma, trimmed and compared
    // without case, so it closes, while "closed" and "x-close" are different tokens and do not.
    struct Case {
        unsigned version;
        std::vector<std::string_view> values;
        bool keep_alive;
    };
    const std::vector<Case> cases = {
        {11, {}, true},
        {11, {"keep-alive"}, true},
        {11, {"close"}, false},
        {11, {"Close"}, false},
        {11, {"keep-alive", "close"}, false},
        {11, {"keep-alive, close"}, false},
        {11, {" upgrade ,CLOSE "}, false},
        {11, {",,close,"}, false},
        {11, {"closed"}, true},
        {11, {"x-close"}, true},
        {10, {}, false},
        {10, {"keep-alive"}, true},
        {10, {"Keep-Alive"}, true},
        {10, {"te", "keep-alive"}, true},
        {10, {"keep-alive", "close"}, false},
        {10, {"keep-alive, close"}, false},
    };
    // A row may have no values at all, and front() on an empty vector is undefined, hence the
    // check before printing.
    for (const auto& c : cases) {
        EXPECT_EQ(keep_alive_of(c.version, c.values), c.keep_alive)
            << c.version << " " << (c.values.empty() ? "" : c.values.front());
    }
}

TEST(HeadRules, Host) {
    // An empty host and an empty port ("h:") both pass.
    for (std::string_view ok : {"", "localhost", "localhost:80", "a.b-c_d~e", "127.0.0.1:8080",
                                "[::1]", "[::1]:443", "[v1.x:y]", "%41b", "a!$&'()*+,;=", "h:"}) {
        EXPECT_TRUE(valid_host(ok)) << ok;
    }
    // A port must be digits ("a:b"), a second colon needs brackets ("a:1:2"), and a percent sign
    // needs two hex digits after it ("%4").
    for (std::string_view bad : {"a b", "a/b", "a@b", "a:b", "[::1", "[zz]", "[]", "a:1:2", "%4",
                                 "%zz", "a\tb", "[::1]x", "\"a\""}) {
        EXPECT_FALSE(valid_host(bad)) << bad;
    }
}

TEST(HeadRules, TargetForm) {
    // Authority form is stricter than valid_host: it needs a host and a numeric port, so "host:"
    // and ":80" are `other`, though "h:" is a valid host.
    const std::vector<std::pair<std::string_view, TargetForm>> cases = {
        {"/", TargetForm::origin},
        {"/rpc?x=1", TargetForm::origin},
        {"*", TargetForm::asterisk},
        {"http://localhost/rpc", TargetForm::absolute},
        {"https://h:1/", TargetForm::absolute},
        {"example.com:443", TargetForm::authority},
        {"[::1]:443", TargetForm::authority},
        {"127.0.0.1:80", TargetForm::authority},
        {"**", TargetForm::other},
        {"rpc", TargetForm::other},
        {"a:b", TargetForm::other},
        {"host:", TargetForm::other},
        {":80", TargetForm::other},
        {"mailto:x", TargetForm::other},
    };
    for (const auto& [target, form] : cases)
        EXPECT_EQ(target_form(target), form) << target;
}

// The phrases are the HTTP layer's own, and 425 has its registered one.
TEST(Reason, Phrases) {
    namespace http = boost::beast::http;
    // The sweep takes in unassigned codes too, so the fallback text has to agree with Beast's as
    // well.
    for (unsigned status = 100; status < 600; ++status) {
        const auto beast = http::obsolete_reason(static_cast<http::status>(status));
        if (status == 425)
            EXPECT_EQ(reason_phrase(status), "Too Early");
        else
            EXPECT_EQ(reason_phrase(status), std::string_view(beast.data(), beast.size()))
                << status;
    }
    // The loop would follow a change in Beast's wording; these literals would not.
    EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
    EXPECT_EQ(reason_phrase(505), "HTTP Version Not Supported");
    EXPECT_EQ(reason_phrase(999), "<unknown-status>");
}

}  // namespace
}  // namespace vesk::proxy
