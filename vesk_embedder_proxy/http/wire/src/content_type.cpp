// Media-type parsing for the Content-Type test of POST /rpc.
#include "vesk/proxy/http/content_type.hpp"

#include "vesk/core/ascii.hpp"

#include <algorithm>
#include <cstddef>

namespace vesk::proxy {
namespace {

constexpr std::string_view json_suffix = "+json";

bool is_visible_ascii_or_space(unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\t';
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// RFC 9110 tchar.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A small cursor over the header text.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const { return pos == text.size(); }
    // Does no bounds check, so at_end() must be false before the call.
    char peek() const { return text[pos]; }
    void skip_space() {
        while (!at_end() && is_space(peek()))
            ++pos;
    }
    std::string_view token() {
        const std::size_t start = pos;
        while (!at_end() && is_token_char(peek()))
            ++pos;
        return text.substr(start, pos - start);
    }
    bool take(char c) {
        if (at_end() || peek() != c)
            return false;
        ++pos;
        return true;
    }
    // A quoted string after its opening quote; backslash escapes one character.
    bool quoted_rest() {
        while (!at_end()) {
            const char c = text[pos++];
            if (c == '"')
                return true;
            if (c == '\\') {
                if (at_end())
                    return false;
                // Steps over the escaped character unseen, so an escaped quote does not close the
                // string.
                ++pos;
            }
        }
        return false;
    }
};

// Consumes what follows the subtype, one parameter per round, and succeeds only at the end of the
// text. Space is skipped around the semicolons but not around `=`, so `; charset=utf-8` passes and
// `; charset = utf-8` is refused.
bool parameters_well_formed(Reader& r) {
    for (;;) {
        r.skip_space();
        if (r.at_end())
            return true;
        if (!r.take(';'))
            return false;
        r.skip_space();
        // Leaves a second semicolon for the next round's take(), so `;;` and a trailing `;` both
        // pass.
        if (r.at_end() || r.peek() == ';')
            continue;  // an empty parameter
        if (r.token().empty() || !r.take('='))
            return false;
        if (r.take('"')) {
            if (!r.quoted_rest())
                return false;
        } else if (r.token().empty()) {
            return false;
        }
    }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    // The only check on characters inside a quoted string, since quoted_rest() accepts whatever
    // comes before the closing quote.
    if (!std::all_of(value.begin(), value.end(), [](char c) {
            return is_visible_ascii_or_space(static_cast<unsigned char>(c));
        }))
        return false;
    Reader r{value};
    r.skip_space();
    const std::string_view type = r.token();
    if (type.empty() || !r.take('/'))
        return false;
    const std::string_view subtype = r.token();
    if (subtype.empty() || !parameters_well_formed(r))
        return false;
    if (!iequals(type, "application"))
        return false;
    if (iequals(subtype, "json"))
        return true;
    // The strict comparison demands something before the suffix, so `application/+json` is
    // refused, and it keeps the subtraction from wrapping on short subtypes. `problem+json` has 12
    // characters, and the last five, from offset 7, are compared.
    return subtype.size() > json_suffix.size() &&
           iequals(subtype.substr(subtype.size() - json_suffix.size()), json_suffix);
}

}  // namespace vesk::proxy
