// The text path of the client's answer against the document path: for every
// answer text the text path either gives exactly the document path's bytes or
// declines (and then only for text the document path rejects, or for numbers
// beyond the range of doubles). Tables of chosen answers, exact bytes for the
// rewriting rules, and generated answers of every shape, valid and broken.
#include "answer_fast.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/spliced_text.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"
#include "vesk/testing/spliced.hpp"

#include "answer/answer_generator.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::proxy {
namespace {

using testing::Generator;

constexpr std::string_view tenant = "acme";
constexpr AnswerForm both_forms[] = {AnswerForm::rewrapped, AnswerForm::whole};
// One method of each response rule, and one the table does not know.
constexpr std::string_view rule_methods[] = {"stats", "namespace.list", "info", "foo.bar"};

std::string form_name(AnswerForm form) {
    return form == AnswerForm::rewrapped ? "/rpc" : "/";
}

// What the document path gives instead of an answer whose namespace listing
// cannot be filtered.
constexpr std::string_view refused = "<refused>";

// The document path as the endpoints take it, built here from the public
// pieces: parse, rewrite_response on `result`, write in key order, and for
// /rpc the re-wrap of `id`, `result` and `error`; `refused` for a listing
// that is neither an array nor null. A listing's whole answer is its
// envelope's members only, and `refused` when it is not an object.
bool whole_listing(std::string_view method, AnswerForm form) {
    return method == "namespace.list" && form == AnswerForm::whole;
}

std::optional<std::string> reference(std::string_view method, std::string_view body,
                                     AnswerForm form) {
    auto parsed = json::parse(body);
    if (!parsed) {
        return std::nullopt;
    }
    boost::json::value& answer = *parsed;
    boost::json::object* object = answer.if_object();
    if (whole_listing(method, form) && object == nullptr) {
        return std::string(refused);
    }
    if (object != nullptr) {
        if (auto* result = object->if_contains("result")) {
            if (method == "namespace.list" && !result->is_array() && !result->is_null()) {
                return std::string(refused);
            }
            EXPECT_TRUE(rewrite_response(tenant, method, *result)) << body;
        }
    }
    std::string out;
    if (whole_listing(method, form)) {
        boost::json::object envelope;
        for (const char* key : {"jsonrpc", "id", "result", "error"}) {
            if (const auto* member = object->if_contains(key))
                envelope[key] = *member;
        }
        json::write_sorted(envelope, out);
        return out;
    }
    if (form == AnswerForm::whole) {
        json::write_sorted(answer, out);
        return out;
    }
    out = R"({"jsonrpc":"2.0")";
    if (object != nullptr) {
        for (const char* key : {"id", "result", "error"}) {
            if (const auto* member = object->if_contains(key)) {
                out += std::string(",\"") + key + "\":";
                json::write_sorted(*member, out);
            }
        }
    }
    out += '}';
    return out;
}

// The document path's answer, or `refused` for its refusal.
std::string document_outcome(std::string_view method, boost::json::value& document,
                             AnswerForm form) {
    auto written = answer_from_document(tenant, method, document, form);
    if (written) {
        return *written;
    }
    EXPECT_TRUE(written.error().text == unfiltered_listing_text ||
                written.error().text == unenveloped_listing_text)
        << written.error().text;
    return std::string(refused);
}

// Both paths on one text; returns whether the text path settled it itself:
// it took the text, or declined a listing the document path refuses or a
// listing's whole answer, which is always the document path's.
bool expect_same(std::string_view method, std::string_view body, AnswerForm form) {
    const auto expected = reference(method, body, form);
    const auto fast = answer_from_text(tenant, method, body, form);
    if (expected) {
        auto document = json::parse(body);
        EXPECT_EQ(document_outcome(method, *document, form), *expected)
            << method << " " << form_name(form) << " " << body;
    }
    if (fast) {
        EXPECT_TRUE(expected.has_value())
            << "text path answered a text the reader rejects: " << method << " " << body;
        if (expected) {
            EXPECT_EQ(vesk::testing::flat(*fast), *expected)
                << method << " " << form_name(form) << " " << body;
        }
    }
    if (whole_listing(method, form)) {
        EXPECT_FALSE(fast.has_value()) << body;
        return expected.has_value();
    }
    return fast.has_value() || (expected && *expected == refused);
}

// -- exact bytes of the rules ------------------------------------------------

struct RuleCase {
    std::string_view method;
    std::string_view body;
    std::string_view rewrapped;
    std::string_view whole;
};

const RuleCase rule_cases[] = {
    // Member rule: only the top-level `namespace` string of the result.
    {"stats", R"({"jsonrpc":"2.0","result":{"namespace":"acme.default","n":"acme.x"},"id":null})",
     R"({"jsonrpc":"2.0","id":null,"result":{"n":"acme.x","namespace":"default"}})",
     R"({"id":null,"jsonrpc":"2.0","result":{"n":"acme.x","namespace":"default"}})"},
    {"stats", R"({"result":"acme.x","id":1})", R"({"jsonrpc":"2.0","id":1,"result":"acme.x"})",
     R"({"id":1,"result":"acme.x"})"},
    {"search", R"({"result":{"namespace":{"x":"acme.y"}},"id":2})",
     R"({"jsonrpc":"2.0","id":2,"result":{"namespace":{"x":"acme.y"}}})",
     R"({"id":2,"result":{"namespace":{"x":"acme.y"}}})"},
    // Filter rule: entries kept by their name, in order, and stripped.
    {"namespace.list",
     R"({"result":[{"name":"acme.docs","count":3},{"name":"other.x"},{"name":"docs"},"acme.z",{"name":"acme."}]})",
     R"({"jsonrpc":"2.0","result":[{"count":3,"name":"docs"},{"name":""}]})",
     R"({"result":[{"count":3,"name":"docs"},{"name":""}]})"},
    {"namespace.list", R"({"result":null,"id":1})", R"({"jsonrpc":"2.0","id":1,"result":null})",
     R"({"id":1,"result":null})"},
    {"namespace.list", R"({"result":{"namespaces":[]},"result":[{"name":"acme.a"}]})",
     R"({"jsonrpc":"2.0","result":[{"name":"a"}]})", R"({"result":[{"name":"a"}]})"},
    {"namespace.list",
     R"({"result":[{"name":"x"},{"name":"acme.a","name":"b"},{"name":"b","name":"acme.c"}]})",
     R"({"jsonrpc":"2.0","result":[{"name":"c"}]})", R"({"result":[{"name":"c"}]})"},
    {"namespace.list", R"({"result":[{"n\u0061me":"acme.\u00e9"}, 5, [], {"name":"acme.q"}]})",
     R"({"jsonrpc":"2.0","result":[{"name":"é"},{"name":"q"}]})",
     R"({"result":[{"name":"é"},{"name":"q"}]})"},
    // Recursive rule: every string, except under a non-string `namespace`.
    {"foo.bar",
     R"({"result":{"meta":{"x":"acme.y"},"namespace":{"x":"acme.y"},"l":["acme.a","acmex.b","acme"]}})",
     R"({"jsonrpc":"2.0","result":{"l":["a","acmex.b","acme"],"meta":{"x":"y"},"namespace":{"x":"acme.y"}}})",
     R"({"result":{"l":["a","acmex.b","acme"],"meta":{"x":"y"},"namespace":{"x":"acme.y"}}})"},
    {"info", R"({"result":"acme.x","error":{"message":"acme.e"},"trace":"acme.t"})",
     R"({"jsonrpc":"2.0","result":"x","error":{"message":"acme.e"}})",
     R"({"error":{"message":"acme.e"},"result":"x","trace":"acme.t"})"},
    {"info", R"({"result":{"acme.key":"\u0061cme.v\n"}})",
     R"({"jsonrpc":"2.0","result":{"acme.key":"v\n"}})", R"({"result":{"acme.key":"v\n"}})"},
    // Not an object, or no result: nothing is rewritten.
    {"info", R"(["acme.x",1.50])", R"({"jsonrpc":"2.0"})", R"(["acme.x",1.5])"},
    {"info", R"( "acme.x" )", R"({"jsonrpc":"2.0"})", R"("acme.x")"},
    {"info", R"({})", R"({"jsonrpc":"2.0"})", R"({})"},
    {"info", R"({"error":{"code":-32601,"message":"acme.no"},"id":"acme.i","jsonrpc":"1.0"})",
     R"({"jsonrpc":"2.0","id":"acme.i","error":{"code":-32601,"message":"acme.no"}})",
     R"({"error":{"code":-32601,"message":"acme.no"},"id":"acme.i","jsonrpc":"1.0"})"},
    // Repeated members: the last one counts, wherever it is.
    {"info", R"({"result":"acme.a","id":1,"result":"acme.b","id":2,"error":3})",
     R"({"jsonrpc":"2.0","id":2,"result":"b","error":3})", R"({"error":3,"id":2,"result":"b"})"},
    // White space, numbers and escapes are normalised.
    {"info", "{ \"id\" : 1 ,\n\t\"result\" : [ 1E2 , -0 , 1e21, 0.10, \"\\/\\u00e9\" ] }",
     R"({"jsonrpc":"2.0","id":1,"result":[100.0,-0.0,1e21,0.1,"/é"]})",
     R"({"id":1,"result":[100.0,-0.0,1e21,0.1,"/é"]})"},
};

// A namespace listing that is not an array cannot be filtered: the text path
// declines it and the document path refuses it, in both forms, wherever the
// `result` that counts (the last) stands.
TEST(AnswerFromText, ListingsThatAreNotArraysAreRefused) {
    const std::string_view bodies[] = {
        R"({"result":{"namespaces":[{"name":"acme.a"},{"name":"other.b"}]},"id":1})",
        R"({"result":"other.b","id":1})",
        R"({"result":5})",
        R"({"result":true})",
        R"({"result":{}})",
        R"({"result":[{"name":"acme.a"}],"result":{"n":[{"name":"other.b"}]}})",
    };
    for (const std::string_view body : bodies) {
        for (const AnswerForm form : both_forms) {
            EXPECT_FALSE(answer_from_text(tenant, "namespace.list", body, form).has_value())
                << body;
            auto document = json::parse(body);
            ASSERT_TRUE(document.has_value()) << body;
            EXPECT_EQ(document_outcome("namespace.list", *document, form), refused) << body;
            // Other methods pass the same answers on.
            EXPECT_TRUE(expect_same("info", body, form)) << body;
        }
    }
}

TEST(AnswerFromText, RulesGiveTheDocumentPathsBytes) {
    for (const RuleCase& c : rule_cases) {
        for (const AnswerForm form : both_forms) {
            const std::string want(form == AnswerForm::rewrapped ? c.rewrapped : c.whole);
            expect_same(c.method, c.body, form);
            if (whole_listing(c.method, form)) {
                auto document = json::parse(c.body);
                ASSERT_TRUE(document.has_value()) << c.body;
                EXPECT_EQ(document_outcome(c.method, *document, form), want) << c.body;
                continue;
            }
            const auto fast = answer_from_text(tenant, c.method, c.body, form);
            ASSERT_TRUE(fast.has_value()) << c.body;
            EXPECT_EQ(vesk::testing::flat(*fast), want)
                << c.method << " " << form_name(form) << " " << c.body;
        }
    }
}

// -- texts the reader rejects, or that the text path leaves alone ------------

TEST(AnswerFromText, DeclinesWhatTheReaderRejects) {
    const std::string_view broken[] = {
        "",
        " ",
        "{",
        "}",
        "[1,]",
        "[1 2]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a:1}",
        "{\"a\":1}x",
        "nul",
        "tru",
        "01",
        "-",
        "1.",
        ".5",
        "1e",
        "1e+",
        "+1",
        "\"abc",
        "\"a\\x\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\u12\"",
        "\"a\tb\"",
        "\"\x01\"",
        "\"\xff\"",
        "\"\xc3\"",
        "\"\xed\xa0\x80\"",
        "[\"\xe2\x82\"]",
        "\xc3\xa9",
        "{\"a\xff\":1}",
        "1e400",
        "-1e400",
        "[1e99999999999]",
        "{\"result\":[1,2}",
        "{\"id\":1 \"result\":2}",
        "{\"result\":1,,\"id\":2}",
        "[]]",
        "[[]",
        "{\"a\":}",
        "NaN",
        "[Infinity]",
    };
    for (const std::string_view body : broken) {
        for (const std::string_view method : rule_methods) {
            for (const AnswerForm form : both_forms) {
                EXPECT_FALSE(answer_from_text(tenant, method, body, form).has_value()) << body;
                EXPECT_FALSE(reference(method, body, form).has_value()) << body;
            }
        }
    }
    // Valid, but a number below the range of doubles: the document path holds
    // it as zero, and the text path leaves it to that path.
    EXPECT_FALSE(answer_from_text(tenant, "info", "[1e-400]", AnswerForm::whole).has_value());
    EXPECT_EQ(*reference("info", "[1e-400]", AnswerForm::whole), "[0.0]");
}

std::string nested(std::size_t levels, std::string_view open, std::string_view close,
                   std::string_view inner) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) {
        s += open;
    }
    s += inner;
    for (std::size_t i = 0; i < levels; ++i) {
        s += close;
    }
    return s;
}

