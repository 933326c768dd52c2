// The reading core: values, arrays and objects, one pass over the text.
//
// Where a problem is reported follows one rule throughout: a problem found by
// looking at a byte without consuming it is shown at that byte
// (`fail_at_next`), one found after consuming a byte at that byte
// (`fail_here`). Which applies in each case is chosen so that clients see the
// same positions they always have.
#include "chars.hpp"
#include "vesk/core/json_reader.hpp"

#include <new>
#include <stdexcept>

namespace vesk::json {

using detail::is_digit;

Reader::Reader(std::string_view text) noexcept
    : begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      stack_({}, temp_, temp_size) {}

// Builds the value on `stack_` and moves it to `out` only when complete, so a syntax problem
// leaves `out` untouched. Allocation and size exceptions become ordinary problems here, placed
// wherever the cursor had got to.
bool Reader::read_value(boost::json::value& out, std::size_t depth) {
    try {
        // A failed read leaves partial values on the stack; without this they would mix with the
        // next one.
        stack_.reset();
        if (!value(depth)) {
            return false;
        }
        out = stack_.release();
        return true;
    } catch (const std::bad_alloc&) {
        return fail_here(ProblemKind::syntax, "out of memory");
    } catch (const std::length_error&) {
        return fail_here(ProblemKind::syntax, "document too large");
    }
}

bool Reader::expect_end() {
    if (peek() >= 0) {
        return fail_at_next("trailing characters");
    }
    return true;
}

// The caller has consumed the first letter. For `nulx` the cursor ends past the `x`; in `nullx`
// the `x` is left unread, for whatever the caller checks next.
bool Reader::read_literal_rest(std::string_view rest) {
    for (const char expected : rest) {
        if (p_ == end_) {
            return fail_here(ProblemKind::syntax, "EOF while parsing a value");
        }
        if (*p_++ != expected) {
            return fail_here(ProblemKind::syntax, "expected ident");
        }
    }
    return true;
}

// On success exactly one value has been pushed, which array() and object() rely on when they count
// what to collect. On failure the stack is left as it is, for the next reset().
bool Reader::value(std::size_t depth) {
    const int c = peek();
    switch (c) {
        case -1:
            return fail_at_next("EOF while parsing a value");
        case 'n':
            ++p_;
            if (!read_literal_rest("ull")) {
                return false;
            }
            stack_.push_null();
            return true;
        case 't':
        case 'f':
            ++p_;
            if (!read_literal_rest(c == 't' ? "rue" : "alse")) {
                return false;
            }
            stack_.push_bool(c == 't');
            return true;
        case '"': {
            ++p_;
            std::string_view s;
            if (!read_string(s)) {
                return false;
            }
            stack_.push_string(s);
            return true;
        }
        case '[':
        case '{':
            // Checked before the bracket is consumed. Starting from depth 0, max_depth nested
            // containers pass and the next one is refused, which bounds the recursion.
            if (depth >= max_depth) {
                return fail_at_next("recursion limit exceeded");
            }
            ++p_;
            return c == '[' ? array(depth + 1) : object(depth + 1);
        default:
            break;
    }
    if (c != '-' && !is_digit(static_cast<char>(c))) {
        return fail_at_next("expected value");
    }
    Number n;
    if (!read_number(n)) {
        return false;
    }
    switch (n.kind) {
        case Number::Kind::int64:
            stack_.push_int64(n.i);
            break;
        case Number::Kind::uint64:
            stack_.push_uint64(n.u);
            break;
        case Number::Kind::double_:
            stack_.push_double(n.d);
            break;
    }
    return true;
}

// Called with the `[` consumed. Elements stay on the stack until the closing bracket, when
// push_array() gathers the top `n` into one value: `[1,2]` pushes 1 and 2, then collects two.
bool Reader::array(std::size_t depth) {
    std::size_t n = 0;
    int c = peek();
    if (c < 0) {
        return fail_at_next("EOF while parsing a list");
    }
    while (c != ']') {
        if (!value(depth)) {
            // `n` counts finished elements, so it is also the index of the one that failed.
            // Segments are added as the recursion unwinds, hence innermost first.
            wrap_in_index(n);
            return false;
        }
        ++n;
        c = peek();
        if (c == ',') {
            ++p_;
            c = peek();
            // Needed here because the loop condition would otherwise take `[1,]` for a finished
            // array.
            if (c == ']') {
                return fail_at_next("trailing comma");
            }
            if (c < 0) {
                return fail_at_next("EOF while parsing a value");
            }
        } else if (c < 0) {
            return fail_at_next("EOF while parsing a list");
        } else if (c != ']') {
            return fail_at_next("expected `,` or `]`");
        }
    }
    ++p_;
    stack_.push_array(n);
    return true;
}

// Commas and the end of the text are left to member(): peek() gives a negative value at the end,
// which is not `}`, so the loop enters member() and the problem is reported there.
bool Reader::object(std::size_t depth) {
    std::size_t n = 0;
    for (int c = peek(); c != '}'; c = peek()) {
        if (!member(n == 0, depth)) {
            return false;
        }
        ++n;
    }
    ++p_;
    // Each member pushed a key and then a value, so `n` counts pairs. Where keys repeat,
    // Boost.JSON keeps the last.
    stack_.push_object(n);
    return true;
}

bool Reader::member(bool first, std::size_t depth) {
    // Problems before the member's key lie between members.
    int c = peek();
    if (!first) {
        if (c != ',') {
            return fail_between_members(c < 0 ? "EOF while parsing an object"
                                              : "expected `,` or `}`");
        }
        ++p_;
        c = peek();
        if (c == '}') {
            return fail_between_members("trailing comma");
        }
    }
    if (c < 0) {
        return fail_between_members(first ? "EOF while parsing an object"
                                          : "EOF while parsing a value");
    }
    if (c != '"') {
        return fail_between_members("key must be a string");
    }
    ++p_;
    // Taken just past the opening quote, so that the key can be read again if its value fails;
    // members that succeed need no copy for the path.
    const std::size_t key_offset = offset();
    std::string_view key;
    if (!read_string(key)) {
        wrap_between_members();
        return false;
    }
    stack_.push_key(key);
    c = peek();
    if (c != ':') {
        // The key is already read, but this problem gets no path segment for the member, neither
        // its name nor a place between members.
        return fail_at_next(c < 0 ? "EOF while parsing an object" : "expected `:`");
    }
    ++p_;
    if (!value(depth)) {
        wrap_in_key_at(key_offset);
        return false;
    }
    return true;
}

// The order matters: fail_at_next() clears the path, so the segment has to be added after it.
bool Reader::fail_between_members(std::string text) {
    fail_at_next(std::move(text));
    wrap_between_members();
    return false;
}

}  // namespace vesk::json
