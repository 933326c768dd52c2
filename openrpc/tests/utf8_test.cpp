/*
 * Checks UTF-8 validation and repair with two tables of byte strings. The first gives the expected
 * description of the earliest fault, or none for well-formed text; the second gives the text after
 * repair. Both rest on the same rule for where a bad sequence ends, so a change to that rule shows
 * up in both.
 */
#include "vesk/openrpc/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk::openrpc {
namespace {

struct FaultCase {
    std::string bytes;
    std::optional<std::string> text;  // nullopt: well formed
};

class Utf8FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Utf8FaultTest, NamesTheFirstBadSequence) {
    const FaultCase& c = GetParam();
    const auto fault = find_utf8_fault(c.bytes);
    // Once both sides agree on whether there is a fault, a fault found below guarantees that
    // `c.text` holds a value to compare.
    ASSERT_EQ(fault.has_value(), c.text.has_value());
    if (fault) {
        EXPECT_EQ(describe(*fault), *c.text);
    }
}

// A sequence that is right so far but meets the end of the input is incomplete; one that meets a
// wrong byte is invalid, and its count leaves that byte out. So "ab\xC3" is incomplete from index
// 2, while "ab\xC3(" has 1 invalid byte there.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8FaultTest,
    ::testing::Values(
        FaultCase{"", std::nullopt}, FaultCase{"plain ascii", std::nullopt},
        FaultCase{"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
        FaultCase{"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        FaultCase{"x\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        FaultCase{"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
        FaultCase{"ab\xC3(", "invalid utf-8 sequence of 1 bytes from index 2"},
        FaultCase{"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
        FaultCase{"\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
        FaultCase{"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
        FaultCase{"ok\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 2"},
        // Overlong forms, surrogates and values above U+10FFFF are refused at the
        // first byte that cannot belong to a valid sequence.
        FaultCase{"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        FaultCase{"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        FaultCase{"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        FaultCase{"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        FaultCase{"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}));

struct LossyCase {
    std::string bytes;
    std::string text;
};

class Utf8LossyTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8LossyTest, ReplacesEachBadSequenceOnce) {
    EXPECT_EQ(utf8_lossy(GetParam().bytes), GetParam().text);
}

// A cut-off sequence becomes one replacement character however many bytes it had, and the `(`
// after it survives. "\xC0\x80" gives two, because neither byte can start a sequence.
INSTANTIATE_TEST_SUITE_P(Table, Utf8LossyTest,
                         ::testing::Values(LossyCase{"nope", "nope"},
                                           LossyCase{"a\xFF"
                                                     "b",
                                                     "a\xEF\xBF\xBD"
                                                     "b"},
                                           LossyCase{"\xE2\x82(", "\xEF\xBF\xBD("},
                                           LossyCase{"ab\xF0\x9F", "ab\xEF\xBF\xBD"},
                                           LossyCase{"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           LossyCase{"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"}));

}  // namespace
}  // namespace vesk::openrpc
