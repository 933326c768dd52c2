/*
 * Checks which socket path is chosen from a set of environment variables, and how two path parts
 * are joined. Each case supplies its variables as a map wrapped in a lookup function, so the real
 * process environment is neither read nor changed.
 */
#include "vesk/proc_sdk/socket.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vesk::proc_sdk {
namespace {

using Env = std::map<std::string, std::string>;

// The closure takes ownership of the map, so it stays usable after the argument is gone. An unset
// name gives nullopt, while one set to "" gives an empty string; the empty_socket_dir case depends
// on that difference.
EnvLookup lookup(Env env) {
    return [env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end())
            return std::nullopt;
        return it->second;
    };
}

struct PathCase {
    std::string name;
    Env env;
    std::string path;
};

class DefaultPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DefaultPathTest, FirstUsableSourceWins) {
    EXPECT_EQ(default_path(lookup(GetParam().env)), GetParam().path);
}

// The byte 0xFF never occurs in valid UTF-8.
const std::string not_utf8 = "/bad\xFF";

// The order is VESK_PROC_SOCKET, VESK_SOCKET_DIR, HOME, then /tmp. The first is used untouched,
// double slash and trailing space included; the others are directories that get a fixed tail. An
// empty VESK_SOCKET_DIR still counts as set, so it gives a relative path and not the /tmp one.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultPathTest,
    ::testing::Values(
        PathCase{"explicit_socket_wins",
                 {{"VESK_PROC_SOCKET", "/x/s"}, {"VESK_SOCKET_DIR", "/d"}},
                 "/x/s"},
        PathCase{"explicit_socket_as_is", {{"VESK_PROC_SOCKET", "rel//s "}}, "rel//s "},
        PathCase{
            "socket_dir", {{"VESK_SOCKET_DIR", "/d"}, {"HOME", "/h"}}, "/d/vesk_proc/rpc.sock"},
        PathCase{"socket_dir_with_slash", {{"VESK_SOCKET_DIR", "/d/"}}, "/d/vesk_proc/rpc.sock"},
        PathCase{"empty_socket_dir", {{"VESK_SOCKET_DIR", ""}}, "vesk_proc/rpc.sock"},
        PathCase{"home", {{"HOME", "/home/u"}}, "/home/u/vesk/var/sockets/vesk_proc/rpc.sock"},
        PathCase{"home_with_slash",
                 {{"HOME", "/home/u/"}},
                 "/home/u/vesk/var/sockets/vesk_proc/rpc.sock"},
        PathCase{"nothing", {}, "/tmp/vesk/var/sockets/vesk_proc/rpc.sock"},
        // Set but not UTF-8 counts as unset, at every step.
        PathCase{"bad_explicit_socket",
                 {{"VESK_PROC_SOCKET", not_utf8}, {"VESK_SOCKET_DIR", "/d"}},
                 "/d/vesk_proc/rpc.sock"},
        PathCase{"bad_socket_dir",
                 {{"VESK_SOCKET_DIR", not_utf8}, {"HOME", "/h"}},
                 "/h/vesk/var/sockets/vesk_proc/rpc.sock"},
        PathCase{"bad_home", {{"HOME", not_utf8}}, "/tmp/vesk/var/sockets/vesk_proc/rpc.sock"}),
    [](const auto& info) { return info.param.name; });

TEST(JoinPathTest, OneSlashBetweenParts) {
    EXPECT_EQ(join_path("/a", "b"), "/a/b");
    EXPECT_EQ(join_path("/a/", "b"), "/a/b");
    // An empty first part adds no slash; otherwise a relative result would turn into one under the
    // root.
    EXPECT_EQ(join_path("", "b"), "b");
    EXPECT_EQ(join_path("/", "b"), "/b");
}

}  // namespace
}  // namespace vesk::proc_sdk
