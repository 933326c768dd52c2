/*
 * Runs check_framing over a table of HTTP versions with their Transfer-Encoding and Content-Length
 * lines, and compares only whether a problem comes back, so that a request whose body length could
 * be read in two ways is refused.
 */
#include "vesk/proxy/http/framing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::proxy {
namespace {

TEST(Framing, Table) {
    struct Case {
        const char* name;
        unsigned version;
        // One element for each header line, unsplit: {"5", "5"} is two lines, {"5, 5"} one line
        // with a list. Both are refused, even though the values agree.
        std::vector<std::string_view> te, cl;
        bool accepted;
    };
    // The largest accepted length has 19 digits and fits into 64 bits; 18446744073709551616 is
    // 2^64, one more than fits, and must be refused and not wrap round to 0.
    const std::vector<Case> cases = {
        {"no body", 11, {}, {}, true},
        {"content-length", 11, {}, {"5"}, true},
        {"content-length 1.0", 10, {}, {"0"}, true},
        {"chunked", 11, {"chunked"}, {}, true},
        {"chunked any case", 11, {" Chunked "}, {}, true},
        {"largest length", 11, {}, {"9999999999999999999"}, true},
        {"gzip", 11, {"gzip"}, {}, false},
        {"chunked twice in one", 11, {"chunked, chunked"}, {}, false},
        {"gzip then chunked", 11, {"gzip, chunked"}, {}, false},
        {"two header lines", 11, {"chunked", "chunked"}, {}, false},
        {"empty coding", 11, {""}, {}, false},
        {"chunked on 1.0", 10, {"chunked"}, {}, false},
        {"chunked with length", 11, {"chunked"}, {"5"}, false},
        {"plus sign", 11, {}, {"+5"}, false},
        {"hex", 11, {}, {"0x10"}, false},
        {"underscore", 11, {}, {"1_0"}, false},
        {"2^64", 11, {}, {"18446744073709551616"}, false},
        {"two values", 11, {}, {"5", "6"}, false},
        {"same value twice", 11, {}, {"5", "5"}, false},
        {"list", 11, {}, {"5, 5"}, false},
        {"negative", 11, {}, {"-1"}, false},
        {"empty", 11, {}, {""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto problem = check_framing(c.version, c.te, c.cl);
        // An empty optional means accepted. On a mismatch the text of the problem is printed, if
        // there is one.
        EXPECT_EQ(!problem.has_value(), c.accepted) << problem.value_or("");
    }
}

}  // namespace
}  // namespace vesk::proxy
