// The text path of the client's answer against the document path: for every
// answer text the text path either gives exactly the document path's bytes or
// declines (and then only for text the document path rejects, or for numbers
// beyond the range of doubles). Tables of chosen answers, exact bytes for the
// rewriting rules, number texts against the writer, and a deterministic
// generator of answers of every shape, valid and broken.
#include "vesk/core/json.hpp"
#include "vesk/proxy/answer_fast.hpp"
#include "vesk/proxy/number_runs.hpp"
#include "vesk/proxy/number_text.hpp"
#include "vesk/proxy/rewrite.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::proxy {
namespace {

// Answers carry this tenant as the prefix "acme." with its dot: the tables expect "acme.a" to
// become "a", while "acme" and "acmex.b" stay as they are.
constexpr std::string_view tenant = "acme";
constexpr AnswerForm both_forms[] = {AnswerForm::rewrapped, AnswerForm::whole};
// One method of each response rule, and one the table does not know.
constexpr std::string_view rule_methods[] = {"stats", "namespace.list", "info", "foo.bar"};

std::string form_name(AnswerForm form) {
    return form == AnswerForm::rewrapped ? "/rpc" : "/";
}

// The document path as the endpoints have always taken it, built here from the
// public pieces: parse, rewrite_response on `result`, write in key order, and
// for /rpc the re-wrap of `id`, `result` and `error`.
std::optional<std::string> reference(std::string_view method, std::string_view body,
                                     AnswerForm form) {
    // An empty optional stands for a text the reader rejects, and expect_same depends on telling
    // that apart from an answer with empty content.
    auto parsed = json::parse(body);
    if (!parsed) {
        return std::nullopt;
    }
    boost::json::value& answer = *parsed;
    boost::json::object* object = answer.if_object();
    if (object != nullptr) {
        // Only `result` is handed to the rewriting, in place and before either form is written, so
        // a prefix in `id`, `error` or `trace` survives. An answer that is not an object skips
        // this step altogether.
        if (auto* result = object->if_contains("result")) {
            rewrite_response(tenant, method, *result);
        }
    }
    std::string out;
    if (form == AnswerForm::whole) {
        json::write_sorted(answer, out);
        return out;
    }
    // The object is left open here. Each member added below brings its own leading comma, so no
    // member needs to know whether it is the first. The version is fixed: an answer that says
    // "1.0" still goes out as "2.0".
    out = R"({"jsonrpc":"2.0")";
    if (object != nullptr) {
        // This order is part of the expected bytes and is not the sorted one; sorting applies only
        // inside each member. An absent member is left out rather than written as null, so an
        // answer of {} gives just the version.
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

// Both paths on one text; returns whether the text path took it.
bool expect_same(std::string_view method, std::string_view body, AnswerForm form) {
    // The reference bytes are compared with both production paths. A decline by the text path is
    // no failure here, only a false return, so callers that need the text path to take a body must
    // check the result themselves.
    const auto expected = reference(method, body, form);
    const auto fast = answer_from_text(tenant, method, body, form);
    // The body is parsed a second time because the value that reference rewrote is local to it.
    if (expected) {
        auto document = json::parse(body);
        EXPECT_EQ(answer_from_document(tenant, method, *document, form), *expected)
            << method << " " << form_name(form) << " " << body;
    }
    // The checks are EXPECT macros because the ASSERT ones need a function returning void. The
    // inner test of `expected` therefore has to be repeated before it is dereferenced.
    if (fast) {
        EXPECT_TRUE(expected.has_value())
            << "text path answered a text the reader rejects: " << method << " " << body;
        if (expected) {
            EXPECT_EQ(*fast, *expected) << method << " " << form_name(form) << " " << body;
        }
    }
    return fast.has_value();
}

// -- exact bytes of the rules ------------------------------------------------

struct RuleCase {
    std::string_view method;
    std::string_view body;
    // Bytes for AnswerForm::rewrapped: the version first, then whichever of `id`, `result` and
    // `error` are present, in that order.
    std::string_view rewrapped;
    // Bytes for AnswerForm::whole: every outer member sorted by key, including those the other
    // form drops, such as `trace`.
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
    {"namespace.list", R"({"result":{"namespaces":[{"name":"acme.a"}]}})",
     R"({"jsonrpc":"2.0","result":{"namespaces":[{"name":"acme.a"}]}})",
     R"({"result":{"namespaces":[{"name":"acme.a"}]}})"},
    {"namespace.list", R"({"result":[{"name":"x"},{"name":"acme.a","name":"b"},{"name":"b","name":"acme.c"}]})",
     R"({"jsonrpc":"2.0","result":[{"name":"c"}]})", R"({"result":[{"name":"c"}]})"},
    {"namespace.list", R"({"result":[{"n\u0061me":"acme.\u00e9"}, 5, [], {"name":"acme.q"}]})",
     R"({"jsonrpc":"2.0","result":[{"name":"é"},{"name":"q"}]})",
     R"({"result":[{"name":"é"},{"name":"q"}]})"},
    // Recursive rule: every string, except under a non-string `namespace`.
    {"foo.bar", R"({"result":{"meta":{"x":"acme.y"},"namespace":{"x":"acme.y"},"l":["acme.a","acmex.b","acme"]}})",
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
     R"({"jsonrpc":"2.0","id":2,"result":"b","error":3})",
     R"({"error":3,"id":2,"result":"b"})"},
    // White space, numbers and escapes are normalised.
    {"info", "{ \"id\" : 1 ,\n\t\"result\" : [ 1E2 , -0 , 1e21, 0.10, \"\\/\\u00e9\" ] }",
     R"({"jsonrpc":"2.0","id":1,"result":[100.0,-0.0,1e21,0.1,"/é"]})",
     R"({"id":1,"result":[100.0,-0.0,1e21,0.1,"/é"]})"},
};

TEST(AnswerFromText, RulesGiveTheDocumentPathsBytes) {
    for (const RuleCase& c : rule_cases) {
        for (const AnswerForm form : both_forms) {
            const auto fast = answer_from_text(tenant, c.method, c.body, form);
            // A decline must stop the test here, since the next line dereferences the result and
            // expect_same would accept a decline.
            ASSERT_TRUE(fast.has_value()) << c.body;
            EXPECT_EQ(*fast, form == AnswerForm::rewrapped ? c.rewrapped : c.whole)
                << c.method << " " << form_name(form) << " " << c.body;
            // The literal bytes pin down the rules themselves; this call then ties the document
            // path to the same body, so a mistake shared by both paths would still show against
            // the table.
            expect_same(c.method, c.body, form);
        }
    }
}

// -- texts the reader rejects, or that the text path leaves alone ------------

TEST(AnswerFromText, DeclinesWhatTheReaderRejects) {
    // Besides broken structure, the list holds bad escapes, lone surrogates, raw control bytes,
    // invalid UTF-8 and numbers too large for a double. All of them must be refused, even where
    // the rest of the text is well formed.
    const std::string_view broken[] = {
        "", " ", "{", "}", "[1,]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":1}x",
        "nul", "tru", "01", "-", "1.", ".5", "1e", "1e+", "+1", "\"abc", "\"a\\x\"", "\"\\ud800\"",
        "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\u12\"", "\"a\tb\"", "\"\x01\"", "\"\xff\"",
        "\"\xc3\"", "\"\xed\xa0\x80\"", "[\"\xe2\x82\"]", "\xc3\xa9", "{\"a\xff\":1}", "1e400",
        "-1e400", "[1e99999999999]", "{\"result\":[1,2}", "{\"id\":1 \"result\":2}",
        "{\"result\":1,,\"id\":2}", "[]]", "[[]", "{\"a\":}", "NaN", "[Infinity]",
    };
    for (const std::string_view body : broken) {
        for (const std::string_view method : rule_methods) {
            for (const AnswerForm form : both_forms) {
                // Every form is tried because the rewrapped one writes nothing of an answer that
                // is not an object. For "[1 2]" the output would be the bare version object, so
                // only checking the whole text makes the path decline.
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

// Repeats the opener, then the closer, `levels` times around `inner`: two levels of "[" and "]"
// around "1" give [[1]]. Each opener must need exactly one copy of `close`.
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
    // One level below the limit, the limit itself and one above it, so an off-by-one in either
    // direction changes a result.
    for (const std::size_t levels : {json::max_depth - 1, json::max_depth, json::max_depth + 1}) {
        const std::string arrays = nested(levels, "[", "]", "\"acme.x\"");
        const std::string objects = nested(levels, "{\"namespace\":", "}", "\"acme.x\"");
        // Inside the answer object the result starts one level down.
        const std::string inside = "{\"result\":" + nested(levels - 1, "[", "]", "1") + "}";
        // All three texts are nested exactly `levels` deep; in `inside` the answer object supplies
        // one level and the arrays the other levels - 1. One expected outcome therefore serves
        // them all.
        for (const std::string& body : {arrays, objects, inside}) {
            for (const std::string_view method : rule_methods) {
                for (const AnswerForm form : both_forms) {
                    const bool fits = levels <= json::max_depth;
                    // Up to the limit the text path must take the body and agree with the reader;
                    // one level beyond, it must decline.
                    EXPECT_EQ(expect_same(method, body, form), fits) << levels << " " << body;
                }
            }
        }
    }
}

// -- numbers -------------------------------------------------------------------

struct NumberCase {
    std::string_view text;
    // True means the text may be copied to the output unchanged. "1.50" is false because its value
    // is written as 1.5.
    bool as_is;
};

// Neighbouring entries mark the edges. Integers are kept up to 18446744073709551615 and down to
// -9223372036854775808, but not one beyond. With a fraction, 0.123456789012345 is kept and the
// same number with a sixteenth digit is not. Layout matters too: 1000000000000000.0 and 1e16 are
// kept, while 1e15 and 10000000000000000.0 are not. For small values 0.00001 and 1e-6 are kept,
// and 1e-5 and 0.000001 are not.
const NumberCase number_cases[] = {
    {"0", true}, {"-0", false}, {"7", true}, {"-7", true}, {"9223372036854775807", true},
    {"9223372036854775808", true}, {"18446744073709551615", true}, {"18446744073709551616", false},
    {"-9223372036854775808", true}, {"-9223372036854775809", false},
    {"123456789012345678901234567890", false}, {"1.0", true}, {"100.0", true}, {"1.50", false},
    {"1E2", false}, {"1e2", false}, {"0.1", true}, {"0.0", true}, {"-0.0", true}, {"0.00", false},
    {"1e21", true}, {"1e+21", false}, {"1E21", false}, {"1.5e-7", true}, {"1e-7", true},
    {"1e-6", true}, {"1e-5", false}, {"0.00001", true}, {"0.000001", false}, {"1e15", false},
    {"1e16", true}, {"1000000000000000.0", true}, {"10000000000000000.0", false},
    {"123456789012345.0", true}, {"1234567890123456.0", false}, {"0.123456789012345", true},
    {"0.1234567890123456", false}, {"0.30000000000000004", false}, {"-0.0234567891", true},
    {"1.5e07", false}, {"1.0e21", false}, {"5e-324", false}, {"1e300", true}, {"1e301", false},
    {"1e-300", true}, {"1e-301", false}, {"0e5", false}, {"12.5", true}, {"-12.25", true},
    {"1234567890123456", true}, {"9.99999999999999e22", true},
};

TEST(NumberText, KeptExactlyWhenTheWriterWritesTheSameText) {
    for (const NumberCase& c : number_cases) {
        const char* first = c.text.data();
        const char* last = first + c.text.size();
        const NumberScan scan = scan_number(first, last);
        // The whole text must be consumed before the flag is worth checking, as it speaks only for
        // the bytes up to `end`.
        ASSERT_EQ(scan.end, last) << c.text;
        EXPECT_EQ(scan.as_is, c.as_is) << c.text;
        auto parsed = json::parse(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        // Only a true flag makes a claim about the writer. A false one just sends the number
        // through parsing and writing, which gives the right bytes in any case.
        if (scan.as_is) {
            EXPECT_EQ(json::to_sorted_string(*parsed), c.text);
        }
    }
}

TEST(NumberText, StopsWhereTheNumberEnds) {
    // Each text has exactly one byte after its number, so the expected end is the size minus one.
    // In "0x" the scan stops after the 0 and leaves the x for the caller to judge.
    const std::string_view texts[] = {"12,", "1.5]", "-0}", "1e5 ", "0x"};
    for (const std::string_view text : texts) {
        const NumberScan scan = scan_number(text.data(), text.data() + text.size());
        EXPECT_EQ(scan.end, text.data() + text.size() - 1) << text;
    }
    // None of these begins with a complete number, and a null end reports that. "01" belongs here:
    // a digit after a leading zero makes the scan fail instead of ending after the 0.
    for (const std::string_view text : {"-", "01", "1.", "1.e5", "1e", "1e-", "a", "-a"}) {
        EXPECT_EQ(scan_number(text.data(), text.data() + text.size()).end, nullptr) << text;
    }
}

// -- generated answers ---------------------------------------------------------

// splitmix64: the same sequence on every platform and every run.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        // The addition wraps modulo 2^64, as unsigned arithmetic does. Only this sum is stored;
        // the mixing below works on a copy and does not feed back into the state.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // `n` must not be zero, since it is the divisor. Each call uses up one value of the sequence.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool one_in(std::size_t n) { return below(n) == 0; }
    // Every entry has the same chance, so repeating an entry is how a table gives it more weight:
    // "acme." stands twice among the 22 string pieces and is drawn 2 times in 22.
    template <std::size_t N>
    std::string_view pick(const std::array<std::string_view, N>& from) {
        return from[below(N)];
    }

    void space(std::string& out) {
        static constexpr std::array<std::string_view, 5> spaces = {" ", "\n", "\t", "\r\n", "  "};
        if (one_in(6)) {
            out += pick(spaces);
        }
    }

    // With `lead_nonzero` a first digit of 0 is replaced by 1, because JSON does not allow an
    // integer part such as 012.
    void digits(std::string& out, std::size_t n, bool lead_nonzero) {
        for (std::size_t i = 0; i < n; ++i) {
            const char d = static_cast<char>('0' + below(10));
            out += (i == 0 && lead_nonzero && d == '0') ? '1' : d;
        }
    }

    // Appends a number that follows the JSON grammar, which the number tests rely on when they
    // demand a complete scan. Its value may still lie outside the range of doubles, so it need not
    // parse.
    void number(std::string& out) {
        static constexpr std::array<std::string_view, 24> chosen = {
            "0", "-0", "1.0", "100.0", "1E2", "1e21", "1.5e-7", "0.1", "0.10", "1e-7",
            "18446744073709551615", "18446744073709551616", "-9223372036854775808",
            "-9223372036854775809", "0.30000000000000004", "1.7976931348623157e308",
            "2.2250738585072014e-308", "5e-324", "4.9e-324", "1e+21", "-0.0", "0e0",
            "123456789012345678901234567890", "1e-5"};
        if (one_in(3)) {
            out += pick(chosen);
            return;
        }
        if (one_in(2)) {
            out += '-';
        }
        // Mostly 1 to 4 digits, but one time in four up to 21, which goes past the 20 digits of
        // the largest unsigned 64-bit integer.
        const std::size_t int_digits = 1 + below(one_in(4) ? 21 : 4);
        if (one_in(3)) {
            out += '0';
        } else {
            digits(out, int_digits, true);
        }
        if (!one_in(3)) {
            out += '.';
            // Up to six zeros right after the point bring small values to where the writer changes
            // layout, between 0.00001 and 1e-6.
            const std::size_t zeros = one_in(3) ? below(7) : 0;
            out.append(zeros, '0');
            digits(out, 1 + below(one_in(3) ? 18 : 10), false);
        }
        if (one_in(3)) {
            out += one_in(4) ? 'E' : 'e';
            if (one_in(2)) {
                out += one_in(4) ? '+' : '-';
            }
            // A leading zero in the exponent, as in 1.5e07, is valid JSON but not what the writer
            // produces, so such a text must not be kept.
            if (one_in(8)) {
                out += '0';
            }
            // Usually 0 to 39; one time in six up to 329, enough to pass the limits of a double in
            // either direction.
            out += std::to_string(below(one_in(6) ? 330 : 40));
        }
    }

    void string(std::string& out) {
        // The pieces are JSON source, not decoded text. The surrogate pair is a single piece, so
        // joining pieces cannot leave half of it behind. Joins can also build near misses, such as
        // "acme" followed by "docs", or a doubled prefix.
        static constexpr std::array<std::string_view, 22> pieces = {
            "acme.", "acme.", "acme", "acmex.", "docs", "", "\xc3\xa9", "\xe6\x97\xa5",
            "\xf0\x9f\x98\x80", "\\u00e9", "\\n", "\\\"", "\\\\", "\\/", "\\u0000", "\\ud83d\\ude00",
            "\\u0061cme.", "\\t", "\x7f", "other.", "a b", "\\u001f"};
        out += '"';
        const std::size_t n = below(4);
        for (std::size_t i = 0; i < n; ++i) {
            out += pick(pieces);
        }
        out += '"';
    }

    void key(std::string& out) {
        static constexpr std::array<std::string_view, 18> keys = {
            "namespace", "name", "result", "id", "error", "jsonrpc", "a", "b", "zeta", "count",
            "n\\u0061me", "n\\u0061mespace", "r\\u0065sult", "", "\xc3\xa9", "A", "aa", "name "};
        out += '"';
        out += pick(keys);
        out += '"';
    }

    void value(std::string& out, std::size_t depth) {
        // Below depth 6 only kinds 0 to 4 are drawn, which are scalars. This ends the mutual
        // recursion with container, which passes on depth + 1.
        const std::size_t kind = below(depth > 6 ? 5 : 8);
        space(out);
        switch (kind) {
            case 0:
                // Each literal gets a third: null takes 1/3, and the remaining 2/3 is split evenly
                // between true and false.
                out += one_in(3) ? "null" : one_in(2) ? "true" : "false";
                break;
            case 1:
            case 2:
                number(out);
                break;
            case 3:
            case 4:
                string(out);
                break;
            case 5:
            case 6:
                container(out, depth, one_in(2));
                break;
            default:
                if (one_in(20)) {
                    deep(out, depth);
                } else {
                    container(out, depth, true);
                }
                break;
        }
        space(out);
    }

    void container(std::string& out, std::size_t depth, bool object) {
        out += object ? '{' : '[';
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out += ',';
            }
            if (object) {
                space(out);
                key(out);
                space(out);
                out += ':';
            }
            value(out, depth + 1);
        }
        space(out);
        out += object ? '}' : ']';
    }

    // A chain of containers around the reader's nesting limit.
    void deep(std::string& out, std::size_t depth) {
        // The total depth lies between three levels below the reader's limit and two above it, so
        // four of the six outcomes fit and two do not.
        const std::size_t total = json::max_depth - 3 + below(6);
        // `depth` counts the containers already open, so subtracting it makes the innermost level
        // land on `total` wherever the chain starts. The fallback of 1 keeps the unsigned
        // subtraction from wrapping.
        const std::size_t levels = total > depth ? total - depth : 1;
        std::string closing;
        for (std::size_t i = 0; i < levels; ++i) {
            if (one_in(2)) {
                out += '[';
                closing += ']';
            } else {
                out += "{\"namespace\":";
                closing += '}';
            }
        }
        out += "\"acme.deep\"";
        // Closers were collected in opening order and must come out in reverse: "[" then "{"
        // stores "]}", which is appended as "}]".
        out.append(closing.rbegin(), closing.rend());
    }

    // An answer: mostly an object with the envelope's members in any order,
    // some repeated, and extra members.
    std::string answer() {
        std::string out;
        // One answer in six is any value at all, such as a bare string or an array, to cover
        // answers without an envelope.
        if (one_in(6)) {
            value(out, 0);
            return out;
        }
        // Three of the seven entries name `result`, one of them through an escape, so repeated
        // results are common. The first entry is a complete member; the others end in a colon and
        // still need a value.
        static constexpr std::array<std::string_view, 7> members = {
            "\"jsonrpc\":\"2.0\"", "\"id\":", "\"result\":", "\"result\":", "\"error\":",
            "\"trace\":", "\"r\\u0065sult\":"};
        out += '{';
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out += ',';
            }
            space(out);
            const std::string_view m = pick(members);
            out += m;
            if (m.back() == ':') {
                // The depth starts at 1 because the envelope object is already open; deep depends
                // on this count to aim at the limit.
                value(out, 1);
            }
        }
        out += '}';
        space(out);
        return out;
    }

    // Breaks a text in one of a few ways.
    void damage(std::string& text) {
        static constexpr std::array<std::string_view, 14> inserts = {
            "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "0", "e", ".", "-", "\x01"};
        // An empty text has no position to pick, and below must not be called with zero.
        if (text.empty()) {
            return;
        }
        const std::size_t at = below(text.size());
        // A damaged text can still be valid, for instance when only a space was removed. Callers
        // must ask the parser rather than assume it is broken. Cutting at position 0 leaves an
        // empty text.
        switch (below(3)) {
            case 0:
                text.erase(at, 1);
                break;
            case 1:
                text.insert(at, pick(inserts));
                break;
            default:
                text.resize(at);
                break;
        }
    }

  private:
    // All draws share this one state, so adding or removing a draw anywhere changes every text
    // generated after it for the same seed.
    std::uint64_t state_;
};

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
        // Stops at the first answer that differs, after all its methods and forms have run, so
        // that one difference does not repeat over thousands of bodies. The fixed seed makes the
        // index reproducible.
        if (::testing::Test::HasFailure()) {
            FAIL() << "first difference at answer " << i << ": " << body;
        }
    }
    // Most generated answers are valid, and the text path takes nearly all of
    // them (it declines only numbers beyond the range of doubles).
    EXPECT_GT(valid, answers / 2);
    // The 8 is the four rule methods times the two forms and must change with those tables. With
    // 15000 valid answers, more than 108000 of the 120000 calls must be taken. Without this bound
    // a text path that declined everything would pass.
    EXPECT_GT(taken, valid * 8 * 9 / 10);
}

