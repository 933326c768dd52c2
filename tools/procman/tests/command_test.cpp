/*
 * Checks three helpers: splitting a command line into words, looking up a signal by name, and
 * putting a wait status into words.
 */
#include "command.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace vesk::procman {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandTest, SplitsAtSpacesOnly) {
    EXPECT_EQ(split_command("/bin/x --a 1"), (Words{"/bin/x", "--a", "1"}));
    EXPECT_EQ(split_command("  x   y "), (Words{"x", "y"}));
    EXPECT_EQ(split_command(""), Words{});
    EXPECT_EQ(split_command("   "), Words{});
    // No shell: quotes and tabs are ordinary characters.
    EXPECT_EQ(split_command("echo 'a b'\tc $HOME"), (Words{"echo", "'a", "b'\tc", "$HOME"}));
}

TEST(SignalByNameTest, KnownNamesWithOrWithoutPrefix) {
    EXPECT_EQ(signal_by_name("SIGTERM"), SIGTERM);
    EXPECT_EQ(signal_by_name("TERM"), SIGTERM);
    EXPECT_EQ(signal_by_name("SIGINT"), SIGINT);
    EXPECT_EQ(signal_by_name("SIGKILL"), SIGKILL);
    EXPECT_EQ(signal_by_name("SIGUSR1"), SIGUSR1);
    // The lookup is case-sensitive, and unknown or empty names give nullopt.
    EXPECT_EQ(signal_by_name("sigterm"), std::nullopt);
    EXPECT_EQ(signal_by_name("SIGNOPE"), std::nullopt);
    EXPECT_EQ(signal_by_name(""), std::nullopt);
}

TEST(DescribeWaitStatusTest, ExitAndSignal) {
    EXPECT_EQ(describe_wait_status(0), "exit status 0");
    // A wait status keeps the exit code in bits 8 to 15 and a fatal signal in the low seven bits,
    // so 3 << 8 is 768 and reads as exit status 3.
    EXPECT_EQ(describe_wait_status(3 << 8), "exit status 3");
    EXPECT_EQ(describe_wait_status(SIGKILL), "killed by SIGKILL");
    EXPECT_EQ(describe_wait_status(SIGSEGV), "killed by signal " + std::to_string(SIGSEGV));
}

}  // namespace
}  // namespace vesk::procman
