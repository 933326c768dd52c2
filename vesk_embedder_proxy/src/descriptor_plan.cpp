/*
 * Settles the number of worker threads first, from half of the limit, then turns the descriptors
 * left over into connections.
 */
#include "descriptor_plan.hpp"

#include <algorithm>

namespace vesk::proxy {

DescriptorPlan plan_descriptors(std::uint64_t open_files, unsigned processors) {
    DescriptorPlan plan;
    const std::uint64_t half = open_files / 2;
    // Comparing first keeps the unsigned subtraction from wrapping; 64 files give (32 - 16) / 3 =
    // 5 loops.
    const std::uint64_t loops =
        half > process_descriptors ? (half - process_descriptors) / worker_descriptors : 0;
    plan.workers =
        static_cast<unsigned>(std::clamp<std::uint64_t>(loops, 1, std::max(1u, processors)));
    const std::uint64_t taken = process_descriptors + worker_descriptors * plan.workers;
    // With 64 files and 5 workers, 31 are taken, so (64 - 31) / 2 = 16 connections.
    plan.max_connections =
        open_files > taken ? static_cast<std::size_t>((open_files - taken) / connection_descriptors)
                           : 0;
    return plan;
}

}  // namespace vesk::proxy
