#pragma once
// The file layer: every enabled event becomes one record for the file
// logger's sink, which has its writer thread append it under the log root.
#include "vesk/core/logger/sink.hpp"
#include "vesk/logging/layer.hpp"
#include "vesk/logging/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace vesk::logging {

// The source of the daemon's own records, and of events without a usable target.
inline constexpr std::string_view service_src = "vesk_embedder_proxy";

// The file log's level code: TRACE and DEBUG 0, INFO 10, WARN 30, ERROR 254.
std::uint8_t level_code(Level level) noexcept;

// The event's target, unless it is empty or the facade's "log".
std::string_view choose_src(std::string_view target, std::string_view default_src) noexcept;

// Whole seconds since the epoch, truncated to 32 bits; 0 before the epoch.
std::uint32_t record_ts(std::chrono::system_clock::time_point now) noexcept;

// Picks the file log's message from an event's fields, visited in declared
// order: a string field "message" gives its text; any other field "message"
// gives its debug rendering; while the message is still empty, the first other
// non-string field gives name=value. Other string fields are ignored.
class MessageVisitor {
  public:
    void visit(const Field& field);
    std::string message;
};

std::string extract_message(std::span<const Field> fields);

// The record of one event: `src` by choose_src, aux 0, and as its one tag
// the tenant when one is given (the file line's tag column), else no tags.
core::LogRecord make_record(const Event& event, std::string_view default_src,
                            std::chrono::system_clock::time_point now,
                            const std::string* tenant = nullptr);

class VeskLogLayer final : public Layer {
  public:
    VeskLogLayer(std::string default_src, std::shared_ptr<core::Logger> logger);

    // The sink's verdict is ignored: refusals are only counted by the sink.
    void on_event(const Event& event, std::chrono::system_clock::time_point now) noexcept override;

    // Has the sink's writer close its files; the next records reopen them.
    bool reopen() noexcept override;
    // The first tenant set holds for the life of the layer: a process serves
    // one tenant, and events read it without a lock.
    void set_tenant(std::string_view tenant) noexcept override;

    // Drains the queue, flushes the files and stops the writer thread.
    void shutdown() noexcept override;
    std::optional<std::uint64_t> shutdown_until(
        std::chrono::steady_clock::time_point deadline) noexcept override;

  private:
    std::string default_src_;
    std::shared_ptr<core::Logger> logger_;
    std::mutex tenant_mutex_;  // serialises set_tenant only
    std::unique_ptr<const std::string> tenant_storage_;
    std::atomic<const std::string*> tenant_{nullptr};  // published once
};

}  // namespace vesk::logging
