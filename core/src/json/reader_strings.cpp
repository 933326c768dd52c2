// Strings: the fast run over plain bytes, escapes, surrogate pairs and the
// UTF-8 check.
#include "vesk/core/json_reader.hpp"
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

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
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
    if (p_ == end_) {
        return fail_here(ProblemKind::syntax, "EOF while parsing a string");
    }
    const char c = *p_++;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            scratch_.push_back(c);
            return true;
        case 'b':
            scratch_.push_back('\b');
            return true;
        case 'f':
            scratch_.push_back('\f');
            return true;
        case 'n':
            scratch_.push_back('\n');
            return true;
        case 'r':
            scratch_.push_back('\r');
            return true;
        case 't':
            scratch_.push_back('\t');
            return true;
        case 'u':
            return unicode_escape();
        default:
            return fail_here(ProblemKind::syntax, "invalid escape");
    }
}

bool Reader::hex4(unsigned& out) {
    if (end_ - p_ < 4) {
        p_ = end_;
        return fail_here(ProblemKind::syntax, "EOF while parsing a string");
    }
    unsigned n = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = hex_value(*p_++);
        if (v < 0) {
            return fail_here(ProblemKind::syntax, "invalid escape");
        }
        n = n * 16 + static_cast<unsigned>(v);
    }
    out = n;
    return true;
}

bool Reader::unicode_escape() {
    constexpr unsigned lead_first = 0xd800;
    constexpr unsigned lead_last = 0xdbff;
    constexpr unsigned trail_first = 0xdc00;
    constexpr unsigned trail_last = 0xdfff;
    unsigned n = 0;
    if (!hex4(n)) {
        return false;
    }
    if (n >= trail_first && n <= trail_last) {
        return fail_here(ProblemKind::syntax, "lone leading surrogate in hex escape");
    }
    if (n < lead_first || n > lead_last) {
        append_utf8(n);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (const char expected : {'\\', 'u'}) {
        if (p_ == end_) {
            return fail_here(ProblemKind::syntax, "EOF while parsing a string");
        }
        if (*p_++ != expected) {
            return fail_here(ProblemKind::syntax, "unexpected end of hex escape");
        }
    }
    unsigned n2 = 0;
    if (!hex4(n2)) {
        return false;
    }
    if (n2 < trail_first || n2 > trail_last) {
        return fail_here(ProblemKind::syntax, "lone leading surrogate in hex escape");
    }
    append_utf8(0x10000 + ((n - lead_first) << 10) + (n2 - trail_first));
    return true;
}

void Reader::append_utf8(unsigned cp) {
    if (cp < 0x80) {
        scratch_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        scratch_.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        scratch_.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        scratch_.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        scratch_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}
}  // namespace vesk::json
