// Debug rendering of LoggerError.
#include "vesk/core/logger/errors.hpp"

#include <fmt/format.h>

#include <ostream>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace vesk::core {
namespace {

// A string as a quoted literal: quotes, backslashes and control characters
// escaped, everything else (UTF-8 included) as is.
std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string render_io(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), quoted(ec.message()));
    }
    return fmt::format("Custom {{ category: {}, code: {}, message: {} }}",
                       quoted(ec.category().name()), ec.value(), quoted(ec.message()));
}

}  // namespace

std::string debug_string(const LoggerError& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, LoggerError::InvalidSrc>) {
                return fmt::format("InvalidSrc({})", quoted(v.src));
            } else if constexpr (std::is_same_v<V, LoggerError::SrcTooDeep>) {
                return fmt::format("SrcTooDeep {{ src: {}, parts: {} }}", quoted(v.src), v.parts);
            } else if constexpr (std::is_same_v<V, LoggerError::Io>) {
                return fmt::format("Io({})", render_io(v.error));
            } else if constexpr (std::is_same_v<V, LoggerError::ChannelClosed>) {
                return "ChannelClosed";
            } else if constexpr (std::is_same_v<V, LoggerError::AlreadyShutdown>) {
                return "AlreadyShutdown";
            } else if constexpr (std::is_same_v<V, LoggerError::MessageTooLarge>) {
                return fmt::format("MessageTooLarge {{ len: {}, limit: {} }}", v.len, v.limit);
            } else {
                static_assert(std::is_same_v<V, LoggerError::RateLimited>);
                return fmt::format("RateLimited {{ src: {}, retry_after_secs: {} }}", quoted(v.src),
                                   v.retry_after_secs);
            }
        },
        e.value);
}

std::ostream& operator<<(std::ostream& os, const LoggerError& e) {
    return os << debug_string(e);
}

void throw_exception_from_error(const LoggerError& e, const boost::source_location&) {
    throw std::runtime_error(debug_string(e));
}

}  // namespace vesk::core
