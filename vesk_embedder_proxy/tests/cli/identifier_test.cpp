#include "vesk/proxy/cli/identifier.hpp"

#include <gtest/gtest.h>

namespace vesk::proxy {
namespace {

constexpr const char* bad_chars =
    "--vesk-os-id may only contain alphanumeric characters, underscores, and hyphens";

TEST(Identifier, Table) {
    struct Case {
        std::string id;
        const char* error;  // nullptr when valid
    };
    const std::vector<Case> cases = {
        {"node42", nullptr},
        {"node-42", nullptr},
        {"node_42", nullptr},
        {"n\xc3\xb6"
         "de",
         nullptr},                              // nöde
        {"\xc3\xa9t\xc3\xa9", nullptr},         // été
        {"x\xd9\xa3", nullptr},                 // Arabic-Indic digit three (Nd)
        {"\xe2\x85\xa0", nullptr},              // Roman numeral one (Nl)
        {"\xc2\xbd", nullptr},                  // vulgar fraction one half (No)
        {"\xe6\x9d\xb1\xe4\xba\xac", nullptr},  // CJK ideographs (Alphabetic)
        {std::string(5000, 'a'), nullptr},      // no length limit
        {"", "--vesk-os-id must not be empty"},
        {"node.42", bad_chars},
        {"node 42", bad_chars},
        {"a/b", bad_chars},
        {"a:b", bad_chars},
        {"x --listen /elsewhere", bad_chars},
        {"tab\t", bad_chars},
        {"\xff", bad_chars},              // not UTF-8
        {"ok\xc3", bad_chars},            // truncated sequence
        {"\xed\xa0\x80", bad_chars},      // encoded surrogate
        {"a\xe2\x80\x8b", bad_chars},     // zero-width space (Cf)
        {"\xf0\x9f\x98\x80", bad_chars},  // emoji (So)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = validate_vesk_os_id(c.id);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

}  // namespace
}  // namespace vesk::proxy
