/*
 * Checks a JSON value against a list of member specs and then serves the members by name. A record
 * may be an object, matched by key, or an array, matched by position in the spec list. `read` does
 * the checking once and keeps one pointer per spec, null for an absent member; the getters only
 * look up those pointers. The pointers lead into the JSON value passed to `read`, so that value
 * must stay alive and unchanged while the reader is in use.
 */
#include "vesk/core/json_decode.hpp"

#include "text_forms.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vesk::json {

namespace {

// Kept unsigned so that comparisons with `get_uint64()` don't mix signed and unsigned operands.
constexpr auto int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The problem with `v` as the value of member `m`, if any, without the member.
std::optional<Error> check_value(const MemberSpec& m, const boost::json::value& v) {
    switch (m.type) {
        case MemberType::boolean:
            if (!v.is_bool()) {
                return invalid_type(v, "a boolean");
            }
            break;
        case MemberType::int64:
            // Tested before the kind check below, which lets unsigned integers through.
            // 9223372036854775808 is thus reported as an invalid value, while 1.5 is reported as
            // an invalid type.
            if (v.is_uint64() && v.get_uint64() > int64_max) {
                return make_error(
                    fmt::format("invalid value: integer `{}`, expected i64", v.get_uint64()));
            }
            if (!v.is_int64() && !v.is_uint64()) {
                return invalid_type(v, "i64");
            }
            break;
        case MemberType::string:
            if (!v.is_string()) {
                return invalid_type(v, "a string");
            }
            break;
        // Accepts any kind, including null when the member is required.
        case MemberType::value:
            break;
    }
    return std::nullopt;
}

// The same, naming the member as a missing one is named: "invalid type:
// string \"yes\", expected a boolean for field `ok`".
std::optional<Error> check_member(const MemberSpec& m, const boost::json::value& v) {
    std::optional<Error> problem = check_value(m, v);
    if (problem) {
        problem->text += fmt::format(" for field `{}`", m.name);
    }
    return problem;
}

// A member's value as the record sees it: null stands for absent when the
// member is optional.
const boost::json::value* present(const MemberSpec& m, const boost::json::value* v) {
    // A null for a required member is kept, so a required string given null fails as "invalid
    // type: null, expected a string" and not as a missing field.
    if (v != nullptr && v->is_null() && !m.required) {
        return nullptr;
    }
    return v;
}

}  // namespace

std::string describe_unexpected(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case boost::json::kind::int64:
            return fmt::format("integer `{}`", v.get_int64());
        case boost::json::kind::uint64:
            return fmt::format("integer `{}`", v.get_uint64());
        case boost::json::kind::double_: {
            const double d = v.get_double();
            // Infinities and NaN go through fmt, since the formatter below is for finite numbers
            // only.
            if (!std::isfinite(d)) {
                return fmt::format("floating point `{}`", d);
            }
            char buf[detail::max_double_chars];
            const auto len = detail::format_finite_double(d, buf);
            return fmt::format("floating point `{}`", std::string_view(buf, len));
        }
        case boost::json::kind::string:
            return "string " + detail::quote_for_message(v.get_string());
        case boost::json::kind::array:
            return "sequence";
        case boost::json::kind::object:
            return "map";
    }
    return "value";
}

Error invalid_type(const boost::json::value& found, std::string_view expected) {
    return make_error(
        fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected));
}

