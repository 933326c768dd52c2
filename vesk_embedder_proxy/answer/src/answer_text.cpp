// Decoding JSON strings for the text path of the answer, with the reader's
// rules: a string the reader refuses is refused here too, so the answer then
// takes the document path and its parse reports the problem.
#include "answer_text.hpp"

namespace vesk::proxy::answer_text {
namespace {

constexpr unsigned lead_first = 0xd800;
constexpr unsigned lead_last = 0xdbff;
constexpr unsigned trail_first = 0xdc00;
constexpr unsigned trail_last = 0xdfff;
constexpr unsigned supplementary_base = 0x10000;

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

bool hex4(const char*& p, const char* end, unsigned& out) noexcept {
    if (end - p < 4) {
        return false;
    }
    unsigned n = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = hex_value(*p++);
        if (v < 0) {
            return false;
        }
        n = n * 16 + static_cast<unsigned>(v);
    }
    out = n;
    return true;
}

void append_utf8(unsigned cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// \uXXXX after its backslash and 'u'; a leading surrogate must be followed
// by an escaped trailing one.
bool unicode_escape(const char*& p, const char* end, std::string& out) {
    unsigned n = 0;
    if (!hex4(p, end, n) || (n >= trail_first && n <= trail_last)) {
        return false;
    }
    if (n < lead_first || n > lead_last) {
        append_utf8(n, out);
        return true;
    }
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
        return false;
    }
    p += 2;
    unsigned n2 = 0;
    if (!hex4(p, end, n2) || n2 < trail_first || n2 > trail_last) {
        return false;
    }
    append_utf8(supplementary_base + ((n - lead_first) << 10) + (n2 - trail_first), out);
    return true;
}

// One escape after its backslash.
bool escape(const char*& p, const char* end, std::string& out) {
    if (p == end) {
        return false;
    }
    const char c = *p++;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            out.push_back(c);
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            return unicode_escape(p, end, out);
        default:
            return false;
    }
}

}  // namespace

bool decode_string(const char*& p, const char* end, std::string& out) {
    for (;;) {
        const char* run = p;
        p = skip_plain(p, end);
        out.append(run, p);
        if (p == end) {
            return false;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            ++p;
            return true;
        }
        if (c == '\\') {
            ++p;
            if (!escape(p, end, out)) {
                return false;
            }
        } else if (c < 0x20) {
            return false;
        } else {
            const std::size_t n = utf8_length(p, end);
            if (n == 0) {
                return false;
            }
            out.append(p, n);
            p += n;
        }
    }
}

}  // namespace vesk::proxy::answer_text
