#include "vesk/proxy/http/framing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::proxy {
namespace {

TEST(Framing, Table) {
    struct Case {
        const char* name;
        unsigned version;
        std::vector<std::string_view> te, cl;
        unsigned status;  // 0: accepted
    };
    const std::vector<Case> cases = {
        {"no body", 11, {}, {}, 0},
        {"content-length", 11, {}, {"5"}, 0},
        {"content-length 1.0", 10, {}, {"0"}, 0},
        {"chunked", 11, {"chunked"}, {}, 0},
        {"chunked any case", 11, {" Chunked "}, {}, 0},
        {"largest length", 11, {}, {"9999999999999999999"}, 0},
        {"gzip", 11, {"gzip"}, {}, 501},
        {"chunked twice in one", 11, {"chunked, chunked"}, {}, 400},
        {"gzip then chunked", 11, {"gzip, chunked"}, {}, 501},
        {"identity", 11, {"identity"}, {}, 501},
        {"chunked then gzip", 11, {"chunked, gzip"}, {}, 501},
        {"unknown on a second line", 11, {"chunked", "br"}, {}, 501},
        {"unknown on 1.0", 10, {"gzip"}, {}, 501},
        {"unknown with a length", 11, {"gzip"}, {"5"}, 501},
        {"chunked with a parameter", 11, {"chunked;q=1"}, {}, 400},
        {"chunked then an empty element", 11, {"chunked,"}, {}, 400},
        {"two header lines", 11, {"chunked", "chunked"}, {}, 400},
        {"empty coding", 11, {""}, {}, 400},
        {"chunked on 1.0", 10, {"chunked"}, {}, 400},
        {"chunked with length", 11, {"chunked"}, {"5"}, 400},
        {"plus sign", 11, {}, {"+5"}, 400},
        {"hex", 11, {}, {"0x10"}, 400},
        {"underscore", 11, {}, {"1_0"}, 400},
        {"2^64", 11, {}, {"18446744073709551616"}, 400},
        {"two values", 11, {}, {"5", "6"}, 400},
        {"same value twice", 11, {}, {"5", "5"}, 400},
        {"list", 11, {}, {"5, 5"}, 400},
        {"negative", 11, {}, {"-1"}, 400},
        {"empty", 11, {}, {""}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto problem = check_framing(c.version, c.te, c.cl);
        EXPECT_EQ(problem ? problem->status : 0u, c.status) << (problem ? problem->text : "");
    }
}

}  // namespace
}  // namespace vesk::proxy
