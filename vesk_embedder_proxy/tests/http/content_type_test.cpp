// The Content-Type test of POST /rpc and the rejection it leads to.
#include "vesk/proxy/http/content_type.hpp"
#include "vesk/proxy/http/front.hpp"

#include <gtest/gtest.h>

namespace vesk::proxy {
namespace {

// `json` is the expected verdict for the raw header value, parameters and outer white space
// included.
struct TypeCase {
    const char* value;
    bool json;
};

// The parameters are parsed and not skipped: a name without a value, an empty value or an unclosed
// quote spoils an otherwise good type. In the quoted case b holds x;y"z, so neither the semicolon
// nor the escaped quote may end it. A lone trailing semicolon is still accepted. The +json suffix
// counts only after a non-empty name, hence "application/+json" is refused.
const TypeCase type_cases[] = {
    {"application/json", true},
    {"APPLICATION/JSON", true},
    {"Application/Json", true},
    {"application/json; charset=utf-8", true},
    {"application/json;charset=UTF-8", true},
    {"application/json ; charset=utf-8", true},
    {"application/json; charset=\"utf-8\"", true},
    {"application/json; a=1; b=\"x;y\\\"z\"", true},
    {"application/json;", true},
    {" application/json\t", true},
    {"application/vnd.custom+json", true},
    {"application/VND.CUSTOM+JSON", true},
    {"application/problem+json; charset=utf-8", true},
    {"application/json-seq", false},
    {"application/jsonx", false},
    {"application/+json", false},
    {"application/json+xml", false},
    {"application/x-json", false},
    {"text/json", false},
    {"text/plain", false},
    {"application", false},
    {"application/", false},
    {"/json", false},
    {"", false},
    {"application/json; charset", false},
    {"application/json; =utf-8", false},
    {"application/json; charset=", false},
    {"application/json; charset=\"utf-8", false},
    {"application/json charset=utf-8", false},
    {"application /json", false},
    {"application/json\x01", false},
    {"application/json; charset=\xc3\xa9", false},
};

TEST(IsJsonContentType, Table) {
    // The value is printed between quotes, so that an empty one or outer blanks can be seen in a
    // failure.
    for (const TypeCase& c : type_cases)
        EXPECT_EQ(is_json_content_type(c.value), c.json) << '"' << c.value << '"';
}

// A missing header and a wrong type must give the same answer, so a client can't tell the two
// apart by it.
TEST(RejectNonJson, AnswersFourFifteenWithTheFixedText) {
    HttpRequest missing{"POST", "/rpc", {}, "{}"};
    HttpRequest plain{"POST", "/rpc", {{"content-type", "text/plain"}}, "{}"};
    for (const HttpRequest* r : {&missing, &plain}) {
        auto rejection = reject_non_json(*r);
        ASSERT_TRUE(rejection.has_value());
        EXPECT_EQ(rejection->status, 415u);
        EXPECT_EQ(rejection->body, "Expected request with `Content-Type: application/json`");
        ASSERT_EQ(rejection->headers.size(), 1u);
        EXPECT_EQ(rejection->headers[0].name, "Content-Type");
        EXPECT_EQ(rejection->headers[0].value, "text/plain; charset=utf-8");
    }
    // No rejection means that the request may go on. The upper-case name shows that header names
    // are matched without regard to case.
    HttpRequest json{"POST", "/rpc", {{"CONTENT-TYPE", "application/json; charset=utf-8"}}, "{}"};
    EXPECT_FALSE(reject_non_json(json).has_value());
}

// The JSON type in the second line must not rescue the request: the first line alone decides.
TEST(RejectNonJson, UsesTheFirstContentTypeHeader) {
    HttpRequest r{"POST",
                  "/rpc",
                  {{"Content-Type", "text/plain"}, {"Content-Type", "application/json"}},
                  "{}"};
    EXPECT_TRUE(reject_non_json(r).has_value());
}

TEST(BodyRejections, FixedTexts) {
    const HttpResponse too_large = body_too_large();
    EXPECT_EQ(too_large.status, 413u);
    EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");
    const HttpResponse failed = body_read_failed("connection reset");
    EXPECT_EQ(failed.status, 400u);
    EXPECT_EQ(failed.body, "Failed to buffer the request body: connection reset");
    // at() throws if the header is missing, where [] would be undefined behaviour.
    EXPECT_EQ(failed.headers.at(0).value, "text/plain; charset=utf-8");
    // 2 MiB, that is 2 * 1024 * 1024 bytes.
    EXPECT_EQ(max_rpc_body_bytes, 2'097'152u);
}

}  // namespace
}  // namespace vesk::proxy
