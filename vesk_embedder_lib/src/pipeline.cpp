#include "vesk/logging/pipeline.hpp"

#include <atomic>
#include <utility>

namespace vesk::logging {

namespace {

// Set once by install_global and never cleared. Readers load it with acquire
// ordering so that a thread seeing the pointer also sees the pipeline built
// before it was published; on x86-64 and ARMv8 that is the same plain load as
// a relaxed one.
std::atomic<const Pipeline*> installed{nullptr};

}  // namespace

Pipeline::Pipeline(Filter filter, std::vector<std::unique_ptr<Layer>> layers, Clock clock)
    : filter_(std::move(filter)), layers_(std::move(layers)), clock_(clock) {}

void Pipeline::dispatch(const Event& event) const noexcept {
    if (!filter_.enabled(event.level, event.target))
        return;
    const auto now = clock_();
    for (const auto& layer : layers_)
        layer->on_event(event, now);
}

void Pipeline::emit_message(Level level, std::string_view target,
                            std::string message) const noexcept {
    if (!filter_.enabled(level, target))
        return;
    try {
        const Field fields[] = {Field{"message", Debug{std::move(message)}}};
        dispatch(Event{level, target, fields});
    } catch (...) {
        // Building the field can only fail for lack of memory; the event is lost.
    }
}

bool Pipeline::reopen() const noexcept {
    bool all = true;
    for (const auto& layer : layers_)
        all = layer->reopen() && all;
    return all;
}

void Pipeline::set_tenant(std::string_view tenant) const noexcept {
    for (const auto& layer : layers_)
        layer->set_tenant(tenant);
}

void Pipeline::shutdown() const noexcept {
    for (const auto& layer : layers_)
        layer->shutdown();
}

std::optional<std::uint64_t> Pipeline::shutdown_until(
    std::chrono::steady_clock::time_point deadline) const noexcept {
    std::optional<std::uint64_t> lost;
    for (const auto& layer : layers_) {
        if (auto layer_lost = layer->shutdown_until(deadline))
            lost = lost.value_or(0) + *layer_lost;
    }
    return lost;
}

vesk::Result<void> install_global(std::unique_ptr<Pipeline> pipeline) {
    const Pipeline* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, pipeline.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
        return vesk::make_error(std::string(already_installed_debug));
    }
    pipeline.release();  // owned by the process from now on, never destroyed
    return {};
}

const Pipeline* installed_pipeline() noexcept {
    return installed.load(std::memory_order_acquire);
}

bool enabled(Level level, std::string_view target) noexcept {
    const Pipeline* pipeline = installed.load(std::memory_order_acquire);
    return pipeline != nullptr && pipeline->enabled(level, target);
}

void dispatch(const Event& event) noexcept {
    if (const Pipeline* pipeline = installed.load(std::memory_order_acquire)) {
        pipeline->dispatch(event);
    }
}

void emit_message(Level level, std::string_view target, std::string message) noexcept {
    if (const Pipeline* pipeline = installed.load(std::memory_order_acquire)) {
        pipeline->emit_message(level, target, std::move(message));
    }
}

}  // namespace vesk::logging
