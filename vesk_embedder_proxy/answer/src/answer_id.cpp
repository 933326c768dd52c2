/*
 * Decides whether an upstream answer belongs to a request by comparing their ids as parsed JSON. A
 * parsed answer enters through answer_fits_request, which takes out its id and whether it has an
 * error member; answer_id_fits then settles the missing and null cases and leaves the rest to
 * same_json_value. That comparison recurses through arrays and objects and sends numbers to
 * same_number.
 */
#include "answer_id.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cstdint>

namespace vesk::proxy {
namespace {

namespace json = boost::json;

bool is_number(const json::value& v) {
    return v.is_int64() || v.is_uint64() || v.is_double();
}

// Integers are compared as integers; a double against an integer only
// matches when it holds exactly that integer. long double holds every 64-bit
// integer exactly on this platform (64-bit mantissa).
bool same_number(const json::value& a, const json::value& b) {
    // Widening to double instead would round: 9007199254740993 would become 9007199254740992 and
    // match a double of that value.
    if (a.is_double() || b.is_double()) {
        const auto as_long_double = [](const json::value& v) -> long double {
            if (v.is_double())
                return v.get_double();
            if (v.is_int64())
                return static_cast<long double>(v.get_int64());
            return static_cast<long double>(v.get_uint64());
        };
        return as_long_double(a) == as_long_double(b);
    }
    if (a.is_int64() && b.is_int64())
        return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64())
        return a.get_uint64() == b.get_uint64();
    // One side is int64 and the other uint64 here. The sign is tested before the cast, since -1
    // would otherwise turn into 18446744073709551615 and match that id.
    const json::value& signed_one = a.is_int64() ? a : b;
    const json::value& unsigned_one = a.is_int64() ? b : a;
    return signed_one.get_int64() >= 0 &&
           static_cast<std::uint64_t>(signed_one.get_int64()) == unsigned_one.get_uint64();
}

}  // namespace

bool same_json_value(const json::value& a, const json::value& b) {
    // Must precede the kind check: 1 and 1.0 have different kinds yet are equal. Past this point
    // neither side is a number, so the switch has no number cases.
    if (is_number(a) || is_number(b))
        return is_number(a) && is_number(b) && same_number(a, b);
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
        case json::kind::null:
            return true;
        case json::kind::bool_:
            return a.get_bool() == b.get_bool();
        case json::kind::string:
            return a.get_string() == b.get_string();
        case json::kind::array: {
            const json::array& x = a.get_array();
            const json::array& y = b.get_array();
            if (x.size() != y.size())
                return false;
            // The size check above keeps y[i] in range.
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same_json_value(x[i], y[i]))
                    return false;
            }
            return true;
        }
        case json::kind::object: {
            // Keys are unique in a parsed object (a repeated key keeps its
            // last value), so equal sizes and every member found suffice.
            const json::object& x = a.get_object();
            const json::object& y = b.get_object();
            if (x.size() != y.size())
                return false;
            for (const auto& member : x) {
                const json::value* other = y.if_contains(member.key());
                if (other == nullptr || !same_json_value(member.value(), *other))
                    return false;
            }
            return true;
        }
        default:
            return false;
    }
}

bool answer_id_fits(const json::value* answer_id, bool error_answer,
                    const json::value& request_id) {
    // Stands in for a missing id, so an answer without one still matches a request whose id is
    // null.
    static const json::value null_id;
    const json::value& id = answer_id != nullptr ? *answer_id : null_id;
    if (error_answer && id.is_null())
        return true;
    return same_json_value(id, request_id);
}

bool answer_fits_request(const json::value& answer, const json::value& request_id) {
    const json::object* object = answer.if_object();
    if (object == nullptr)
        return true;
    // Only the presence of the error member counts, whatever its value.
    return answer_id_fits(object->if_contains("id"), object->contains("error"), request_id);
}

}  // namespace vesk::proxy
