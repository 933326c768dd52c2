// Which peers the listener serves, and how often a refused one is logged.
#include "vesk/proxy/http/peer_policy.hpp"

#include <gtest/gtest.h>

namespace vesk::proxy {
namespace {

TEST(PeerPolicy, Allowed) {
    const PeerPolicy everyone{};
    const PeerPolicy some{{1000, 1001}, std::nullopt};
    EXPECT_TRUE(peer_allowed(everyone, 0));
    EXPECT_TRUE(peer_allowed(everyone, std::nullopt));
    EXPECT_TRUE(peer_allowed(some, 1000));
    EXPECT_TRUE(peer_allowed(some, 1001));
    EXPECT_FALSE(peer_allowed(some, 0));
    EXPECT_FALSE(peer_allowed(some, 1002));
    // Credentials that cannot be read never pass a list.
    EXPECT_FALSE(peer_allowed(some, std::nullopt));
}

TEST(PeerPolicy, RefusalsAreLoggedOncePerUidPerMinute) {
    RefusedPeerLog log;
    const RefusedPeerLog::Clock::time_point t0{};
    using std::chrono::seconds;
    EXPECT_TRUE(log.should_log(5, t0));
    EXPECT_FALSE(log.should_log(5, t0 + seconds(1)));
    EXPECT_TRUE(log.should_log(6, t0 + seconds(1)));  // each uid on its own
    EXPECT_FALSE(log.should_log(5, t0 + seconds(59)));
    EXPECT_TRUE(log.should_log(5, t0 + seconds(60)));
    EXPECT_FALSE(log.should_log(5, t0 + seconds(119)));
    EXPECT_FALSE(log.should_log(6, t0 + seconds(60)));
    EXPECT_TRUE(log.should_log(6, t0 + seconds(61)));
}

TEST(PeerPolicy, TheMemoryOfRefusedUidsIsBounded) {
    RefusedPeerLog log;
    const RefusedPeerLog::Clock::time_point t0{};
    for (uid_t uid = 0; uid < RefusedPeerLog::max_remembered; ++uid)
        EXPECT_TRUE(log.should_log(uid, t0));
    EXPECT_FALSE(log.should_log(0, t0));
    // One more uid starts the memory afresh: every uid is logged again once.
    EXPECT_TRUE(log.should_log(RefusedPeerLog::max_remembered, t0));
    EXPECT_TRUE(log.should_log(0, t0));
    EXPECT_FALSE(log.should_log(0, t0));
}

}  // namespace
}  // namespace vesk::proxy
