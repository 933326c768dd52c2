// Record decoding from parsed values, and how unexpected values are named.
#include "vesk/core/json_decode.hpp"
#include "vesk/core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace {

using vesk::json::MemberSpec;
using vesk::json::MemberType;
using vesk::json::RecordReader;

// The last field marks a member as required. A required member must be there and must not be null,
// while an optional one may be missing or null.
constexpr MemberSpec set_output[] = {{"ok", MemberType::boolean, true}};
// The declared order, ok before cancelled, is deliberately not the key order. The table relies on
// this to tell apart the array form, checked in declared order, and the object form, checked in
// key order.
constexpr MemberSpec stop_output[] = {{"ok", MemberType::boolean, true},
                                      {"cancelled", MemberType::int64, true}};
// With every member optional, an empty object decodes. The array form still needs all five
// elements, with null standing for an absent one.
constexpr MemberSpec status_output[] = {{"current_run_id", MemberType::int64, false},
                                        {"name", MemberType::string, false},
                                        {"pid", MemberType::int64, false},
                                        {"restarts", MemberType::int64, false},
                                        {"state", MemberType::string, false}};

// Holds only views, so the member arrays it refers to must outlive it; those above are constants
// at namespace scope.
struct Record {
    std::string_view name;
    std::span<const MemberSpec> members;
};
constexpr Record set_record{"ServiceSetOutput", set_output};
constexpr Record stop_record{"ServiceStopOutput", stop_output};
constexpr Record status_record{"ServiceStatusOutput", status_output};

// Parses the JSON text of a test. A parse failure is recorded as a test failure and a null value
// returned, so the caller runs on. An ASSERT macro cannot be used here, because it returns without
// a value.
boost::json::value value_of(std::string_view text) {
    auto v = vesk::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.has_value() ? *v : boost::json::value();
}

struct DecodeCase {
    Record record;
    std::string_view input;
    std::string_view error;  // empty: decodes
};

// Each row of the table below runs as a test of its own, so one failing row does not hide the
// others.
class RecordDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(RecordDecoding, AcceptsOrNamesTheProblem) {
    const auto& c = GetParam();
    const auto v = value_of(c.input);
    auto r = RecordReader::read(v, c.record.name, c.record.members);
    if (c.error.empty()) {
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a successful result.
        EXPECT_TRUE(r.has_value()) << c.input << ": " << r.error().text;
    } else {
        // ASSERT leaves the test here if decoding succeeded unexpectedly, before error() is read
        // below.
        ASSERT_FALSE(r.has_value()) << c.input;
        // The whole text is compared, so any change in the wording of an error has to be carried
        // into the table.
        EXPECT_EQ(r.error().text, c.error);
    }
}

