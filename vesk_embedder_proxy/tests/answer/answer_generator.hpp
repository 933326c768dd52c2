/*
 * Builds JSON text by appending to a caller's string, with every choice drawn from one 64-bit
 * state. An answer is assembled from members whose values recurse through containers down to
 * literals, numbers and strings; damage then edits the finished text. Each draw advances the
 * state, so the output depends on the seed and on the exact order of calls, and an added or moved
 * draw changes everything after it. Undamaged text follows the JSON grammar, but may still nest
 * past the reader's limit or hold numbers beyond the range of doubles.
 */
#pragma once
// A deterministic generator of JSON answers of every shape, for the tests
// that compare the text path with the document path.
#include "vesk/core/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::proxy::testing {

// splitmix64: the same sequence on every platform and every run.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        // Only this addition changes the state; the mixing below works on a copy. The step is odd,
        // so the state visits all 2^64 values before it repeats.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must not be zero, since the remainder would be undefined.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool one_in(std::size_t n) { return below(n) == 0; }
    // Each entry is equally likely, so an entry listed twice in a table is drawn twice as often.
    template <std::size_t N>
    std::string_view pick(const std::array<std::string_view, N>& from) {
        return from[below(N)];
    }

    void space(std::string& out) {
        static constexpr std::array<std::string_view, 5> spaces = {" ", "\n", "\t", "\r\n", "  "};
        if (one_in(6)) {
            out += pick(spaces);
        }
    }

    void digits(std::string& out, std::size_t n, bool lead_nonzero) {
        for (std::size_t i = 0; i < n; ++i) {
            const char d = static_cast<char>('0' + below(10));
            // JSON allows no leading zero, so a first digit of 0 becomes 1: "042" comes out as
            // "142".
            out += (i == 0 && lead_nonzero && d == '0') ? '1' : d;
        }
    }

    void number(std::string& out) {
        // Edge values random digits would hardly ever hit: both sides of the unsigned and signed
        // 64-bit limits, the largest double, and 5e-324 and 4.9e-324, two spellings of the same
        // smallest double.
        static constexpr std::array<std::string_view, 24> chosen = {
            "0",
            "-0",
            "1.0",
            "100.0",
            "1E2",
            "1e21",
            "1.5e-7",
            "0.1",
            "0.10",
            "1e-7",
            "18446744073709551615",
            "18446744073709551616",
            "-9223372036854775808",
            "-9223372036854775809",
            "0.30000000000000004",
            "1.7976931348623157e308",
            "2.2250738585072014e-308",
            "5e-324",
            "4.9e-324",
            "1e+21",
            "-0.0",
            "0e0",
            "123456789012345678901234567890",
            "1e-5"};
        if (one_in(3)) {
            out += pick(chosen);
            return;
        }
        if (one_in(2)) {
            out += '-';
        }
        // Drawn even when the integer part turns out to be a plain 0. The long case reaches 21
        // digits, one more than the largest unsigned 64-bit integer has.
        const std::size_t int_digits = 1 + below(one_in(4) ? 21 : 4);
        if (one_in(3)) {
            out += '0';
        } else {
            digits(out, int_digits, true);
        }
        if (!one_in(3)) {
            out += '.';
            const std::size_t zeros = one_in(3) ? below(7) : 0;
            out.append(zeros, '0');
            digits(out, 1 + below(one_in(3) ? 18 : 10), false);
        }
        if (one_in(3)) {
            out += one_in(4) ? 'E' : 'e';
            if (one_in(2)) {
                out += one_in(4) ? '+' : '-';
            }
            if (one_in(8)) {
                out += '0';
            }
            // Exponents reach 329, so some numbers overflow a double and, with a minus sign, some
            // fall below its range.
            out += std::to_string(below(one_in(6) ? 330 : 40));
        }
    }

    void string(std::string& out) {
        // Up to three pieces are joined, so the prefix can stand at the start, in the middle, or
        // be spelled with an escape that only decoding reveals.
        static constexpr std::array<std::string_view, 22> pieces = {
            "acme.",          "acme.",        "acme",
            "acmex.",         "docs",         "",
            "\xc3\xa9",       "\xe6\x97\xa5", "\xf0\x9f\x98\x80",
            "\\u00e9",        "\\n",          "\\\"",
            "\\\\",           "\\/",          "\\u0000",
            "\\ud83d\\ude00", "\\u0061cme.",  "\\t",
            "\x7f",           "other.",       "a b",
            "\\u001f"};
        out += '"';
        const std::size_t n = below(4);
        for (std::size_t i = 0; i < n; ++i) {
            out += pick(pieces);
        }
        out += '"';
    }

    void key(std::string& out) {
        // Escaped spellings decode to the same key as plain ones, so an object can repeat a key
        // without repeating its bytes.
        static constexpr std::array<std::string_view, 18> keys = {
            "namespace", "name", "result", "id",         "error",           "jsonrpc",      "a",
            "b",         "zeta", "count",  "n\\u0061me", "n\\u0061mespace", "r\\u0065sult", "",
            "\xc3\xa9",  "A",    "aa",     "name "};
        out += '"';
        out += pick(keys);
        out += '"';
    }

    void value(std::string& out, std::size_t depth) {
        // Below depth 6 only kinds 0 to 4 remain, which are all scalars; this is what ends the
        // recursion.
        const std::size_t kind = below(depth > 6 ? 5 : 8);
        space(out);
        switch (kind) {
            case 0:
                out += one_in(3) ? "null" : one_in(2) ? "true" : "false";
                break;
            case 1:
            case 2:
                number(out);
                break;
            case 3:
            case 4:
                string(out);
                break;
            case 5:
            case 6:
                container(out, depth, one_in(2));
                break;
            default:
                if (one_in(20)) {
                    deep(out, depth);
                } else {
                    container(out, depth, true);
                }
                break;
        }
        space(out);
    }

    void container(std::string& out, std::size_t depth, bool object) {
        out += object ? '{' : '[';
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out += ',';
            }
            if (object) {
                space(out);
                key(out);
                space(out);
                out += ':';
            }
            value(out, depth + 1);
        }
        space(out);
        out += object ? '}' : ']';
    }

    // A chain of containers around the reader's nesting limit.
    void deep(std::string& out, std::size_t depth) {
        // The depth passed in counts the containers already open, so the total nesting runs from
        // three below the limit to two above it.
        const std::size_t total = json::max_depth - 3 + below(6);
        // The fallback to 1 keeps the unsigned subtraction from wrapping.
        const std::size_t levels = total > depth ? total - depth : 1;
        std::string closing;
        for (std::size_t i = 0; i < levels; ++i) {
            if (one_in(2)) {
                out += '[';
                closing += ']';
            } else {
                out += "{\"namespace\":";
                closing += '}';
            }
        }
        out += "\"acme.deep\"";
        // Closers were collected in opening order and must be written backwards: "[{" collects
        // "]}" and ends with "}]".
        out.append(closing.rbegin(), closing.rend());
    }

    // An answer: mostly an object with the envelope's members in any order,
    // some repeated, and extra members.
    std::string answer() {
        std::string out;
        if (one_in(6)) {
            value(out, 0);
            return out;
        }
        static constexpr std::array<std::string_view, 7> members = {
            "\"jsonrpc\":\"2.0\"", "\"id\":",    "\"result\":",      "\"result\":",
            "\"error\":",          "\"trace\":", "\"r\\u0065sult\":"};
        out += '{';
        const std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out += ',';
            }
            space(out);
            const std::string_view m = pick(members);
            out += m;
            // A member ending in a colon still needs its value; the jsonrpc entry is already
            // complete.
            if (m.back() == ':') {
                value(out, 1);
            }
        }
        out += '}';
        space(out);
        return out;
    }

    // Breaks a text in one of a few ways.
    void damage(std::string& text) {
        static constexpr std::array<std::string_view, 14> inserts = {
            "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "0", "e", ".", "-", "\x01"};
        if (text.empty()) {
            return;
        }
        // Stays within the text, so erasing always removes a byte and cutting always shortens. The
        // result may still be valid JSON, for instance after an inserted space, so callers must
        // parse it to know.
        const std::size_t at = below(text.size());
        switch (below(3)) {
            case 0:
                text.erase(at, 1);
                break;
            case 1:
                text.insert(at, pick(inserts));
                break;
            default:
                text.resize(at);
                break;
        }
    }

  private:
    std::uint64_t state_;
};

}  // namespace vesk::proxy::testing
