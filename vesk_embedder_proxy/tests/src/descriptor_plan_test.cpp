// How the open-file limit is divided between the process, its worker threads
// and the client connections.
#include "descriptor_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vesk::proxy {
namespace {

TEST(DescriptorPlan, DividesTheLimit) {
    const struct {
        std::uint64_t open_files;
        unsigned processors;
        unsigned workers;
        std::size_t connections;
    } cases[] = {
        // Plenty: a worker per processor, the rest two per connection.
        {1024, 15, 15, (1024 - 16 - 45) / 2},
        {1'048'576, 64, 64, (1'048'576 - 16 - 192) / 2},
        {1024, 1, 1, (1024 - 16 - 3) / 2},
        // Tight: the loops take at most half, and connections get the rest
        // (15 loops would leave 64 descriptors room for one connection).
        {64, 15, 5, (64 - 16 - 15) / 2},
        {40, 15, 1, (40 - 16 - 3) / 2},
        // Too few: one worker, and less than the minimum of connections.
        {min_open_files, 15, 1, min_connections},
        {min_open_files - 1, 15, 1, min_connections - 1},
        {10, 15, 1, 0},
        {0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        const DescriptorPlan plan = plan_descriptors(c.open_files, c.processors);
        EXPECT_EQ(plan.workers, c.workers) << c.open_files << " on " << c.processors;
        EXPECT_EQ(plan.max_connections, c.connections) << c.open_files << " on " << c.processors;
    }
}

}  // namespace
}  // namespace vesk::proxy
