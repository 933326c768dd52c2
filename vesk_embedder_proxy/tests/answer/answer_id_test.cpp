// Whether an answer carries the request's id: the comparison of JSON values
// as a table, and the text path, which must take exactly the answers whose id
// fits and leave the others to the document path (which refuses them).
#include "answer_id.hpp"
#include "answer_fast.hpp"
#include "vesk/core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::proxy {
namespace {

boost::json::value parsed(std::string_view text) {
    auto v = vesk::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : boost::json::value();
}

struct SameCase {
    const char* a;
    const char* b;
    bool same;
};

const SameCase same_cases[] = {
    {"1", "1", true},
    {"1", "1.0", true},
    {"1", "1e0", true},
    {"-3", "-3.0", true},
    {"18446744073709551615", "18446744073709551615", true},
    {"18446744073709551615", "-1", false},
    {"9223372036854775807", "9223372036854775807.0", false},  // the double is 2^63
    {"0", "-0.0", true},
    {"1", "2", false},
    {"1", "\"1\"", false},
    {"1", "true", false},
    {"null", "null", true},
    {"null", "0", false},
    {"null", "\"\"", false},
    {"\"ab\"", "\"\\u0061b\"", true},
    {"\"ab\"", "\"ab \"", false},
    {"[1,[2]]", "[1.0,[2]]", true},
    {"[1,2]", "[2,1]", false},
    {"[1]", "[1,1]", false},
    {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true},
    {R"({"a":1})", R"({"a":1,"b":1})", false},
    {R"({"a":1})", R"({"b":1})", false},
    {R"({"a":1,"a":2})", R"({"a":2})", true},  // a repeated key keeps its last value
    {"{}", "[]", false},
};

TEST(AnswerId, JsonValuesAreComparedAsValues) {
    for (const SameCase& c : same_cases) {
        const auto a = parsed(c.a);
        const auto b = parsed(c.b);
        EXPECT_EQ(same_json_value(a, b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(same_json_value(b, a), c.same) << c.b << " vs " << c.a;
    }
}

struct FitCase {
    const char* request_id;  // as sent upstream; "null" for none
    const char* answer;
    bool fits;
};

const FitCase fit_cases[] = {
    {"1", R"({"id":1,"result":2})", true},
    {"1", R"({"result":2,"id":1.0})", true},
    {"1", R"({"id":99,"result":2})", false},
    {"1", R"({"id":99,"id":1,"result":2})", true},  // the last id counts
    {"1", R"({"id":1,"id":99,"result":2})", false},
    {"1", R"({"result":2})", false},
    {"1", R"({"id":null,"result":2})", false},
    {"1", R"({"id":null,"error":{"code":1}})", true},
    {"1", R"({"error":{"code":1}})", true},
    {"1", R"({"id":2,"error":{"code":1}})", false},
    {"null", R"({"id":null,"result":2})", true},
    {"null", R"({"result":2})", true},
    {"null", R"({"id":0,"result":2})", false},
    {"\"a\"", R"({"id" : "a" ,"result":2})", true},
    {"\"a\"", R"({"\u0069d":"a","result":2})", true},  // the key escaped
    {"{\"k\":[1]}", R"({"id":{"k":[1.0]},"result":2})", true},
    {"1", R"([{"id":99}])", true},  // not an object: no id to judge
    {"1", "7", true},
};

TEST(AnswerId, TheTextPathTakesExactlyTheAnswersWhoseIdFits) {
    for (const FitCase& c : fit_cases) {
        const auto id = parsed(c.request_id);
        const auto answer = parsed(c.answer);
        EXPECT_EQ(answer_fits_request(answer, id), c.fits) << c.answer;
        for (const AnswerForm form : {AnswerForm::rewrapped, AnswerForm::whole}) {
            const auto fast = answer_from_text("acme", "info", c.answer, form, nullptr, &id);
            EXPECT_EQ(fast.has_value(), c.fits) << c.answer;
            // Without an id to check, the same answer is taken.
            EXPECT_TRUE(answer_from_text("acme", "info", c.answer, form).has_value()) << c.answer;
        }
    }
}

}  // namespace
}  // namespace vesk::proxy
