/*
 * Turns log events into records for the file logger. For each event on_event has make_record
 * choose the source, message, time and level code, adds the tenant if one is known, and hands the
 * record to the logger. The tenant is the state shared between threads: set_tenant stores it once
 * under a mutex and publishes it through an atomic pointer, which on_event reads without locking.
 */
#include "vesk/logging/vesk_log_layer.hpp"

#include <utility>

#include "value_text.hpp"

namespace vesk::logging {

namespace {

constexpr std::string_view message_field = "message";

}  // namespace

std::uint8_t level_code(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return core::level_code_trace;
        case Level::Debug:
            return core::level_code_debug;
        case Level::Info:
            return core::level_code_info;
        case Level::Warn:
            return core::level_code_warn;
        case Level::Error:
            return core::level_code_error;
    }
    // Reached only by a value outside the enumeration, which is then logged as an error.
    return core::level_code_error;
}

// The comparison is exact: "log" and an empty target take the default source, while "log::x" is
// kept as it is.
std::string_view choose_src(std::string_view target, std::string_view default_src) noexcept {
    if (target.empty() || target == facade_target)
        return default_src;
    return target;
}

std::uint32_t record_ts(std::chrono::system_clock::time_point now) noexcept {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (seconds < 0)
        return 0;
    // Keeps the low 32 bits, so 4294967303 seconds (2^32 + 7) becomes 7.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
}

// Applies the message rule one field at a time, with the text so far as its only state. A field
// named "message" overwrites whatever is there; a string field of another name is ignored.
void MessageVisitor::visit(const Field& field) {
    if (const auto* text = std::get_if<std::string>(&field.value)) {
        if (field.name == message_field)
            message = *text;
        return;
    }
    if (field.name == message_field) {
        // Drops a name=value text picked up from an earlier field, since the rendering below
        // appends.
        message.clear();
        detail::append_plain_value(message, field.value);
        return;
    }
    // The first non-string field holds: a=true followed by b=9 stays "a=true".
    if (!message.empty())
        return;
    message.append(field.name);
    message += '=';
    detail::append_plain_value(message, field.value);
}

std::string extract_message(std::span<const Field> fields) {
    MessageVisitor visitor;
    for (const Field& field : fields)
        visitor.visit(field);
    // A member is not moved implicitly on return, so without std::move the text would be copied.
    return std::move(visitor.message);
}

core::LogRecord make_record(const Event& event, std::string_view default_src,
                            std::chrono::system_clock::time_point now, const std::string* tenant) {
    core::LogRecord record;
    record.src = std::string(choose_src(event.target, default_src));
    if (tenant != nullptr)
        record.tags.push_back(*tenant);
    record.message = extract_message(event.fields);
    record.aux = 0;
    record.ts = record_ts(now);
    record.level = level_code(event.level);
    return record;
}

VeskLogLayer::VeskLogLayer(std::string default_src, std::shared_ptr<core::Logger> logger)
    : default_src_(std::move(default_src)), logger_(std::move(logger)) {}

void VeskLogLayer::on_event(const Event& event,
                            std::chrono::system_clock::time_point now) noexcept {
    try {
        (void)logger_->log(
            make_record(event, default_src_, now, tenant_.load(std::memory_order_acquire)));
    } catch (...) {
        // Out of memory while building the record: it is lost, like any
        // record the sink refuses.
    }
}

bool VeskLogLayer::reopen() noexcept {
    return logger_->reopen_files();
}

void VeskLogLayer::set_tenant(std::string_view tenant) noexcept {
    try {
        const std::lock_guard lock(tenant_mutex_);
        // The first tenant holds. Replacing the string would free it while another thread may be
        // copying it through the pointer.
        if (tenant_storage_)
            return;
        tenant_storage_ = std::make_unique<const std::string>(tenant);
        // Stored last, once the string is complete, because readers do not take the mutex.
        tenant_.store(tenant_storage_.get(), std::memory_order_release);
    } catch (...) {
        // Out of memory: the lines keep the column empty ("-").
    }
}

void VeskLogLayer::shutdown() noexcept {
    try {
        logger_->shutdown();
    } catch (...) {
        // Joining the writer thread failed; nothing more can be done here.
    }
}

// A value comes back only when the drain did not finish by the deadline; it is the logger's count
// of records that may be lost.
std::optional<std::uint64_t> VeskLogLayer::shutdown_until(
    std::chrono::steady_clock::time_point deadline) noexcept {
    try {
        const core::DrainReport report = logger_->shutdown_until(deadline);
        if (!report.finished)
            return report.maybe_lost;
    } catch (...) {
        // As in shutdown.
    }
    return std::nullopt;
}

}  // namespace vesk::logging
