#pragma once
// The structured-logging facility: events with a level, a target and fields,
// one process-wide filter that decides, and layers that see each enabled event.
//
//   VESK_LOG_INFO("vesk_embedder_proxy", "Listening on unix:{}", path);
//   VESK_LOG_DEBUG("vesk_embedder_proxy", "Connection error: {}", ec.message());
//
// The format arguments are only evaluated when the filter enables the event.
#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// A field value. `Debug` holds a value's debug rendering (the formatted
// message of an event is the field "message" of this kind); `Str` is a
// string-valued field.
struct Debug {
    std::string text;
};
using FieldValue = std::variant<std::string, Debug, std::int64_t, std::uint64_t, double, bool>;

struct Field {
    std::string_view name;
    FieldValue value;
};

struct Event {
    Level level;
    std::string_view target;
    std::span<const Field> fields;  // in declared order; the message, if any, first
};

// True when the installed filter enables events of this level and target.
// Before anything is installed nothing is enabled.
bool enabled(Level level, std::string_view target) noexcept;

// Hands an event to every installed layer. Callers check `enabled` first.
void dispatch(const Event& event) noexcept;

// Emits an event whose only field is the formatted message.
void emit_message(Level level, std::string_view target, std::string message) noexcept;

// Events from the plain logging facade arrive with the fixed target "log".
inline constexpr std::string_view facade_target = "log";

}  // namespace vesk::logging

#define VESK_LOG_AT(level, target, ...)                                                   \
    do {                                                                                  \
        if (::vesk::logging::enabled((level), (target)))                                  \
            ::vesk::logging::emit_message((level), (target), ::fmt::format(__VA_ARGS__)); \
    } while (0)
#define VESK_LOG_TRACE(target, ...) VESK_LOG_AT(::vesk::logging::Level::Trace, target, __VA_ARGS__)
#define VESK_LOG_DEBUG(target, ...) VESK_LOG_AT(::vesk::logging::Level::Debug, target, __VA_ARGS__)
#define VESK_LOG_INFO(target, ...) VESK_LOG_AT(::vesk::logging::Level::Info, target, __VA_ARGS__)
#define VESK_LOG_WARN(target, ...) VESK_LOG_AT(::vesk::logging::Level::Warn, target, __VA_ARGS__)
#define VESK_LOG_ERROR(target, ...) VESK_LOG_AT(::vesk::logging::Level::Error, target, __VA_ARGS__)