TEST(NumberText, GeneratedNumbersKeptOnlyWhenWrittenTheSame) {
    Generator gen(0xfeed);
    std::size_t kept = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        gen.number(text);
        const NumberScan scan = scan_number(text.data(), text.data() + text.size());
        ASSERT_EQ(scan.end, text.data() + text.size()) << text;
        // This has to come before the parse: a generated number may be too large for a double, and
        // the reader rejects such a text.
        if (!scan.as_is) {
            continue;
        }
        ++kept;
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        ASSERT_EQ(json::to_sorted_string(*parsed), text);
    }
    // The loop checks only kept numbers, so a scan that kept nothing would pass without this
    // bound.
    EXPECT_GT(kept, 200000u / 10);
}

// A text of `count` generated numbers separated by commas, then `tail`.
std::string number_list(Generator& gen, std::size_t count, std::string_view tail) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) {
            text += ',';
        }
        gen.number(text);
    }
    text += tail;
    return text;
}

bool has_exponent(const char* first, const char* last) {
    return std::string_view(first, static_cast<std::size_t>(last - first)).find_first_of("eE") !=
           std::string_view::npos;
}

// A block of 64 bytes: the offset of the comma after the last of its leading
// numbers that are kept, at most 15 bytes long (sign included), without
// exponent and each followed by a comma inside the block.
TEST(NumberRuns, BlockTakesExactlyItsLeadingKeptNumbers) {
    Generator gen(0xb10c);
    std::size_t taken = 0;
    for (int i = 0; i < 50000; ++i) {
        // The tail ",1" puts a comma after the last generated number, so that number can count
        // too; after "]" it cannot.
        std::string text = number_list(gen, 1 + gen.below(12), gen.one_in(2) ? "]" : ",1");
        // Short lists are padded with spaces because classify_block looks at a full block from
        // `first`. Longer ones keep their length, and numbers may then straddle the block's end.
        text.resize(std::max<std::size_t>(text.size(), number_runs::block), ' ');
        const char* const first = text.data();
        const char* const block_end = first + number_runs::block;
        // Zero can safely mean that nothing was kept, since a comma after a number is at offset 1
        // or later.
        unsigned expected = 0;
        for (const char* p = first;;) {
            const NumberScan scan = scan_number(p, first + text.size());
            // The order of the tests matters: the null check guards the uses of `end`, and the
            // bound check guards reading the byte there. For "0.5,1.50,7," the first number is
            // accepted with its comma at offset 3, then 1.50 stops the loop, so 3 is expected.
            if (scan.end == nullptr || !scan.as_is || has_exponent(p, scan.end) ||
                scan.end - p > 15 || scan.end >= block_end || *scan.end != ',') {
                break;
            }
            expected = static_cast<unsigned>(scan.end - first);
            p = scan.end + 1;
        }
        taken += expected != 0;
        ASSERT_EQ(number_runs::kept_numbers_in_block(number_runs::classify_block(first)), expected)
            << text;
    }
    // `taken` counts expectations, not results, so this makes sure that the generated lists give
    // the comparison something to find.
    EXPECT_GT(taken, 50000u / 10);
}

