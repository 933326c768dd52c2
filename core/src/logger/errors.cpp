// Debug rendering of LoggerError.
#include "vesk/core/logger/errors.hpp"

#include "vesk/core/quoted.hpp"

#include <fmt/format.h>

#include <ostream>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace vesk::core {
namespace {

// Operating system and generic codes are shown by number and message alone. Other categories also
// give their name, since a number means nothing without the category it belongs to. Doubled braces
// in the formats print as single ones.
std::string render_io(const std::error_code& ec) {
    // Category equality compares object identity, so a category that merely has the same name
    // takes the second form.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return fmt::format("Os {{ code: {}, message: {} }}", ec.value(),
                           quote_for_message(ec.message()));
    }
    return fmt::format("Custom {{ category: {}, code: {}, message: {} }}",
                       quote_for_message(ec.category().name()), ec.value(),
                       quote_for_message(ec.message()));
}

}  // namespace

// Picks the format at compile time for the alternative held. Text fields go through
// quote_for_message, so a line break in a source name appears as \n and cannot split the output:
// source "api" with 5 seconds gives RateLimited { src: "api", retry_after_secs: 5 }.
std::string debug_string(const LoggerError& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, LoggerError::InvalidSrc>) {
                return fmt::format("InvalidSrc({})", quote_for_message(v.src));
            } else if constexpr (std::is_same_v<V, LoggerError::SrcTooDeep>) {
                return fmt::format("SrcTooDeep {{ src: {}, parts: {} }}", quote_for_message(v.src),
                                   v.parts);
            } else if constexpr (std::is_same_v<V, LoggerError::Io>) {
                return fmt::format("Io({})", render_io(v.error));
            } else if constexpr (std::is_same_v<V, LoggerError::ChannelClosed>) {
                return "ChannelClosed";
            } else if constexpr (std::is_same_v<V, LoggerError::AlreadyShutdown>) {
                return "AlreadyShutdown";
            } else if constexpr (std::is_same_v<V, LoggerError::MessageTooLarge>) {
                return fmt::format("MessageTooLarge {{ len: {}, limit: {} }}", v.len, v.limit);
            } else {
                // A new alternative without a branch above stops the build here instead of being
                // formatted as RateLimited.
                static_assert(std::is_same_v<V, LoggerError::RateLimited>);
                return fmt::format("RateLimited {{ src: {}, retry_after_secs: {} }}",
                                   quote_for_message(v.src), v.retry_after_secs);
            }
        },
        e.value);
}

std::ostream& operator<<(std::ostream& os, const LoggerError& e) {
    return os << debug_string(e);
}

// Boost.System calls this when value() is used on a failed result. Catchers get only the rendered
// text, not the LoggerError.
void throw_exception_from_error(const LoggerError& e, const boost::source_location&) {
    throw std::runtime_error(debug_string(e));
}

}  // namespace vesk::core