TEST(AnswerFromText, NestingLimitIsTheReaders) {
    for (const std::size_t levels : {json::max_depth - 1, json::max_depth, json::max_depth + 1}) {
        const std::string arrays = nested(levels, "[", "]", "\"acme.x\"");
        const std::string objects = nested(levels, "{\"namespace\":", "}", "\"acme.x\"");
        // Inside the answer object the result starts one level down.
        const std::string inside = "{\"result\":" + nested(levels - 1, "[", "]", "1") + "}";
        for (const std::string& body : {arrays, objects, inside}) {
            for (const std::string_view method : rule_methods) {
                for (const AnswerForm form : both_forms) {
                    const bool fits = levels <= json::max_depth;
                    EXPECT_EQ(expect_same(method, body, form), fits) << levels << " " << body;
                }
            }
        }
    }
}

// -- generated answers ---------------------------------------------------------

TEST(AnswerFromText, GeneratedAnswersGiveTheDocumentPathsBytes) {
    constexpr int answers = 20000;
    Generator gen(0x5eed5eed);
    std::size_t valid = 0;
    std::size_t taken = 0;
    for (int i = 0; i < answers; ++i) {
        std::string body = gen.answer();
        if (gen.one_in(5)) {
            gen.damage(body);
        }
        const bool parses = json::parse(body).has_value();
        valid += parses;
        for (const std::string_view method : rule_methods) {
            for (const AnswerForm form : both_forms) {
                taken += expect_same(method, body, form);
            }
        }
        if (::testing::Test::HasFailure()) {
            FAIL() << "first difference at answer " << i << ": " << body;
        }
    }
    // Most generated answers are valid, and the text path takes nearly all of
    // them (it declines only numbers beyond the range of doubles).
    EXPECT_GT(valid, answers / 2);
    EXPECT_GT(taken, valid * 8 * 9 / 10);
}
// A large answer of the kind embeddings give: one long array of floats.
TEST(AnswerFromText, LongFloatArraysAreCopiedExactly) {
    // Nine significant digits, as embedding servers send them; in the second
    // answer now and then a text the writer shortens or lays out differently.
    for (const std::size_t odd_one_in : {std::size_t{0}, std::size_t{100}}) {
        Generator gen(42);
        std::string body = R"({"jsonrpc":"2.0","id":7,"result":{"embeddings":[[)";
        for (int i = 0; i < 20000; ++i) {
            if (i > 0) {
                body += ',';
            }
            if (odd_one_in != 0 && gen.one_in(odd_one_in)) {
                body += gen.one_in(2) ? "0.50" : "1E-3";
                continue;
            }
            if (gen.one_in(2)) {
                body += '-';
            }
            body += gen.one_in(4) ? "0.0" : "0.";
            std::size_t digits = 100'000'001 + gen.below(899'999'998);
            if (odd_one_in == 0 && digits % 10 == 0) {
                ++digits;  // a trailing zero is left out by the writer
            }
            body += std::to_string(digits);
        }
        body += R"(]],"dimensions":20000,"namespace":"acme.v"}})";
        for (const std::string_view method : {"embed", "stats"}) {
            for (const AnswerForm form : both_forms) {
                EXPECT_TRUE(expect_same(method, body, form));
                if (odd_one_in == 0) {
                    // Unchanged throughout: spliced, not copied.
                    const auto fast = answer_from_text(tenant, method, body, form);
                    ASSERT_TRUE(fast.has_value());
                    EXPECT_LT(fast->bytes.size(), 100u) << method << " " << form_name(form);
                }
            }
        }
    }
}

