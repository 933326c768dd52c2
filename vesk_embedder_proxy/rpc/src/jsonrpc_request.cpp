// Decodes a JsonRpcRequest straight from the body text: the members are
// checked as they are read, so the first problem in the text is the one
// reported, and only `id` and `params` are built as JSON values.
#include "vesk/proxy/rpc/jsonrpc_request.hpp"

#include "vesk/core/json_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace vesk::proxy {

namespace {

using vesk::json::ProblemKind;
using vesk::json::Reader;

// The array form's order, which is also how members are named in error texts.
enum Member : std::size_t { jsonrpc, id, method, params, member_count, unknown = member_count };
constexpr std::array<std::string_view, member_count> member_names = {"jsonrpc", "id", "method",
                                                                     "params"};
// Members the array form must hold (`params` may be left out).
constexpr std::size_t required_elements = 3;
// Values inside the request sit below its own object or array.
constexpr std::size_t member_depth = 1;

constexpr std::string_view expected_request = "struct JsonRpcRequest";
constexpr std::string_view expected_string = "a string";

Member member_of(std::string_view key) {
    for (std::size_t i = 0; i < member_count; ++i) {
        if (member_names[i] == key) {
            return static_cast<Member>(i);
        }
    }
    return unknown;
}

bool read_string(Reader& r, std::string& out) {
    const int c = r.peek();
    if (c < 0) {
        return r.fail_at_next("EOF while parsing a value");
    }
    if (c != '"') {
        return r.fail_invalid_type(expected_string);
    }
    r.eat();
    std::string_view s;
    if (!r.read_string(s)) {
        return false;
    }
    out.assign(s);
    return true;
}

// A null literal, consumed, stands for an absent optional member.
bool read_null_as_absent(Reader& r, bool& absent) {
    absent = r.peek() == 'n';
    if (absent) {
        r.eat();
        return r.read_literal_rest("ull");
    }
    return true;
}

bool read_member(Reader& r, Member m, JsonRpcRequest& req) {
    bool absent = false;
    switch (m) {
        case jsonrpc:
            if (!read_null_as_absent(r, absent)) {
                return false;
            }
            return absent || read_string(r, req.jsonrpc.emplace());
        case id:
            if (!read_null_as_absent(r, absent)) {
                return false;
            }
            return absent || r.read_value(req.id, member_depth);
        case method:
            return read_string(r, req.method);
        case params:
            return r.read_value(req.params, member_depth);
        default:
            return r.skip_value();
    }
}

// After '{'.
bool decode_object(Reader& r, JsonRpcRequest& req) {
    std::array<bool, member_count> seen{};
    bool first = true;
    for (int c = r.peek(); c != '}'; c = r.peek()) {
        if (!first) {
            if (c < 0) {
                return r.fail_at_next("EOF while parsing an object");
            }
            if (c != ',') {
                return r.fail_at_next("expected `,` or `}`");
            }
            r.eat();
            c = r.peek();
            if (c == '}') {
                return r.fail_at_next("trailing comma");
            }
        }
        if (c < 0) {
            return r.fail_at_next(first ? "EOF while parsing an object"
                                        : "EOF while parsing a value");
        }
        first = false;
        if (c != '"') {
            return r.fail_at_next("key must be a string");
        }
        r.eat();
        const std::size_t key_offset = r.offset();
        std::string_view key;
        if (!r.read_string(key)) {
            return false;
        }
        const Member m = member_of(key);
        if (m != unknown) {
            if (seen[m]) {
                r.peek();  // shown after the white space that follows the key
                return r.fail_here(ProblemKind::shape,
                                   fmt::format("duplicate field `{}`", member_names[m]));
            }
            seen[m] = true;
        }
        c = r.peek();
        if (c != ':') {
            return r.fail_at_next(c < 0 ? "EOF while parsing an object" : "expected `:`");
        }
        r.eat();
        if (!read_member(r, m, req)) {
            if (m != unknown) {
                r.wrap_in_key(member_names[m]);
            } else {
                // An ignored member is reported as a whole, not by its insides.
                r.clear_path();
                r.wrap_in_key_at(key_offset);
            }
            return false;
        }
    }
    r.eat();
    if (!seen[method]) {
        return r.fail_here(ProblemKind::shape, "missing field `method`");
    }
    return true;
}

// Between two array elements, at `c` (the next character, or < 0 at the end):
// a comma and the start of a value after it. `not_a_comma` is the problem
// when something else stands there.
bool element_separator(Reader& r, int c, std::string_view not_a_comma) {
    if (c < 0) {
        return r.fail_at_next("EOF while parsing a list");
    }
    if (c != ',') {
        return r.fail_at_next(std::string(not_a_comma));
    }
    r.eat();
    c = r.peek();
    if (c == ']') {
        return r.fail_at_next("trailing comma");
    }
    if (c < 0) {
        return r.fail_at_next("EOF while parsing a value");
    }
    return true;
}

// After '['.
bool decode_array(Reader& r, JsonRpcRequest& req) {
    const auto wrong_length = [&r](std::size_t elements) {
        return r.fail_here(ProblemKind::shape,
                           fmt::format("invalid length {}, expected {} with {} elements", elements,
                                       expected_request, member_count));
    };
    for (std::size_t i = 0; i < member_count; ++i) {
        const int c = r.peek();
        if (c == ']') {
            r.eat();
            return i < required_elements ? wrong_length(i) : true;
        }
        if (i > 0) {
            if (!element_separator(r, c, "expected `,` or `]`")) {
                return false;
            }
        } else if (c < 0) {
            return r.fail_at_next("EOF while parsing a list");
        }
        if (!read_member(r, static_cast<Member>(i), req)) {
            r.wrap_in_index(i);
            return false;
        }
    }
    // The array must end after the members. More elements make valid JSON
    // of the wrong length: they are read in full (a syntax error among them
    // is reported as such), then the length is refused at the closing bracket.
    std::size_t elements = member_count;
    for (int c = r.peek();; c = r.peek()) {
        if (c == ']') {
            r.eat();
            return elements == member_count || wrong_length(elements);
        }
        if (!element_separator(
                r, c, elements == member_count ? "trailing characters" : "expected `,` or `]`")) {
            return false;
        }
        boost::json::value extra;
        if (!r.read_value(extra, member_depth)) {
            r.wrap_in_index(elements);
            return false;
        }
        ++elements;
    }
}

}  // namespace

boost::system::result<JsonRpcRequest, RequestError> decode_request(std::string_view body) {
    Reader r(body);
    JsonRpcRequest req;
    const int c = r.peek();
    bool ok = false;
    if (c == '{') {
        r.eat();
        ok = decode_object(r, req);
    } else if (c == '[') {
        r.eat();
        ok = decode_array(r, req);
    } else {
        ok = r.fail_invalid_type(expected_request);
    }
    if (ok && r.expect_end()) {
        return req;
    }
    const auto kind = r.problem().kind == ProblemKind::shape ? RequestError::Kind::Shape
                                                             : RequestError::Kind::Syntax;
    return RequestError{kind, r.problem_path(), r.problem_text()};
}

}  // namespace vesk::proxy
