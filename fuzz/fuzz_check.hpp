#pragma once
// Shared pieces of the fuzz targets: an oracle check that stops the run with a
// message, a cursor that takes choices from the front of the input, and a
// strict JSON equality.
#include <boost/json/value.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vesk::fuzz {

// A violated oracle is a finding: print what broke and abort, so libFuzzer
// saves the input and the corpus replay test fails.
[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: oracle violated: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define VESK_FUZZ_CHECK(cond)                              \
    do {                                                   \
        if (!(cond))                                       \
            ::vesk::fuzz::fail(__FILE__, __LINE__, #cond); \
    } while (0)

// Takes small choices from the front of the input; the rest is the payload.
class Choices {
  public:
    Choices(const std::uint8_t* data, std::size_t size)
        : text_(reinterpret_cast<const char*>(data), size) {}

    // One byte, 0 once the input is used up.
    std::uint8_t byte() {
        if (text_.empty())
            return 0;
        const auto b = static_cast<std::uint8_t>(text_.front());
        text_.remove_prefix(1);
        return b;
    }
    std::string_view rest() const { return text_; }

  private:
    std::string_view text_;
};

// Equal values of the same kind: unlike boost::json's operator==, 5 as int64
// differs from 5 as uint64, and -0.0 from 0.0. Object members are compared by
// key, in any order. Recursion is bounded by the reader's nesting limit.
inline bool same_json(const boost::json::value& a, const boost::json::value& b) {
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
        case boost::json::kind::null:
            return true;
        case boost::json::kind::bool_:
            return a.get_bool() == b.get_bool();
        case boost::json::kind::int64:
            return a.get_int64() == b.get_int64();
        case boost::json::kind::uint64:
            return a.get_uint64() == b.get_uint64();
        case boost::json::kind::double_:
            return a.get_double() == b.get_double() &&
                   std::signbit(a.get_double()) == std::signbit(b.get_double());
        case boost::json::kind::string:
            return a.get_string() == b.get_string();
        case boost::json::kind::array: {
            const auto& x = a.get_array();
            const auto& y = b.get_array();
            if (x.size() != y.size())
                return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same_json(x[i], y[i]))
                    return false;
            }
            return true;
        }
        case boost::json::kind::object: {
            const auto& x = a.get_object();
            const auto& y = b.get_object();
            if (x.size() != y.size())
                return false;
            for (const auto& member : x) {
                const auto* other = y.if_contains(member.key());
                if (other == nullptr || !same_json(member.value(), *other))
                    return false;
            }
            return true;
        }
    }
    return false;
}

// Offset of the first byte that does not belong to a well-formed UTF-8
// sequence (shortest form, no surrogates, at most U+10FFFF), or npos.
inline std::size_t first_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        std::size_t width = 0;
        unsigned low = 0x80, high = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            width = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            width = 3;
            if (c == 0xE0)
                low = 0xA0;
            if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            width = 4;
            if (c == 0xF0)
                low = 0x90;
            if (c == 0xF4)
                high = 0x8F;
        } else {
            return i;
        }
        if (i + width > n)
            return i;
        if (s[i + 1] < low || s[i + 1] > high)
            return i;
        for (std::size_t k = 2; k < width; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return i;
        }
        i += width;
    }
    return std::string_view::npos;
}

inline bool valid_utf8(std::string_view text) {
    return first_invalid_utf8(text) == std::string_view::npos;
}

}  // namespace vesk::fuzz
