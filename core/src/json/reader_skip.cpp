// Reading past a value that is not kept (an ignored member of a request).
//
// Such values have always been checked more loosely than kept ones, and
// clients rely on what passes: strings are not checked for UTF-8 or paired
// surrogates, numbers are not converted (so never out of range), and nesting
// is not limited. The nesting is tracked in an explicit stack, so deep input
// costs memory in proportion to its depth and no recursion. The problems are
// worded and placed the way they always were for such values.
#include "chars.hpp"
#include "vesk/core/json_reader.hpp"

#include <string>

namespace vesk::json {

using detail::is_digit;

namespace {

bool is_hex(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool Reader::skip_string() {
    for (;;) {
        const char* p = p_;
        while (p != end_ && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') {
            ++p;
        }
        p_ = p;
        if (p_ == end_) {
            return fail_here(ProblemKind::syntax, "EOF while parsing a string");
        }
        if (*p_ == '"') {
            ++p_;
            return true;
        }
        if (*p_ != '\\') {
            // Shown at the byte before the control character.
            return fail_here(ProblemKind::syntax,
                             "control character (\\u0000-\\u001F) found while parsing a string");
        }
        ++p_;
        if (p_ == end_) {
            return fail_here(ProblemKind::syntax, "EOF while parsing a string");
        }
        const char c = *p_++;
        if (c == 'u') {
            if (end_ - p_ < 4) {
                p_ = end_;
                return fail_here(ProblemKind::syntax, "EOF while parsing a string");
            }
            for (int i = 0; i < 4; ++i) {
                if (!is_hex(*p_++)) {
                    return fail_here(ProblemKind::syntax, "invalid escape");
                }
            }
        } else if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' &&
                   c != 'r' && c != 't') {
            return fail_here(ProblemKind::syntax, "invalid escape");
        }
    }
}

bool Reader::skip_number() {
    if (*p_ == '-') {
        ++p_;
    }
    // A missing digit is shown at the end of the text, not consumed.
    if (p_ == end_) {
        return fail_here(ProblemKind::syntax, "invalid number");
    }
    const char lead = *p_++;
    if (lead == '0') {
        if (p_ != end_ && is_digit(*p_)) {
            return fail_at_next("invalid number");
        }
    } else if (is_digit(lead)) {
        while (p_ != end_ && is_digit(*p_)) {
            ++p_;
        }
    } else {
        return fail_here(ProblemKind::syntax, "invalid number");
    }
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        const char* digits = p_;
        while (p_ != end_ && is_digit(*p_)) {
            ++p_;
        }
        if (p_ == digits) {
            return fail_at_next("invalid number");
        }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
            ++p_;
        }
        if (p_ == end_) {
            return fail_here(ProblemKind::syntax, "invalid number");
        }
        if (!is_digit(*p_++)) {
            return fail_here(ProblemKind::syntax, "invalid number");
        }
        while (p_ != end_ && is_digit(*p_)) {
            ++p_;
        }
    }
    return true;
}

bool Reader::skip_value() {
    std::string open;  // '[' or '{' for each container entered
    for (;;) {
        // One value.
        const int c = peek();
        bool opened = false;
        switch (c) {
            case -1:
                return fail_at_next("EOF while parsing a value");
            case 'n':
            case 't':
            case 'f':
                ++p_;
                if (!read_literal_rest(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) {
                    return false;
                }
                break;
            case '"':
                ++p_;
                if (!skip_string()) {
                    return false;
                }
                break;
            case '[':
            case '{':
                open.push_back(static_cast<char>(c));
                ++p_;
                opened = true;
                break;
            default:
                if (c != '-' && !is_digit(static_cast<char>(c))) {
                    return fail_at_next("expected value");
                }
                if (!skip_number()) {
                    return false;
                }
        }
        // Close what ends here, up to the next value.
        bool after_value = !opened;
        for (;;) {
            if (open.empty()) {
                return true;
            }
            const bool list = open.back() == '[';
            const int next = peek();
            if (next == ',' && after_value) {
                ++p_;
                break;
            }
            if (next == (list ? ']' : '}')) {
                ++p_;
                open.pop_back();
                after_value = true;
                continue;
            }
            if (next < 0) {
                return fail_at_next(list ? "EOF while parsing a list"
                                         : "EOF while parsing an object");
            }
            if (after_value) {
                return fail_at_next(list ? "expected `,` or `]`" : "expected `,` or `}`");
            }
            break;
        }
        if (open.back() == '{') {
            int next = peek();
            if (next < 0) {
                return fail_at_next("EOF while parsing an object");
            }
            if (next != '"') {
                return fail_at_next("key must be a string");
            }
            ++p_;
            if (!skip_string()) {
                return false;
            }
            next = peek();
            if (next < 0) {
                return fail_at_next("EOF while parsing an object");
            }
            if (next != ':') {
                return fail_at_next("expected `:`");
            }
            ++p_;
        }
    }
}

}  // namespace vesk::json
