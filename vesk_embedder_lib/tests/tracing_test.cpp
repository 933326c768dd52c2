// init_tracing and the process-wide functions. Installation is once per
// process, so every case that installs runs in a forked child (no threads
// exist in this binary before the fork).
#include "vesk/logging/tracing.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr const char* proxy = "vesk_embedder_proxy";
// A console line's timestamp and a file line's seconds, as regular expressions.
constexpr std::string_view stamp_re =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
// These tests run on the real clock, so only the shape of a time can be checked: a whole number
// without a leading zero.
constexpr std::string_view ts_re = "[1-9][0-9]*";

// The parent and a forked child both hold this object, but a child that ends through _Exit runs no
// destructors. The directory therefore survives until the parent has read the files and leaves the
// test.
class TempDir {
  public:
    TempDir() {
        std::string pattern = "/tmp/vesk-tracing-XXXXXX";
        // The call fills in the X characters of the string itself, hence data() and the later
        // assignment to path_.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Returns the lines without their line feeds, so the patterns need not include one. A file that
// cannot be opened gives an empty list.
std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> day_file_lines(const fs::path& dir) {
    std::vector<std::string> lines;
    // directory_iterator would throw on a missing directory, so a source that wrote nothing is
    // answered here.
    if (!fs::exists(dir))
        return lines;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".log")
            continue;
        for (auto& line : read_lines(entry.path()))
            lines.push_back(std::move(line));
    }
    return lines;
}

// In the child: the standard output into a file the parent reads afterwards.
void redirect_stdout(const fs::path& path) {
    // Opened before the descriptor is replaced; after dup2, descriptor 1 refers to the file by
    // itself and the first descriptor can be closed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Leaves with a non-zero status, so a failed redirection cannot pass for the clean exit with 0
    // that some tests expect.
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
        ::_exit(3);
    ::close(fd);
}

// In the child: the address space in use now plus 1 MiB, smaller than the
// log queue's storage and a thread's stack.
void limit_address_space() {
    // The first number in statm is the total program size in pages, hence the multiplication by
    // the page size.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    // With 5000 pages of 4096 bytes, for example, the limit is 20480000 + 1048576 = 21528576
    // bytes.
    const auto limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (1U << 20);
    // Sets the soft and the hard limit alike. An unprivileged process cannot raise the hard one
    // again, which is why this belongs in the child and not in the test process.
    const rlimit value{limit, limit};
    if (::setrlimit(RLIMIT_AS, &value) != 0)
        std::_Exit(3);
}

// Joins two pieces of a regular expression without escaping, so special characters in either keep
// their meaning. MatchesRegex then has to match the whole line.
std::string re(std::string_view prefix, std::string_view rest) {
    return std::string(prefix) + std::string(rest);
}

// HOME wins if it is set and not empty, then the account's directory under the same condition,
// then /tmp. The suffix vesk/var/logs is added in all three cases.
TEST(TracingTest, LogRootChoice) {
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, fs::path>>
        cases{
            {"/home/u", "/home/account", "/home/u/vesk/var/logs"},
            {"/home/u", std::nullopt, "/home/u/vesk/var/logs"},
            {"", "/home/account", "/home/account/vesk/var/logs"},
            {std::nullopt, "/home/account", "/home/account/vesk/var/logs"},
            {std::nullopt, std::nullopt, "/tmp/vesk/var/logs"},
            {"", "", "/tmp/vesk/var/logs"},
        };
    for (const auto& [home, account, root] : cases)
        EXPECT_EQ(log_root_for(home, account), root);
}

TEST(TracingTest, LogRootFromEnvironment) {
    const char* saved = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may become invalid when setenv changes the
    // variable.
    const std::optional<std::string> original =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", "/srv/someone", 1);
    EXPECT_EQ(resolve_log_root(), fs::path("/srv/someone/vesk/var/logs"));
    ::setenv("HOME", "", 1);
    // The expected value is computed from the account of whoever runs the test, so no particular
    // home directory is assumed. The empty HOME here and the unset one below must give the same
    // root.
    EXPECT_EQ(resolve_log_root(), log_root_for(std::nullopt, account_home_directory()));
    ::unsetenv("HOME");
    EXPECT_EQ(resolve_log_root(), log_root_for(std::nullopt, account_home_directory()));
    // If HOME was unset at the start, the unsetenv above has already restored that state.
    if (original)
        ::setenv("HOME", original->c_str(), 1);
}

TEST(TracingTest, NothingHappensBeforeInstallation) {
    // Holds in the test process because the tests that install a pipeline do so only in forked
    // children.
    EXPECT_EQ(installed_pipeline(), nullptr);
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        EXPECT_FALSE(enabled(level, proxy));
    }
    // The counter would become 1 if the macro evaluated its arguments before checking for a
    // pipeline.
    int evaluated = 0;
    VESK_LOG_ERROR(proxy, "{}", ++evaluated);  // arguments are not even evaluated
    EXPECT_EQ(evaluated, 0);
    log_facade(Level::Error, "nowhere");
    // Must return normally although there is nothing to shut down.
    shutdown_tracing();
}

