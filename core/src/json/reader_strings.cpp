// Strings: the fast run over plain bytes, escapes, surrogate pairs and the
// UTF-8 check.
#include "vesk/core/json_reader.hpp"

#include "vesk/core/json_escape.hpp"
#include "vesk/core/utf8.hpp"

#include <array>

namespace vesk::json {

namespace {

// Bytes a string may hold as they are: everything from 0x20 to 0x7f except
// the quote and the backslash. Control characters, escapes, the closing quote
// and non-ASCII bytes (checked as UTF-8) leave the fast loop.
constexpr std::array<bool, 256> make_plain_table() {
    std::array<bool, 256> t{};
    for (unsigned c = 0x20; c < 0x80; ++c) {
        t[c] = c != '"' && c != '\\';
    }
    return t;
}
constexpr auto plain = make_plain_table();

}  // namespace

bool Reader::read_string(std::string_view& out) {
    const char* run = p_;
    bool escaped = false;
    // Invalid UTF-8 is reported once the string has ended, at its closing quote.
    bool invalid_utf8 = false;
    for (;;) {
        // The plain run, with the cursor in a register.
        const char* p = p_;
        const char* const end = end_;
        while (p != end && plain[static_cast<unsigned char>(*p)]) {
            ++p;
        }
        p_ = p;
        if (p_ == end_) {
            return fail_here(ProblemKind::syntax, "EOF while parsing a string");
        }
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            if (escaped) {
                scratch_.append(run, p_);
                out = scratch_;
            } else {
                out = std::string_view(run, static_cast<std::size_t>(p_ - run));
            }
            ++p_;
            if (invalid_utf8) {
                return fail_here(ProblemKind::syntax, "invalid unicode code point");
            }
            return true;
        }
        if (c == '\\') {
            if (!escaped) {
                scratch_.clear();
                escaped = true;
            }
            scratch_.append(run, p_);
            ++p_;
            if (!escape()) {
                return false;
            }
            run = p_;
        } else if (c < 0x20) {
            ++p_;
            return fail_here(ProblemKind::syntax,
                             "control character (\\u0000-\\u001F) found while parsing a string");
        } else {
            const std::size_t n = utf8_length(p_, end_);
            if (n == 0) {
                invalid_utf8 = true;
                ++p_;
            } else {
                p_ += n;
            }
        }
    }
}

bool Reader::escape() {
    if (const auto fault = decode_escape(p_, end_, scratch_))
        return fail_here(ProblemKind::syntax, std::string(describe(*fault)));
    return true;
}
}  // namespace vesk::json
