// The compact writers. Output is appended to the caller's string; nothing is
// allocated per value (sorting an object reorders pointers in one buffer that
// is kept per thread).
#include "text_forms.hpp"
#include "vesk/core/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk::json {

namespace {

// Room reserved up front by the to_*_string helpers.
constexpr std::size_t initial_reserve = 256;
// Longest decimal text of a 64-bit integer, sign included.
constexpr std::size_t max_integer_chars = 24;

// For each byte: 0 when it is written as it is, else the letter of its
// escape ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    for (unsigned c = 0; c < 0x20; ++c) {
        t[c] = 'u';
    }
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr auto escape_of = make_escape_table();

// Whether any of the 8 bytes in v needs an escape: below 0x20, a quote or a
// backslash. (A byte that is zero after the xor, or below the bound, sets its
// high bit in the expression; bytes of 0x80 and above never do.)
constexpr bool needs_escape8(std::uint64_t v) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t below_space = (v - ones * 0x20) & ~v & highs;
    return (below_space | zero_byte(v ^ (ones * '"')) | zero_byte(v ^ (ones * '\\'))) != 0;
}

// Length of the longest prefix of [p, p + n) written without escapes.
std::size_t plain_prefix(const char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, p + i, sizeof v);
        if (needs_escape8(v)) {
            break;
        }
    }
    while (i < n && escape_of[static_cast<unsigned char>(p[i])] == 0) {
        ++i;
    }
    return i;
}

template <class T>
void write_integer(T v, std::string& out) {
    char buf[max_integer_chars];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Objects up to this size are sorted in place on the stack.
constexpr std::size_t small_object = 16;

// Byte-wise key order; most keys differ in their first byte.
bool key_less(const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
    const std::string_view ka = a->key();
    const std::string_view kb = b->key();
    if (!ka.empty() && !kb.empty() && ka[0] != kb[0]) {
        return static_cast<unsigned char>(ka[0]) < static_cast<unsigned char>(kb[0]);
    }
    return ka < kb;
}

std::vector<const boost::json::key_value_pair*>& sort_buffer() {
    thread_local std::vector<const boost::json::key_value_pair*> buffer;
    return buffer;
}

template <bool Sorted>
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void value(const boost::json::value& v) {
        switch (v.kind()) {
            case boost::json::kind::null:
                out_.append("null", 4);
                break;
            case boost::json::kind::bool_:
                if (v.get_bool()) {
                    out_.append("true", 4);
                } else {
                    out_.append("false", 5);
                }
                break;
            case boost::json::kind::int64:
                write_integer(v.get_int64(), out_);
                break;
            case boost::json::kind::uint64:
                write_integer(v.get_uint64(), out_);
                break;
            case boost::json::kind::double_:
                write_double(v.get_double(), out_);
                break;
            case boost::json::kind::string:
                write_string(v.get_string(), out_);
                break;
            case boost::json::kind::array:
                array(v.get_array());
                break;
            case boost::json::kind::object:
                object(v.get_object());
                break;
        }
    }

  private:
    void array(const boost::json::array& a) {
        out_.push_back('[');
        bool first = true;
        for (const auto& element : a) {
            if (!first) {
                out_.push_back(',');
            }
            first = false;
            value(element);
        }
        out_.push_back(']');
    }

    void member(const boost::json::key_value_pair& kv, bool first) {
        if (!first) {
            out_.push_back(',');
        }
        write_string(kv.key(), out_);
        out_.push_back(':');
        value(kv.value());
    }

    void object(const boost::json::object& o) {
        out_.push_back('{');
        if constexpr (Sorted) {
            if (o.size() > 1) {
                sorted_members(o);
            } else if (!o.empty()) {
                member(*o.begin(), true);
            }
        } else {
            bool first = true;
            for (const auto& kv : o) {
                member(kv, first);
                first = false;
            }
        }
        out_.push_back('}');
    }

    void sorted_members(const boost::json::object& o) {
        if (o.size() <= small_object) {
            const boost::json::key_value_pair* order[small_object];
            std::size_t n = 0;
            for (const auto& kv : o) {
                // Insertion sort: a handful of members.
                std::size_t i = n++;
                for (; i > 0 && key_less(&kv, order[i - 1]); --i) {
                    order[i] = order[i - 1];
                }
                order[i] = &kv;
            }
            for (std::size_t i = 0; i < n; ++i) {
                member(*order[i], i == 0);
            }
            return;
        }
        // Nested objects push their own pointers above this object's; indices
        // stay valid when the buffer grows.
        auto& order = sort_buffer();
        const std::size_t base = order.size();
        for (const auto& kv : o) {
            order.push_back(&kv);
        }
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(base), order.end(), key_less);
        for (std::size_t i = 0; i < o.size(); ++i) {
            member(*order[base + i], i == 0);
        }
        order.resize(base);
    }

    std::string& out_;
};

}  // namespace

void write_string(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* const data = s.data();
    std::size_t i = 0;
    for (;;) {
        const std::size_t j = i + plain_prefix(data + i, s.size() - i);
        out.append(data + i, j - i);
        if (j == s.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(data[j]);
        const char e = escape_of[c];
        if (e == 'u') {
            const char seq[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out.append(seq, sizeof seq);
        } else {
            const char seq[2] = {'\\', e};
            out.append(seq, sizeof seq);
        }
        i = j + 1;
    }
    out.push_back('"');
}

void write_double(double d, std::string& out) {
    if (!std::isfinite(d)) {
        out.append("null", 4);
        return;
    }
    char buf[detail::max_double_chars];
    out.append(buf, detail::format_finite_double(d, buf));
}

void write_sorted(const boost::json::value& v, std::string& out) {
    sort_buffer().clear();  // left over only if an earlier write threw
    Writer<true>(out).value(v);
}

void write_ordered(const boost::json::value& v, std::string& out) {
    Writer<false>(out).value(v);
}

std::string to_sorted_string(const boost::json::value& v) {
    std::string out;
    out.reserve(initial_reserve);
    write_sorted(v, out);
    return out;
}

std::string to_ordered_string(const boost::json::value& v) {
    std::string out;
    out.reserve(initial_reserve);
    write_ordered(v, out);
    return out;
}

}  // namespace vesk::json
