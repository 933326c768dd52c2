// Recording and showing the reader's problems: positions, paths, and the
// "invalid type" texts that name what was found.
#include "text_forms.hpp"
#include "vesk/core/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vesk::json {

bool Reader::fail_at_next(ProblemKind kind, std::string text) {
    const auto size = static_cast<std::size_t>(end_ - begin_);
    problem_.kind = kind;
    problem_.text = std::move(text);
    // Counts the bytes up to and including the one looked at, though it is not consumed. In `[x]`
    // the `x` is at offset 1 and is recorded as 2. At the end of the text there is no such byte,
    // so the size is the cap.
    problem_.offset = std::min(offset() + 1, size);
    // Starts a new path; the callers add their segments as they return.
    problem_.path_innermost_first.clear();
    return false;
}

bool Reader::fail_here(ProblemKind kind, std::string text) {
    problem_.kind = kind;
    problem_.text = std::move(text);
    // The byte at fault is already consumed, so nothing is added: `[nulx` gives 5, the position of
    // the `x`.
    problem_.offset = offset();
    problem_.path_innermost_first.clear();
    return false;
}

// Always returns false. Scalars are read in full first, so a malformed one reports its own syntax
// problem instead of the type mismatch, and a sound one is reported at its last byte. For arrays
// and objects the cursor stays before the bracket.
bool Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    const int c = peek();
    switch (c) {
        case -1:
            return fail_at_next("EOF while parsing a value");
        case 'n':
            eat();
            if (!read_literal_rest("ull")) {
                return false;
            }
            found = "null";
            break;
        case 't':
        case 'f':
            eat();
            if (!read_literal_rest(c == 't' ? "rue" : "alse")) {
                return false;
            }
            found = c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        case '"': {
            eat();
            std::string_view s;
            if (!read_string(s)) {
                return false;
            }
            found = "string " + detail::quote_for_message(s);
            break;
        }
        // An array or an object is named without reading it.
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            if (c != '-' && (c < '0' || c > '9')) {
                return fail_at_next("expected value");
            }
            Number n;
            if (!read_number(n)) {
                return false;
            }
            found = describe_number(n);
        }
    }
    return fail_here(ProblemKind::shape,
                     fmt::format("invalid type: {}, expected {}", found, expected));
}

void Reader::wrap_in_key(std::string_view key) {
    problem_.path_innermost_first.push_back(
        PathSegment{PathSegment::Kind::key, 0, std::string(key)});
}

void Reader::wrap_in_index(std::size_t index) {
    problem_.path_innermost_first.push_back(PathSegment{PathSegment::Kind::index, index, {}});
}

void Reader::wrap_between_members() {
    problem_.path_innermost_first.push_back(PathSegment{PathSegment::Kind::between_members, 0, {}});
}

// Reads the key a second time with a separate reader, which leaves this reader's cursor and
// recorded problem alone. `key_offset` must lie just past the opening quote, where read_string()
// starts. Should the second read fail, the path simply lacks this key.
void Reader::wrap_in_key_at(std::size_t key_offset) {
    const std::string_view rest(begin_ + key_offset,
                                static_cast<std::size_t>(end_ - begin_) - key_offset);
    Reader again(rest);
    std::string_view key;
    if (again.read_string(key)) {
        wrap_in_key(key);
    }
}

std::string Reader::problem_text() const {
    const std::string_view before(begin_, problem_.offset);
    const auto last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto line =
        1 +
        std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    return fmt::format("{} at line {} column {}", problem_.text, line,
                       problem_.offset - line_start);
}

std::string Reader::problem_path() const {
    const auto& path = problem_.path_innermost_first;
    // A path made only of places between members says nothing: not shown.
    const bool says_nothing = std::all_of(path.begin(), path.end(), [](const PathSegment& s) {
        return s.kind == PathSegment::Kind::between_members;
    });
    std::string out;
    // Also true of an empty path, since all_of() holds for an empty range.
    if (says_nothing) {
        return out;
    }
    const char* separator = "";
    // Stored innermost first, so walked backwards. Segments `b`, 2, `a` come out as `a[2].b`: an
    // index takes no separator before it, but a key following it does.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        switch (it->kind) {
            case PathSegment::Kind::index:
                fmt::format_to(std::back_inserter(out), "[{}]", it->index);
                break;
            case PathSegment::Kind::key:
                out += separator;
                out += it->key;
                break;
            case PathSegment::Kind::between_members:
                out += separator;
                out += '?';
                break;
        }
        separator = ".";
    }
    return out;
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::int64:
            return fmt::format("integer `{}`", n.i);
        case Number::Kind::uint64:
            return fmt::format("integer `{}`", n.u);
        case Number::Kind::double_:
            break;
    }
    // The text is not taken as null-terminated; its length is passed along. Doubles from
    // read_number() are finite, because to_double() refuses those too large and turns those too
    // small into a signed zero.
    char buf[detail::max_double_chars];
    const auto len = detail::format_finite_double(n.d, buf);
    return fmt::format("floating point `{}`", std::string_view(buf, len));
}

}  // namespace vesk::json