// Runs of numbers taken at once: only numbers kept as they are, and at least
// the longest leading run that the one-number check takes.
TEST(NumberRuns, RunsTakeKeptNumbersOnly) {
    Generator gen(0xabc);
    for (int i = 0; i < 20000; ++i) {
        // With "]" alone the list ends one byte before the end of the buffer; the spaces in the
        // other tail leave room after it. Code that reads several bytes at a time meets both
        // situations.
        const std::string text =
            number_list(gen, 1 + gen.below(30), gen.one_in(2) ? "]" : "]                ");
        const char* const first = text.data();
        const char* const end = first + text.size();
        const char* const run = skip_kept_numbers(first, end);
        // What the one-number check alone takes.
        const char* one_by_one = first;
        for (const char* p = first;;) {
            const char* const after = number_runs::short_number_as_is(p, end);
            if (after == nullptr) {
                break;
            }
            one_by_one = after;
            if (*after != ',') {
                break;
            }
            p = after + 1;
        }
        // The bulk skip may go further than the one-number check but must not stop short of it.
        // The loop below then holds whatever it took to scan_number, the stricter authority.
        ASSERT_GE(run, one_by_one) << text;
        // Everything taken is numbers kept as they are, one comma apart.
        for (const char* p = first; p < run;) {
            const NumberScan scan = scan_number(p, end);
            // A run that stops inside a number fails here: for "12" with a run of one byte, the
            // scan ends beyond `run`.
            ASSERT_TRUE(scan.end != nullptr && scan.as_is && scan.end <= run) << text;
            ASSERT_TRUE(scan.end == run || *scan.end == ',') << text;
            p = scan.end + 1;
        }
    }
}

