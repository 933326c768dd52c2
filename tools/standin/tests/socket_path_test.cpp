/*
 * Runs default_upstream_path over a table of inputs to pin down its order of choice: a usable
 * socket_dir comes first, then home with vesk/var/sockets below it, then "." in place of home.
 */
#include "socket_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::standin {
namespace {

struct PathCase {
    const char* socket_dir;
    const char* home;
    std::string expected;
};

TEST(StandinSocketPath, FollowsTheProxysDefault) {
    // The bytes ff, c0 af (overlong) and ed a0 80 (a surrogate) are invalid UTF-8, so those values
    // are passed over as if unset.
    const PathCase cases[] = {
        {"/run/s", "/home/u", "/run/s/vesk_embedder/rpc.sock"},
        {"", "/home/u", "/vesk_embedder/rpc.sock"},
        {nullptr, "/home/u", "/home/u/vesk/var/sockets/vesk_embedder/rpc.sock"},
        {nullptr, "/home/u/", "/home/u//vesk/var/sockets/vesk_embedder/rpc.sock"},
        {nullptr, nullptr, "./vesk/var/sockets/vesk_embedder/rpc.sock"},
        {"/bad\xff", "/home/u", "/home/u/vesk/var/sockets/vesk_embedder/rpc.sock"},
        {"/bad\xc0\xaf", nullptr, "./vesk/var/sockets/vesk_embedder/rpc.sock"},
        {nullptr, "/h\xed\xa0\x80", "./vesk/var/sockets/vesk_embedder/rpc.sock"},
        {"/caf\xc3\xa9", nullptr, "/caf\xc3\xa9/vesk_embedder/rpc.sock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_upstream_path(c.socket_dir, c.home), c.expected)
            << (c.socket_dir ? c.socket_dir : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

}  // namespace
}  // namespace vesk::standin
