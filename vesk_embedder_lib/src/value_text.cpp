/*
 * Renders a field value as plain text at the end of a caller's string, choosing the form by the
 * type the variant holds.
 */
#include "value_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>

namespace vesk::logging::detail {

namespace {

// Enough for the shortest form of any double and any 64-bit integer.
constexpr std::size_t number_buffer_size = 32;

template <class T>
void append_integer(std::string& out, T value) {
    std::array<char, number_buffer_size> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // to_chars writes no terminator, so result.ptr marks the end.
    out.append(buffer.data(), result.ptr);
}

void append_real(std::string& out, double value) {
    // Handled first because neither to_chars' "nan" nor its "inf" contains '.' or 'e', so both
    // would gain a ".0" below.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    std::array<char, number_buffer_size> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    const std::string_view text(buffer.data(),
                                static_cast<std::size_t>(result.ptr - buffer.data()));
    out += text;
    // 2.0 comes out of to_chars as "2" and becomes "2.0", while "0.5" and "1e+30" stay as they
    // are.
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

}  // namespace

void append_plain_value(std::string& out, const FieldValue& value) {
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Debug>) {
                out += v.text;
            } else if constexpr (std::is_same_v<V, bool>) {
                // bool needs its own branch ahead of the integer one, as std::to_chars has no
                // usable overload for it.
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, double>) {
                append_real(out, v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                out += v;  // not reached by the callers; kept total
            } else {
                append_integer(out, v);
            }
        },
        value);
}

}  // namespace vesk::logging::detail