// Rows are grouped by record. 9223372036854775808 is one above the largest int64, so it is an
// "invalid value", whereas 1.5 has the wrong type altogether. -0 counts as the floating point
// number -0.0. In the array form, elements are checked before surplus length: [1,2,3] fails on its
// first element, while [true,1,2] fails on length 3. Too short an array names the record and its
// member count, with "element" in the singular for one. Unknown object members are ignored, but
// surplus array elements are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordDecoding,
    testing::Values(
        DecodeCase{set_record, R"({"ok":true})", ""},
        DecodeCase{set_record, R"({"ok":true,"extra":1})", ""},
        DecodeCase{set_record, R"([true])", ""},
        DecodeCase{set_record, R"({})", "missing field `ok`"},
        DecodeCase{set_record, R"({"ok":null})",
                   "invalid type: null, expected a boolean for field `ok`"},
        DecodeCase{set_record, R"({"ok":"x"})",
                   "invalid type: string \"x\", expected a boolean for field `ok`"},
        DecodeCase{set_record, R"({"ok":1})",
                   "invalid type: integer `1`, expected a boolean for field `ok`"},
        DecodeCase{set_record, R"({"ok":-3})",
                   "invalid type: integer `-3`, expected a boolean for field `ok`"},
        DecodeCase{set_record, R"({"ok":1.5})",
                   "invalid type: floating point `1.5`, expected a boolean for field `ok`"},
        DecodeCase{set_record, R"({"ok":[1]})",
                   "invalid type: sequence, expected a boolean for field `ok`"},
        DecodeCase{set_record, R"({"ok":{}})",
                   "invalid type: map, expected a boolean for field `ok`"},
        DecodeCase{set_record, R"({"ok":"a\"b\n\u0001\u007f\u00e9"})",
                   "invalid type: string \"a\\\"b\\n\\u{1}\\u{7f}\xc3\xa9\", expected a boolean "
                   "for field `ok`"},
        DecodeCase{set_record, R"([])",
                   "invalid length 0, expected struct ServiceSetOutput with 1 element"},
        DecodeCase{set_record, R"([true,1])", "invalid length 2, expected fewer elements in array"},
        DecodeCase{set_record, R"(["x"])",
                   "invalid type: string \"x\", expected a boolean for field `ok`"},
        DecodeCase{set_record, R"("x")",
                   "invalid type: string \"x\", expected struct ServiceSetOutput"},
        DecodeCase{set_record, R"(null)", "invalid type: null, expected struct ServiceSetOutput"},
        DecodeCase{set_record, R"(5)",
                   "invalid type: integer `5`, expected struct ServiceSetOutput"},
        DecodeCase{stop_record, R"({"ok":true,"cancelled":-1})", ""},
        DecodeCase{stop_record, R"([true,1])", ""},
        DecodeCase{stop_record, R"({"ok":true,"cancelled":-9223372036854775808})", ""},
        DecodeCase{stop_record, R"({"ok":true,"cancelled":9223372036854775807})", ""},
        DecodeCase{stop_record, R"({"ok":true})", "missing field `cancelled`"},
        DecodeCase{stop_record, R"({"cancelled":1})", "missing field `ok`"},
        DecodeCase{stop_record, R"({"ok":true,"cancelled":null})",
                   "invalid type: null, expected i64 for field `cancelled`"},
        DecodeCase{
            stop_record, R"({"ok":true,"cancelled":18446744073709551615})",
            "invalid value: integer `18446744073709551615`, expected i64 for field `cancelled`"},
        DecodeCase{
            stop_record, R"({"ok":true,"cancelled":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64 for field `cancelled`"},
        DecodeCase{stop_record, R"({"ok":true,"cancelled":1.5})",
                   "invalid type: floating point `1.5`, expected i64 for field `cancelled`"},
        DecodeCase{stop_record, R"({"ok":true,"cancelled":1e300})",
                   "invalid type: floating point `1e300`, expected i64 for field `cancelled`"},
        DecodeCase{stop_record, R"({"ok":true,"cancelled":-0})",
                   "invalid type: floating point `-0.0`, expected i64 for field `cancelled`"},
        // Members are checked in key order, whatever order they came in.
        DecodeCase{stop_record, R"({"ok":"x","cancelled":"y"})",
                   "invalid type: string \"y\", expected i64 for field `cancelled`"},
        DecodeCase{stop_record, R"({"cancelled":"y","ok":"x"})",
                   "invalid type: string \"y\", expected i64 for field `cancelled`"},
        // Type problems come before missing members.
        DecodeCase{stop_record, R"({"ok":5})",
                   "invalid type: integer `5`, expected a boolean for field `ok`"},
        DecodeCase{stop_record, R"([true])",
                   "invalid length 1, expected struct ServiceStopOutput with 2 elements"},
        DecodeCase{stop_record, R"([true,1,2])",
                   "invalid length 3, expected fewer elements in array"},
        DecodeCase{stop_record, R"([1,2,3])",
                   "invalid type: integer `1`, expected a boolean for field `ok`"},
        DecodeCase{status_record, R"({"state":"running","pid":null})", ""},
        DecodeCase{status_record, R"({})", ""},
        DecodeCase{status_record, R"([null,null,null,null,null])", ""},
        DecodeCase{status_record, R"({"pid":18446744073709551615})",
                   "invalid value: integer `18446744073709551615`, expected i64 for field `pid`"},
        DecodeCase{status_record, R"({"pid":"x","name":5})",
                   "invalid type: integer `5`, expected a string for field `name`"},
        DecodeCase{status_record, R"([null,null,null,null])",
                   "invalid length 4, expected struct ServiceStatusOutput with 5 elements"},
        DecodeCase{status_record, R"([1,"n",2,3,"s",6])",
                   "invalid length 6, expected fewer elements in array"}));

// Covers reading back required members after a successful decode, including a negative integer.
TEST(RecordReader, GettersReturnTheDecodedMembers) {
    const auto v = value_of(R"({"ok":true,"cancelled":-1,"extra":"x"})");
    auto r = RecordReader::read(v, "ServiceStopOutput", stop_output);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->get_bool("ok"));
    EXPECT_EQ(r->get_int64("cancelled"), -1);
    // A member outside the specification does not fail the decode, but it cannot be seen through
    // the reader either.
    EXPECT_FALSE(r->has("extra"));
}

