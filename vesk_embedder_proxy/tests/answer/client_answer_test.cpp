// The client's answer to whole upstream answers as read (head included),
// verified once: the same bytes, or the same error text, as checking the
// body's UTF-8, parsing it and taking the document path.
#include "vesk/proxy/answer/client_answer.hpp"
#include "answer_fast.hpp"
#include "upstream/post_outcome.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/utf8.hpp"
#include "vesk/testing/spliced.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vesk::proxy {
namespace {

constexpr std::string_view tenant = "acme";

using testing::buffer_of;

constexpr std::string_view parse_failure = "Failed to parse upstream JSON: ";

// "ok <bytes>" or "error <text>", by the document path alone: the head's
// fault, else the body's UTF-8 fault, else the body parsed and written. A body
// that fails to parse is replaced by the reader's problem and the body's
// length, whatever the method.
std::string expected_outcome(std::string_view method, std::string_view answer, AnswerForm form) {
    auto verified = verify_answer(buffer_of(answer));
    if (!verified)
        return "error " + post_answer_error(verified.error()).text;
    if (auto fault = body_utf8_fault(*verified))
        return "error " + post_answer_error(*fault).text;
    const std::string_view body = verified->text();
    auto document = vesk::json::parse(body);
    if (!document) {
        return "error " + std::string(parse_failure) + document.error().text + " (" +
               std::to_string(body.size()) + " bytes withheld)";
    }
    auto written = answer_from_document(tenant, method, *document, form);
    return written ? "ok " + *written : "error " + written.error().text;
}

std::string outcome(const vesk::Result<SplicedText>& r) {
    return r ? "ok " + vesk::testing::flat(*r) : "error " + r.error().text;
}

// The client's answer the way the endpoints reach it: the answer verified
// once, then client_answer over its body.
std::string answer_outcome(std::string_view method, std::string_view answer, AnswerForm form) {
    auto verified = verify_answer(buffer_of(answer));
    if (!verified)
        return "error " + post_answer_error(verified.error()).text;
    const UpstreamBody& body = *verified;
    return outcome(
        client_answer(tenant, method, AnswerText{body.text(), body.offset, body.blocks()}, form));
}

std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::string random_answer(std::uint64_t& state) {
    static constexpr std::string_view heads[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
        "HTTP/1.1 500 Internal Server Error\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-Name: \xc3\xa9\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-Bad: \xff\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: \xc3\r\n\r\n",
        "HTTP/1.1 200 OK\r\n",
        "",
    };
    static constexpr std::string_view bodies[] = {
        R"({"jsonrpc":"2.0","id":1,"result":{"namespace":"acme.docs","n":1.50}})",
        R"({"result":["acme.a","\u00e9",0.1,-0,1E2],"id":"x"})",
        R"({"result":[{"name":"acme.a"},{"name":"b"}]})",
        "{\"result\":\"\xc3\xa9\xe6\x97\xa5\"}",
        "{\"result\":\"\xff\"}",
        "{\"result\":\"\xed\xa0\x80\"}",
        "{\"result\":\"a\"}\xc3",
        "{\"result\":1}\xff",
        "[\"\xf0\x9f\x98\x80\",\"\xf0\x9f\x98\"]",
        "7\r\n{\"a\":1}\r\n0\r\n\r\n",
        "4\r\n[\"\xc3\r\n3\r\n\xa9\"]\r\n0\r\n\r\n",
        // A character cut by a chunk boundary, whole again once decoded.
        "3\r\n[\"\xc3\r\n3\r\n\xa9\"]\r\n0\r\n\r\n",
        "1\r\n\xf0\r\n1\r\n\x9f\r\n2\r\n\x98\x80\r\n0\r\n\r\n",
        // Listings that cannot be filtered, or parsed.
        R"({"result":{"namespaces":[{"name":"acme.a"},{"name":"other.b"}]}})",
        R"({"result":[{"name":"other.b"}],"x":NaN})",
        "",
        "not json",
        "{\"result\":1e400}",
        "{\"result\":1e-400}",
        // A chunked marker in the body is data: only the head says how the
        // body is framed.
        R"({"result":"Transfer-Encoding: chunked"})",
        R"({"id":1,"result":{"x transfer-encoding: chunked":1}})",
        R"({"result":"Transfer-Encoding: chunked\n"})",
        R"({"result":"Transfer-Encoding: Chunked"})",
        "2\r\n{}\r\n0\r\n\r\n\"transfer-encoding: chunked\"",
    };
    std::string answer(heads[next(state) % std::size(heads)]);
    answer += bodies[next(state) % std::size(bodies)];
    return answer;
}

TEST(ClientAnswer, SameAsTheDocumentPathForWholeAnswers) {
    std::uint64_t state = 0xc11e;
    std::size_t errors = 0;
    for (int i = 0; i < 5000; ++i) {
        const std::string answer = random_answer(state);
        for (const std::string_view method : {"stats", "namespace.list", "info"}) {
            for (const AnswerForm form : {AnswerForm::rewrapped, AnswerForm::whole}) {
                const std::string expected = expected_outcome(method, answer, form);
                errors += expected.starts_with("error");
                EXPECT_EQ(answer_outcome(method, answer, form), expected) << answer;
            }
        }
    }
    EXPECT_GT(errors, 1000u);
}

// The one verification checks the head; the body's UTF-8 is the answer's to
// check, its index counted over the head followed by the body.
TEST(ClientAnswer, TheBodyIsCheckedByTheAnswerTheHeadByTheVerification) {
    const std::string_view plain = "HTTP/1.1 200 OK\r\n\r\n{\"a\":\"\xff\"}";
    auto body = verify_answer(buffer_of(plain));
    ASSERT_TRUE(body.has_value());
    const std::string expected =
        "Invalid UTF-8 in upstream response: invalid utf-8 sequence of 1 bytes from index 25";
    ASSERT_TRUE(body_utf8_fault(*body).has_value());
    EXPECT_EQ(post_answer_error(*body_utf8_fault(*body)).text, expected);
    EXPECT_EQ(answer_outcome("info", plain, AnswerForm::whole), "error " + expected);
    // A bad head or a missing blank line fails the verification itself.
    for (const std::string_view answer : {std::string_view("HTTP/1.1 200 \xff\r\n\r\n{}"),
                                          std::string_view("HTTP/1.1 200 OK\r\n")}) {
        EXPECT_FALSE(verify_answer(buffer_of(answer)).has_value()) << answer;
    }
}

// An answer to another request is told apart by its error's kind alone: not
// by a failure that happens to carry the same text, nor by other failures.
TEST(ClientAnswer, AForeignAnswerIsToldByItsKind) {
    const auto id = vesk::json::parse("1");
    ASSERT_TRUE(id.has_value());
    struct Case {
        std::string_view body;
        bool foreign;
    };
    for (const Case c :
         {Case{R"({"id":99,"result":2})", true}, Case{R"({"id":1,"result":2})", false},
          Case{"{", false}, Case{"\"\xff\"", false}}) {
        AnswerText text;
        text.body = c.body;
        text.request_id = &*id;
        const auto answer = client_answer(tenant, "info", text, AnswerForm::rewrapped);
        ASSERT_EQ(answer.has_value(), !c.foreign && c.body.starts_with("{\"")) << c.body;
        if (!answer) {
            EXPECT_EQ(is_foreign_answer(answer.error()), c.foreign) << c.body;
        }
    }
    EXPECT_EQ(foreign_answer_error().kind, vesk::ErrorKind::foreign_answer);
    EXPECT_EQ(foreign_answer_error().text, foreign_answer_text);
    EXPECT_FALSE(is_foreign_answer(vesk::make_error(std::string(foreign_answer_text))));
}

}  // namespace
}  // namespace vesk::proxy