// Keys of an object that match no spec are ignored, whereas surplus array elements are an error.
Result<RecordReader> RecordReader::read(const boost::json::value& v, std::string_view record_name,
                                        std::span<const MemberSpec> members) {
    std::vector<const boost::json::value*> found(members.size(), nullptr);
    if (const auto* obj = v.if_object()) {
        // Members are met in key order; the first bad one is reported.
        std::optional<Error> first_problem;
        std::string_view first_key;
        for (std::size_t i = 0; i < members.size(); ++i) {
            found[i] = present(members[i], obj->if_contains(members[i].name));
            // Once a problem is known, only a member with a smaller name can replace it. With
            // specs b, a, c all of the wrong type, b is recorded, a replaces it and c is not
            // checked.
            if (found[i] == nullptr || (first_problem && members[i].name >= first_key)) {
                continue;
            }
            if (auto problem = check_member(members[i], *found[i])) {
                first_problem = std::move(problem);
                first_key = members[i].name;
            }
        }
        // A wrong type takes precedence over a missing field. Missing fields are then reported in
        // spec order, not key order.
        if (first_problem) {
            return *first_problem;
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].required && found[i] == nullptr) {
                return make_error(fmt::format("missing field `{}`", members[i].name));
            }
        }
        return RecordReader(members, std::move(found));
    }
    if (const auto* arr = v.if_array()) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Must come before the element access, which is out of range at this index. Even
            // optional members need an element here: two elements for three specs fail with
            // "invalid length 2", unless an earlier element already had a bad value.
            if (i == arr->size()) {
                return make_error(fmt::format(
                    "invalid length {}, expected struct {} with {} element{}", arr->size(),
                    record_name, members.size(), members.size() == 1 ? "" : "s"));
            }
            found[i] = present(members[i], &(*arr)[i]);
            // Null here means an optional member given as null; a required one always has a
            // pointer, so no missing-field pass follows.
            if (found[i] != nullptr) {
                if (auto problem = check_member(members[i], *found[i])) {
                    return *problem;
                }
            }
        }
        if (arr->size() > members.size()) {
            return make_error(
                fmt::format("invalid length {}, expected fewer elements in array", arr->size()));
        }
        return RecordReader(members, std::move(found));
    }
    return invalid_type(v, fmt::format("struct {}", record_name));
}

// Asking for a member under a type other than its declared one gives null, just like an unknown
// name or an absent member.
const boost::json::value* RecordReader::find(std::string_view name, MemberType type) const {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].name == name) {
            return members_[i].type == type ? found_[i] : nullptr;
        }
    }
    return nullptr;
}

// Ignores the declared type. A required member holding null counts as present, an optional one as
// absent.
bool RecordReader::has(std::string_view name) const {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].name == name) {
            return found_[i] != nullptr;
        }
    }
    return false;
}

// Absent and false look the same here; `optional_bool` tells them apart.
bool RecordReader::get_bool(std::string_view name) const {
    return optional_bool(name).value_or(false);
}

std::int64_t RecordReader::get_int64(std::string_view name) const {
    return optional_int64(name).value_or(0);
}

std::string RecordReader::get_string(std::string_view name) const {
    return optional_string(name).value_or(std::string());
}

std::optional<bool> RecordReader::optional_bool(std::string_view name) const {
    const auto* v = find(name, MemberType::boolean);
    if (v == nullptr || !v->is_bool()) {
        return std::nullopt;
    }
    return v->get_bool();
}

std::optional<std::int64_t> RecordReader::optional_int64(std::string_view name) const {
    const auto* v = find(name, MemberType::int64);
    if (v == nullptr) {
        return std::nullopt;
    }
    // The integer may be stored as either kind; the bound below keeps the cast from changing the
    // number.
    if (v->is_int64()) {
        return v->get_int64();
    }
    if (v->is_uint64() && v->get_uint64() <= int64_max) {
        return static_cast<std::int64_t>(v->get_uint64());
    }
    return std::nullopt;
}

std::optional<std::string> RecordReader::optional_string(std::string_view name) const {
    const auto* v = find(name, MemberType::string);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    // Copied, so the result stays valid after the JSON value is gone.
    return std::string(v->get_string());
}

// Returns a borrowed pointer, and only for members declared as `MemberType::value`.
const boost::json::value* RecordReader::get_value(std::string_view name) const {
    return find(name, MemberType::value);
}

}  // namespace vesk::json