// Null and missing must look the same to a caller: pid is null and name is left out, and both come
// back as nullopt.
TEST(RecordReader, NullOptionalMembersAreAbsent) {
    const auto v = value_of(R"({"state":"running","pid":null,"restarts":0})");
    auto r = RecordReader::read(v, "ServiceStatusOutput", status_output);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->optional_string("state"), std::optional<std::string>("running"));
    EXPECT_FALSE(r->has("pid"));
    EXPECT_EQ(r->optional_int64("pid"), std::nullopt);
    // Zero is a value, not an absence, so it must come back as 0 and not as nullopt.
    EXPECT_EQ(r->optional_int64("restarts"), std::optional<std::int64_t>(0));
    EXPECT_EQ(r->optional_string("name"), std::nullopt);
}

// Elements are assigned by position in status_output: 7 to current_run_id, "svc" to name, null to
// pid, 2 to restarts and "stopped" to state. The null uses up its position, so the later elements
// do not shift.
TEST(RecordReader, ArrayFormMapsElementsInDeclaredOrder) {
    const auto v = value_of(R"([7,"svc",null,2,"stopped"])");
    auto r = RecordReader::read(v, "ServiceStatusOutput", status_output);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->optional_int64("current_run_id"), std::optional<std::int64_t>(7));
    // The plain getters also work for optional members, provided these are present, as name is
    // here.
    EXPECT_EQ(r->get_string("name"), "svc");
    EXPECT_FALSE(r->has("pid"));
    EXPECT_EQ(r->get_int64("restarts"), 2);
    EXPECT_EQ(r->get_string("state"), "stopped");
}

// A member of type value takes JSON of any shape, here a nested object, instead of demanding one
// type.
TEST(RecordReader, ValueMembersKeepAnyValue) {
    constexpr MemberSpec members[] = {{"code", MemberType::int64, true},
                                      {"message", MemberType::string, true},
                                      {"data", MemberType::value, false}};
    const auto with_data = value_of(R"({"code":-32000,"message":"m","data":{"k":[1]}})");
    auto r = RecordReader::read(with_data, "JsonRpcError", members);
    ASSERT_TRUE(r.has_value());
    // The pointer is dereferenced next, so a null one has to end the test here.
    ASSERT_NE(r->get_value("data"), nullptr);
    // Comparing the serialised text checks the nested content as a whole, without walking through
    // the object and its array.
    EXPECT_EQ(vesk::json::to_sorted_string(*r->get_value("data")), R"({"k":[1]})");

    // A null in an optional value member counts as absent, so the getter gives nullptr and not a
    // pointer to a JSON null.
    const auto null_data = value_of(R"({"code":1,"message":"m","data":null})");
    auto n = RecordReader::read(null_data, "JsonRpcError", members);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->get_value("data"), nullptr);
}

// Pairs a JSON text with the description expected for its parsed value.
struct Described {
    std::string_view json;
    std::string_view text;
};

class DescribeUnexpected : public testing::TestWithParam<Described> {};

// Checks the wording on its own, without a record. The same phrases follow "invalid type:" in the
// decoding errors above.
TEST_P(DescribeUnexpected, NamesTheValue) {
    EXPECT_EQ(vesk::json::describe_unexpected(value_of(GetParam().json)), GetParam().text);
}

// 2.0 keeps its fraction, so it cannot be mistaken for the integer 2, and 18446744073709551615,
// the largest unsigned 64-bit value, must keep all its digits. The inputs are raw strings, so the
// JSON parser resolves their escapes, and the backslashes in the expected texts are literal
// characters. Tab and NUL get short escapes, U+200B and U+00A0 are written as code points in
// braces, and a plain space stays as it is. Arrays and objects are named by kind only, without
// their content.
INSTANTIATE_TEST_SUITE_P(
    Table, DescribeUnexpected,
    testing::Values(Described{"null", "null"}, Described{"true", "boolean `true`"},
                    Described{"false", "boolean `false`"}, Described{"5", "integer `5`"},
                    Described{"-5", "integer `-5`"},
                    Described{"18446744073709551615", "integer `18446744073709551615`"},
                    Described{"1.5", "floating point `1.5`"},
                    Described{"2.0", "floating point `2.0`"},
                    Described{"1e21", "floating point `1e21`"},
                    Described{R"("x")", R"(string "x")"},
                    Described{R"("tab\there\u0000")", R"(string "tab\there\0")"},
                    Described{R"("\u200b\u00a0 ")", R"(string "\u{200b}\u{a0} ")"},
                    Described{"[1]", "sequence"}, Described{"{}", "map"}));

}  // namespace
