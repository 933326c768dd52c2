#pragma once
// A layer sees every event the pipeline's filter enabled, in pipeline order.
#include "vesk/logging/log.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::logging {

class Layer {
  public:
    virtual ~Layer() = default;

    // `now` is read once per event, so every layer stamps it alike.
    virtual void on_event(const Event& event,
                          std::chrono::system_clock::time_point now) noexcept = 0;

    // Ends whatever the layer keeps running in the background (the file
    // layer's writer thread). Events after it may be dropped by that layer.
    virtual void shutdown() noexcept {}

    // Lets go of the files the layer writes, so that the next event opens
    // them anew (SIGHUP after an outside log rotation). False when the
    // request could not be passed on.
    virtual bool reopen() noexcept { return true; }

    // The tenant whose events these are, once the daemon knows it; a layer
    // that writes files for several tenants marks each line with it.
    virtual void set_tenant(std::string_view tenant) noexcept { (void)tenant; }

    // The same, waiting for the background work until `deadline` at most.
    // nullopt when it finished in time; otherwise the number of records the
    // layer may lose when the process ends now.
    virtual std::optional<std::uint64_t> shutdown_until(
        std::chrono::steady_clock::time_point deadline) noexcept {
        (void)deadline;
        shutdown();
        return std::nullopt;
    }
};

}  // namespace vesk::logging
