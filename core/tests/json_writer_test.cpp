// The writers: escapes, member order, and every kind of value.
#include "vesk/core/json.hpp"

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vesk::json::to_ordered_string;
using vesk::json::to_sorted_string;
using vesk::json::write_string;

// Checks the text made by write_string and by the sorted and ordered document writers. String
// output is compared with fixed rows and also with a slow byte-by-byte model, which lets random
// and shifted inputs be checked without listing their results. Document output is compared with
// literal text or with text assembled beside the input. The writers append to a string that the
// caller owns, so some tests begin with text already in it and expect that text to stay.
std::string escaped(std::string_view s) {
    std::string out;
    write_string(s, out);
    return out;
}

// The escaping rule written out plainly, to check the fast writer against.
std::string reference_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test
        // below, so parts of UTF-8 characters would be escaped. The cast keeps them at 128 to 255.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

struct Escape {
    std::string_view raw;
    std::string_view written;
};

class StringWriter : public testing::TestWithParam<Escape> {};

TEST_P(StringWriter, EscapesOnlyWhatJsonRequires) {
    EXPECT_EQ(escaped(GetParam().raw), GetParam().written);
}

// The NUL row gives its length of 1, because a view built from the bare literal would be empty and
// test nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, StringWriter,
    testing::Values(Escape{"", "\"\""}, Escape{"plain", "\"plain\""}, Escape{"\"", "\"\\\"\""},
                    Escape{"\\", "\"\\\\\""}, Escape{"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
                    Escape{std::string_view("\0", 1), "\"\\u0000\""},
                    Escape{"\x01\x1f", "\"\\u0001\\u001f\""},
                    // Everything else is written as it is.
                    Escape{"/", "\"/\""}, Escape{"\x7f", "\"\x7f\""},
                    Escape{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
                    Escape{"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
                    Escape{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                    Escape{"<script>&'", "\"<script>&'\""}));

TEST(StringWriter, MatchesThePlainRuleAtEveryOffset) {
    // Special bytes placed at every position of strings longer than the
    // writer's 8-byte steps, next to bytes at and above 0x80.
    const std::string specials[] = {
        "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x20", "\x7f", "\x80", "\xff", "\xc3\xa9"};
    // The NUL among the specials is built with a count for the same reason: as a plain literal it
    // would become an empty string.
    for (const auto& special : specials) {
        for (std::size_t at = 0; at < 24; ++at) {
            // The base has 23 bytes, so the last offset, 23, puts the special at the very end. The
            // byte 0xe9 is set before the insertion and moves right when the special lands at or
            // before it, so the distance between the two varies as well.
            std::string s(23, 'a');
            s[5] = static_cast<char>(0xe9);
            s.insert(at, special);
            ASSERT_EQ(escaped(s), reference_quoted(s)) << "at " << at;
        }
    }
    std::mt19937 rng(7);
    // The distribution draws int because the standard doesn't allow character types there; the
    // result is narrowed to a byte afterwards.
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 39, which covers the empty string, strings shorter than one 8-byte
        // step and leftovers of each size after several steps.
        std::string s(static_cast<std::size_t>(i % 40), '\0');
        for (auto& c : s) {
            c = static_cast<char>(byte(rng));
        }
        ASSERT_EQ(escaped(s), reference_quoted(s));
    }
}

TEST(StringWriter, AppendsToWhatIsThere) {
    std::string out = "x:";
    write_string("a\"b", out);
    EXPECT_EQ(out, "x:\"a\\\"b\"");
}

// Keys go in out of order at both levels, so sorted and insertion order give different texts. The
// set includes an empty key, a key that is a prefix of another (a and ab) and an upper-case one.
boost::json::value mixed_document() {
    boost::json::object inner;
    inner["d"] = 1;
    inner["c"] = boost::json::array{2, "x", nullptr};
    boost::json::object o;
    o["b"] = true;
    o["\xc3\xa9"] = 0;  // non-ASCII sorts after ASCII, byte-wise
    o["a"] = std::move(inner);
    o["B"] = false;
    o["ab"] = boost::json::object();
    o[""] = -1;
    return o;
}

// Byte order puts the empty key first, B (0x42) before a (0x61), and a before ab. Sorting applies
// to the inner object too, but array elements keep their places.
TEST(ObjectWriters, SortedOrdersMembersByKeyBytes) {
    EXPECT_EQ(to_sorted_string(mixed_document()),
              "{\"\":-1,\"B\":false,\"a\":{\"c\":[2,\"x\",null],\"d\":1},\"ab\":{},\"b\":true,"
              "\"\xc3\xa9\":0}");
}

TEST(ObjectWriters, OrderedKeepsInsertionOrder) {
    EXPECT_EQ(to_ordered_string(mixed_document()),
              "{\"b\":true,\"\xc3\xa9\":0,\"a\":{\"d\":1,\"c\":[2,\"x\",null]},\"B\":false,"
              "\"ab\":{},\"\":-1}");
}

TEST(ObjectWriters, SortsLargeObjectsAndTheirNestedObjects) {
    // Objects above and below the in-place sorting size, nested in each other.
    for (const std::size_t size : {2u, 15u, 16u, 17u, 40u, 300u}) {
        std::vector<std::size_t> order(size);
        std::iota(order.begin(), order.end(), 0);
        // Seeding with the size gives each size its own repeatable shuffle.
        std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(size)));
        boost::json::object o;
        std::map<std::string, std::string> expected;  // key order = byte order here
        for (const auto i : order) {
            const std::string key = "k" + std::to_string(i);
            boost::json::object nested;
            nested["z"] = i;
            nested["a"] = key;
            o[key] = std::move(nested);
            // The nested members were inserted as z then a, so the expected text with a first also
            // shows that nested objects get sorted.
            expected[key] = "{\"a\":\"" + key + "\",\"z\":" + std::to_string(i) + "}";
        }
        std::string want = "{";
        // The map walks its keys as strings, so k10 comes before k2, just as the writer must order
        // them. A comma is added only once something follows the opening brace.
        for (const auto& [k, v] : expected) {
            want += (want.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
        }
        want += "}";
        EXPECT_EQ(to_sorted_string(o), want) << size;
    }
}

// The array has no object with members, so both writers must give the same text. The extreme
// integers must keep each digit, and 1.0 must stay distinct from an integer.
TEST(ObjectWriters, WriteEveryKindCompactly) {
    boost::json::array a{nullptr,
                         true,
                         false,
                         std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::uint64_t>::max(),
                         1.0,
                         0.25,
                         std::numeric_limits<double>::quiet_NaN(),
                         "s",
                         boost::json::array(),
                         boost::json::object()};
    const std::string want =
        "[null,true,false,-9223372036854775808,18446744073709551615,1.0,0.25,null,\"s\",[],{}]";
    EXPECT_EQ(to_sorted_string(a), want);
    EXPECT_EQ(to_ordered_string(a), want);
    std::string out = "prefix ";
    vesk::json::write_sorted(a, out);
    EXPECT_EQ(out, "prefix " + want);
}

TEST(ObjectWriters, ParsedDocumentsWriteBackSorted) {
    auto v = vesk::json::parse(R"( { "z" : [ 1 , { "y" : 2 , "x" : 3 } ] , "a" : "\u00e9" } )");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(to_sorted_string(*v), "{\"a\":\"\xc3\xa9\",\"z\":[1,{\"x\":3,\"y\":2}]}");
}

}  // namespace
