#pragma once
// Decoding records from an already-parsed value, with the error texts clients
// of the process manager's interface know: "missing field `ok`",
// "invalid type: string \"x\", expected a boolean for field `ok`", "invalid
// value: integer `18446744073709551615`, expected i64 for field `pid`",
// "invalid length 1, expected struct ServiceStopOutput with 2 elements". A
// member's problem names the member; the texts carry no position.
//
// A record is given either as an object (members in any order, unknown members
// ignored, an optional member holding null counts as absent) or as an array of
// exactly its members in declared order. Problems are reported in the order a
// reader meets them: over an object's members in key order, then the first
// missing required member in declared order.
//
//     constexpr vesk::json::MemberSpec members[] = {
//         {"ok", vesk::json::MemberType::boolean, true},
//         {"cancelled", vesk::json::MemberType::int64, true}};
//     auto rec = vesk::json::RecordReader::read(v, "ServiceStopOutput", members);
//     if (!rec) return rec.error();
//     out.ok = rec->get_bool("ok");
//     out.cancelled = rec->get_int64("cancelled");
#include "vesk/core/error.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::json {

// How a value is named where another was expected: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const boost::json::value& v);

// "invalid type: <describe_unexpected(found)>, expected <expected>".
Error invalid_type(const boost::json::value& found, std::string_view expected);

// What a member holds; its expectation in error texts in brackets.
enum class MemberType {
    boolean,  // "a boolean"
    int64,    // "i64": any integer from the int64 range
    string,   // "a string"
    value,    // any JSON value; never a type error
};

struct MemberSpec {
    std::string_view name;
    MemberType type;
    bool required;
};

class RecordReader {
  public:
    // `members` in declared order; they and `v` must outlive the reader.
    static Result<RecordReader> read(const boost::json::value& v, std::string_view record_name,
                                     std::span<const MemberSpec> members);

    // Getters name a declared member of the matching type; any other name is a
    // programming error and yields the empty value. For a required member the
    // plain getter is the one to use; `has` and the optional getters tell an
    // absent (or null) optional member.
    bool has(std::string_view name) const;
    bool get_bool(std::string_view name) const;
    std::int64_t get_int64(std::string_view name) const;
    std::string get_string(std::string_view name) const;
    std::optional<bool> optional_bool(std::string_view name) const;
    std::optional<std::int64_t> optional_int64(std::string_view name) const;
    std::optional<std::string> optional_string(std::string_view name) const;
    // nullptr when absent; for a required `value` member it may hold null.
    const boost::json::value* get_value(std::string_view name) const;

  private:
    RecordReader(std::span<const MemberSpec> members, std::vector<const boost::json::value*> found)
        : members_(members), found_(std::move(found)) {}
    const boost::json::value* find(std::string_view name, MemberType type) const;

    std::span<const MemberSpec> members_;
    std::vector<const boost::json::value*> found_;  // per member; nullptr = absent
};

}  // namespace vesk::json
