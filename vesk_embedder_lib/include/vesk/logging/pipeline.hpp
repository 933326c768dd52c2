#pragma once
// A logging pipeline: one filter that decides, then the layers in order.
// The process has at most one installed pipeline, set once and never
// removed; the free functions of log.hpp use it. Tests build their own
// pipelines and call them directly, without touching the installed one.
#include "vesk/core/error.hpp"
#include "vesk/logging/filter.hpp"
#include "vesk/logging/layer.hpp"
#include "vesk/logging/log.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::logging {

using Clock = std::chrono::system_clock::time_point (*)();

inline std::chrono::system_clock::time_point system_now() {
    return std::chrono::system_clock::now();
}

class Pipeline {
  public:
    Pipeline(Filter filter, std::vector<std::unique_ptr<Layer>> layers, Clock clock = &system_now);

    bool enabled(Level level, std::string_view target) const noexcept {
        return filter_.enabled(level, target);
    }

    // Hands an event the filter enables to every layer in order; other events
    // are ignored.
    void dispatch(const Event& event) const noexcept;

    // An event whose only field is "message", a debug value holding `message`.
    void emit_message(Level level, std::string_view target, std::string message) const noexcept;

    // Every layer's reopen(); false when any of them failed.
    bool reopen() const noexcept;
    // Every layer's set_tenant().
    void set_tenant(std::string_view tenant) const noexcept;

    // Shuts every layer down (the file layer drains and flushes its sink).
    void shutdown() const noexcept;

    // The same, every layer waiting until `deadline` at most. nullopt when all
    // finished in time, otherwise the records that may be lost, all layers
    // together.
    std::optional<std::uint64_t> shutdown_until(
        std::chrono::steady_clock::time_point deadline) const noexcept;

  private:
    Filter filter_;
    std::vector<std::unique_ptr<Layer>> layers_;
    Clock clock_;
};

// The debug rendering of the error a second installation reports.
inline constexpr std::string_view already_installed_debug =
    "SetGlobalDefaultError(\"a global default logging pipeline has already been set\")";

// Installs `pipeline` as the process-wide one. Fails (with the debug
// rendering above as the text) when one is installed already; the pipeline
// passed in is then destroyed. The installed pipeline lives until the process
// ends.
vesk::Result<void> install_global(std::unique_ptr<Pipeline> pipeline);

// The installed pipeline, or null before installation.
const Pipeline* installed_pipeline() noexcept;

}  // namespace vesk::logging
