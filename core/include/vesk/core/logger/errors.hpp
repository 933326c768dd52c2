#pragma once
// The error type of the file logger. Its debug rendering is what start-up
// prints when the sink cannot be created, e.g. `InvalidSrc("a..b")` or
// `MessageTooLarge { len: 2049, limit: 2048 }`.
#include <boost/assert/source_location.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <system_error>
#include <variant>

namespace vesk::core {

struct LoggerError {
    struct InvalidSrc {
        std::string src;
        bool operator==(const InvalidSrc&) const = default;
    };
    struct SrcTooDeep {
        std::string src;
        std::size_t parts = 0;  // number of dot-separated parts
        bool operator==(const SrcTooDeep&) const = default;
    };
    struct Io {
        std::error_code error;  // an operating-system error
        bool operator==(const Io&) const = default;
    };
    struct ChannelClosed {
        bool operator==(const ChannelClosed&) const = default;
    };
    struct AlreadyShutdown {
        bool operator==(const AlreadyShutdown&) const = default;
    };
    struct MessageTooLarge {
        std::size_t len = 0;
        std::size_t limit = 0;
        bool operator==(const MessageTooLarge&) const = default;
    };
    struct RateLimited {
        std::string src;
        std::uint64_t retry_after_secs = 0;
        bool operator==(const RateLimited&) const = default;
    };

    using Variant = std::variant<InvalidSrc, SrcTooDeep, Io, ChannelClosed, AlreadyShutdown,
                                 MessageTooLarge, RateLimited>;
    Variant value;

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    bool operator==(const LoggerError&) const = default;
};

// Variant name; for InvalidSrc and Io the value in parentheses; for the
// variants with named fields a space and `{ name: value, ... }`. Strings are
// quoted and escaped.
std::string debug_string(const LoggerError& e);
std::ostream& operator<<(std::ostream& os, const LoggerError& e);

// boost::system::result<T, LoggerError>::value() on an error throws through this.
[[noreturn]] void throw_exception_from_error(const LoggerError& e, const boost::source_location&);

}  // namespace vesk::core