// A large answer of the kind embeddings give: one long array of floats.
TEST(AnswerFromText, LongFloatArraysAreCopiedExactly) {
    Generator gen(42);
    std::string body = R"({"jsonrpc":"2.0","id":7,"result":{"embeddings":[[)";
    for (int i = 0; i < 20000; ++i) {
        if (i > 0) {
            body += ',';
        }
        // Nine significant digits, as embedding servers send them; now and
        // then a text the writer shortens or lays out differently.
        if (gen.one_in(100)) {
            // Both texts have to be changed, 0.50 to 0.5 and 1E-3 to 0.001, so copying is
            // interrupted in mid-array and must resume at the right byte.
            body += gen.one_in(2) ? "0.50" : "1E-3";
            continue;
        }
        if (gen.one_in(2)) {
            body += '-';
        }
        body += gen.one_in(4) ? "0.0" : "0.";
        // The sum runs from 100000001 to 999999998, so it has nine digits and no leading zero.
        // About one in ten ends in 0, which the writer drops. At most 13 bytes result, as in -0.0
        // followed by nine digits.
        body += std::to_string(100'000'001 + gen.below(899'999'998));
    }
    // `dimensions` follows the long array here but sorts before `embeddings`, so the output cannot
    // simply follow the input order. The `namespace` value, which "stats" strips to "v", comes
    // after the array as well.
    body += R"(]],"dimensions":20000,"namespace":"acme.v"}})";
    for (const std::string_view method : {"embed", "stats"}) {
        for (const AnswerForm form : both_forms) {
            // The return value is checked because a decline would otherwise pass unnoticed; these
            // bodies must be taken by the text path.
            EXPECT_TRUE(expect_same(method, body, form));
        }
    }
}

}  // namespace
}  // namespace vesk::proxy