TEST(TracingTest, InitTracingLogsToConsoleAndFiles) {
    // The fast style forks and runs the statement directly, so the child uses the very paths made
    // here. The threadsafe style would start the test anew, with a different temporary directory
    // from the one the parent reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    const TempDir home;
    const fs::path stdout_file = home.path() / "stdout.txt";
    // EXPECT_EXIT matches its pattern against the child's standard error, where the Warn line must
    // appear; standard output goes to a file for the checks below. The child shuts tracing down
    // before _Exit, which would otherwise end the process without draining queued file records.
    EXPECT_EXIT(
        {
            ::setenv("HOME", home.path().c_str(), 1);
            ::setenv("VESK_LOG", "debug", 1);
            ::setenv("NO_COLOR", "1", 1);
            redirect_stdout(stdout_file);
            init_tracing();
            VESK_LOG_INFO(proxy,
                          "vesk_embedder_proxy starting: vesk_os_id={} upstream={} listen={}",
                          "node42", "/u.sock", "/p.sock");
            VESK_LOG_DEBUG(proxy, "Forwarding {}", "search");
            VESK_LOG_TRACE(proxy, "below the filter");
            VESK_LOG_WARN(proxy, "warned {}", 1);
            VESK_LOG_ERROR("vesk_embedder_proxy::upstream", "Accept error: {}", "boom");
            log_facade(Level::Info, "from the facade");
            shutdown_tracing();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), " WARN vesk_embedder_proxy: warned 1");

    // Exactly three lines: Trace is below the debug filter, and Warn and Error went to standard
    // error. The two spaces before INFO are the separator and the padding of the level.
    EXPECT_THAT(
        read_lines(stdout_file),
        ElementsAre(MatchesRegex(re(stamp_re,
                                    "  INFO vesk_embedder_proxy: vesk_embedder_proxy starting: "
                                    "vesk_os_id=node42 upstream=/u.sock listen=/p.sock")),
                    MatchesRegex(re(stamp_re, " DEBUG vesk_embedder_proxy: Forwarding search")),
                    MatchesRegex(re(stamp_re, "  INFO log: from the facade"))));

    const fs::path root = home.path() / "vesk" / "var" / "logs";
    // The file also has the Warn record, and the facade's record appears here under the proxy
    // although the console shows its target as "log".
    EXPECT_THAT(day_file_lines(root / proxy),
                ElementsAre(MatchesRegex(re(ts_re,
                                            "\t0\t10\t-\tvesk_embedder_proxy starting: "
                                            "vesk_os_id=node42 upstream=/u.sock listen=/p.sock")),
                            MatchesRegex(re(ts_re, "\t0\t0\t-\tForwarding search")),
                            MatchesRegex(re(ts_re, "\t0\t30\t-\twarned 1")),
                            MatchesRegex(re(ts_re, "\t0\t10\t-\tfrom the facade"))));
    // The Error record has a target of its own and so a directory of its own.
    EXPECT_THAT(day_file_lines(root / "vesk_embedder_proxy::upstream"),
                ElementsAre(MatchesRegex(re(ts_re, "\t0\t254\t-\tAccept error: boom"))));
}

TEST(TracingTest, EmptyFilterEnablesNothing) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const TempDir home;
    const fs::path stdout_file = home.path() / "stdout.txt";
    // The pattern "^$" demands an empty standard error, and the exit status turns to 1 if Error
    // still counts as enabled after shutdown.
    EXPECT_EXIT(
        {
            ::setenv("HOME", home.path().c_str(), 1);
            ::setenv("VESK_LOG", "", 1);
            redirect_stdout(stdout_file);
            init_tracing();
            VESK_LOG_INFO(proxy, "nothing");
            VESK_LOG_ERROR(proxy, "nothing either");
            log_facade(Level::Error, "nor this");
            shutdown_tracing();
            std::_Exit(enabled(Level::Error, proxy) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^$");
    EXPECT_TRUE(read_lines(stdout_file).empty());
    // Not even the log root may be created when nothing is enabled.
    EXPECT_FALSE(fs::exists(home.path() / "vesk"));
}

// The second installation is fatal; what the first pipeline accepted is still
// written out before the process ends.
TEST(TracingTest, SecondInitIsFatal) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const TempDir home;
    // With VESK_LOG unset the filter is "info", so the first record is accepted. If the second
    // init_tracing returned, the child would exit with 0 and miss the expected status.
    EXPECT_EXIT(
        {
            ::setenv("HOME", home.path().c_str(), 1);
            ::unsetenv("VESK_LOG");
            redirect_stdout(home.path() / "stdout.txt");
            init_tracing();
            VESK_LOG_INFO(proxy, "first pipeline");
            init_tracing();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(fatal_exit_status),
        "^failed to set global default subscriber: SetGlobalDefaultError\\(\"a global default "
        "logging pipeline has already been set\"\\)\n$");
    // The child never calls shutdown_tracing itself, so this record can be in the file only if the
    // fatal path drained the first pipeline.
    EXPECT_THAT(day_file_lines(home.path() / "vesk" / "var" / "logs" / proxy),
                ElementsAre(MatchesRegex(re(ts_re, "\t0\t10\t-\tfirst pipeline"))));
}

// Without room for the queue or the writer thread's stack the sink cannot be
// created, and the process ends before it serves anything.
TEST(TracingTest, LoggerCreationFailureIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#endif
    GTEST_FLAG_SET(death_test_style, "fast");
    const TempDir home;
    // The limit is set immediately before init_tracing, so that little else has to run under it.
    // The pattern leaves the text inside Io(...) open, since either the queue or the thread may be
    // what fails.
    EXPECT_EXIT(
        {
            ::setenv("HOME", home.path().c_str(), 1);
            limit_address_space();
            init_tracing();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(fatal_exit_status),
        "^failed to create vesklib_core logger: Io\\(.+\\)\n$");
    // The failure must come before any directory is created under the home directory.
    EXPECT_FALSE(fs::exists(home.path() / "vesk"));
}

}  // namespace
}  // namespace vesk::logging