// -- answers with long stretches, spliced wherever the rules move them ---------

// Builds answers whose values are often long enough to be spliced (number
// runs, plain strings, prefixed names), in objects out of key order, with
// repeated keys, and in namespace listings whose entries are dropped: every
// way the text path moves, cuts or takes back written bytes.
class LongAnswers {
  public:
    explicit LongAnswers(std::uint64_t seed) : gen_(seed) {}

    std::string answer() {
        static constexpr std::array<std::string_view, 6> keys = {"jsonrpc", "id",   "result",
                                                                 "error",   "zeta", "result"};
        std::string out = "{";
        const std::size_t n = 1 + gen_.below(5);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out += ',';
            }
            const std::string_view key = gen_.pick(keys);
            out += '"';
            out += key;
            out += "\":";
            if (key == "result" && gen_.one_in(2)) {
                listing(out);
            } else {
                value(out, 0);
            }
        }
        out += '}';
        return out;
    }

  private:
    void long_numbers(std::string& out) {
        out += '[';
        const std::size_t count = 1000 + gen_.below(2000);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) {
                out += ',';
            }
            out += gen_.one_in(2) ? "-0." : "0.";
            out += std::to_string(100'000'001 + gen_.below(899'999'998));
        }
        out += ']';
    }
    void long_string(std::string& out) {
        out += gen_.one_in(2) ? "\"acme." : "\"other.";
        out.append(min_splice_bytes + gen_.below(min_splice_bytes), 'x');
        out += '"';
    }
    void value(std::string& out, int depth) {
        switch (gen_.below(depth < 3 ? 6 : 3)) {
            case 0:
                return long_numbers(out);
            case 1:
                return long_string(out);
            case 2:
                out += gen_.one_in(2) ? "\"acme.short\"" : "12";
                return;
            case 3:
            case 4: {
                static constexpr std::array<std::string_view, 7> keys = {
                    "a", "b", "namespace", "name", "m", "b", "c"};
                out += '{';
                const std::size_t n = gen_.below(5);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i > 0) {
                        out += ',';
                    }
                    out += '"';
                    out += gen_.pick(keys);
                    out += "\":";
                    value(out, depth + 1);
                }
                out += '}';
                return;
            }
            default: {
                out += '[';
                const std::size_t n = gen_.below(4);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i > 0) {
                        out += ',';
                    }
                    value(out, depth + 1);
                }
                out += ']';
                return;
            }
        }
    }
    // Entries kept or dropped by their `name`, some of them long.
    void listing(std::string& out) {
        out += '[';
        const std::size_t n = gen_.below(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out += ',';
            }
            out += R"({"data":)";
            value(out, 1);
            out += gen_.one_in(2) ? R"(,"name":"acme.kept")" : R"(,"name":"other.dropped")";
            if (gen_.one_in(3)) {
                out += R"(,"b":)";
                value(out, 1);
            }
            out += '}';
        }
        out += ']';
    }

    Generator gen_;
};

TEST(AnswerFromText, LongStretchesGiveTheDocumentPathsBytes) {
    constexpr int answers = 300;
    LongAnswers gen(0x10e6);
    std::size_t spliced = 0;
    for (int i = 0; i < answers; ++i) {
        const std::string body = gen.answer();
        for (const std::string_view method : rule_methods) {
            for (const AnswerForm form : both_forms) {
                EXPECT_TRUE(expect_same(method, body, form));
                const auto fast = answer_from_text(tenant, method, body, form);
                spliced += fast.has_value() && !fast->splices.empty();
            }
        }
        if (::testing::Test::HasFailure()) {
            FAIL() << "first difference at answer " << i << ": " << body.substr(0, 2000);
        }
    }
    // Most answers hold a long stretch that is written unchanged.
    EXPECT_GT(spliced, answers * 8 / 2);
}

}  // namespace
}  // namespace vesk::proxy
