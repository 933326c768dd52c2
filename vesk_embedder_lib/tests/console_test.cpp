/*
 * Checks the console output from its parts up to real descriptors: timestamps, escaping, the plain
 * and coloured line layouts, the colour switch and the split between stdout and stderr. The
 * formatting tests compare exact bytes for fixed inputs. The last two tests drive FdLineSink
 * through a file shared by many threads and through a non-blocking pipe, then read everything back
 * to show that no line was cut, mixed or lost.
 */
#include "vesk/logging/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk::logging {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// Hour, minute and second are single digits and the six fraction digits all differ, so missing
// padding or a misplaced digit shows up in the expected strings.
const auto sample_time = sys_days{year{2025} / 3 / 7} + 9h + 15min + 2s + 123456us;

TEST(ConsoleTest, Rfc3339Timestamps) {
    // One microsecond before the epoch must round down to the previous second; truncating towards
    // zero would leave second 0 with a negative fraction. The other dates cover a leap day, the
    // last day of a leap century year, and 2106-02-07T06:28:16, which is 2^32 seconds after the
    // epoch and so does not fit in 32 bits.
    const std::vector<std::pair<std::chrono::system_clock::time_point, std::string_view>> cases{
        {sample_time, "2025-03-07T09:15:02.123456Z"},
        {std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
        {std::chrono::system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999Z"},
        {sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999999us,
         "2024-02-29T23:59:59.999999Z"},
        {sys_days{year{2000} / 12 / 31} + 1us, "2000-12-31T00:00:00.000001Z"},
        {sys_days{year{2106} / 2 / 7} + 6h + 28min + 16s, "2106-02-07T06:28:16.000000Z"},
    };
    for (const auto& [when, expected] : cases)
        EXPECT_EQ(format_rfc3339_micros(when), expected);
}

TEST(ConsoleTest, EscapesControlCharacters) {
    // Newline, carriage return and tab get short escapes, other control characters \x and two hex
    // digits. Well-formed text passes unchanged, while malformed sequences are escaped byte by
    // byte. The explicit length 7 keeps the embedded NUL, at which a plain literal would end. The
    // split literals stop the '2' of "2J" from being read as another hex digit of the escape
    // before it.
    const std::vector<std::pair<std::string, std::string_view>> cases{
        {"plain text: ok", "plain text: ok"},
        {"two\nlines", "two\\nlines"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f"},
        {"\xc2\x9b"
         "2J",
         "\\x9b2J"},  // C1 CSI, encoded in UTF-8
        {"\x9b"
         "2J",
         "\\x9b2J"},  // a lone byte that is not UTF-8
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},          // a truncated sequence
        {"\xc0\xaf", "\\xc0\\xaf"},                  // an overlong form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // a surrogate
        {"back\\slash \"q\"", "back\\slash \"q\""},  // not control characters
    };
    for (const auto& [input, expected] : cases) {
        std::string out;
        append_escaped(out, input);
        EXPECT_EQ(out, expected);
    }
}

// `expected` is the whole line, with its closing newline.
struct LineCase {
    Level level;
    std::string_view target;
    std::vector<Field> fields;
    std::string_view expected;
};

TEST(ConsoleTest, PlainLayout) {
    // Levels are right-aligned to five columns, hence the two spaces before INFO and WARN. Debug
    // text appears bare and string fields in quotes, where quotes and backslashes are escaped as
    // well, unlike in append_escaped alone. The size value is 2^64 - 1, which would print as -1 if
    // it passed through a signed type. An event without fields still keeps the space after the
    // colon.
    const std::vector<LineCase> cases{
        {Level::Info,
         "vesk_embedder_proxy",
         {{"message", Debug{"Listening on unix:/run/p.sock"}}},
         "2025-03-07T09:15:02.123456Z  INFO vesk_embedder_proxy: Listening on unix:/run/p.sock\n"},
        {Level::Trace, "t", {{"message", Debug{"x"}}}, "2025-03-07T09:15:02.123456Z TRACE t: x\n"},
        {Level::Debug, "t", {{"message", Debug{"x"}}}, "2025-03-07T09:15:02.123456Z DEBUG t: x\n"},
        {Level::Warn, "t", {{"message", Debug{"x"}}}, "2025-03-07T09:15:02.123456Z  WARN t: x\n"},
        {Level::Error, "t", {{"message", Debug{"x"}}}, "2025-03-07T09:15:02.123456Z ERROR t: x\n"},
        // The message, then the other fields as name=value.
        {Level::Info,
         "a::b",
         {{"message", Debug{"hello"}},
          {"count", std::int64_t{-3}},
          {"size", std::uint64_t{18446744073709551615ULL}},
          {"ratio", 0.5},
          {"whole", 2.0},
          {"ok", true},
          {"method", std::string("search")},
          {"err", Debug{"broken pipe"}}},
         "2025-03-07T09:15:02.123456Z  INFO a::b: hello count=-3 size=18446744073709551615 "
         "ratio=0.5 whole=2.0 ok=true method=\"search\" err=broken pipe\n"},
        // No message: the fields alone; a string message shows without quotes.
        {Level::Info,
         "t",
         {{"count", std::int64_t{3}}},
         "2025-03-07T09:15:02.123456Z  INFO t: count=3\n"},
        {Level::Info,
         "t",
         {{"message", std::string("bare")}},
         "2025-03-07T09:15:02.123456Z  INFO t: bare\n"},
        {Level::Info, "t", {}, "2025-03-07T09:15:02.123456Z  INFO t: \n"},
        // Client text cannot end the line or reach the terminal raw.
        {Level::Debug,
         "vesk_embedder_proxy",
         {{"message", Debug{"Forwarding x\n2025-03-07T09:15:02.123456Z  INFO forged: y"}}},
         "2025-03-07T09:15:02.123456Z DEBUG vesk_embedder_proxy: Forwarding "
         "x\\n2025-03-07T09:15:02.123456Z  INFO forged: y\n"},
        {Level::Debug,
         "t",
         {{"message", Debug{"m"}}, {"method", std::string("a\"b\\c\x1b]0;title\a")}},
         "2025-03-07T09:15:02.123456Z DEBUG t: m method=\"a\\\"b\\\\c\\x1b]0;title\\x07\"\n"},
        {Level::Info,
         "bad\ntarget",
         {{"message", Debug{"m\r"}}},
         "2025-03-07T09:15:02.123456Z  INFO bad\\ntarget: m\\r\n"},
    };
    for (const auto& c : cases) {
        const Event event{c.level, c.target, c.fields};
        EXPECT_EQ(format_console_line(event, sample_time, false), c.expected);
    }
}

TEST(ConsoleTest, ColourLayout) {
    const Field message[] = {{"message", Debug{"ready"}}};
    // The padding space of INFO and WARN lies inside the coloured run, after the escape code.
    // Timestamp and target, with its colon, are dim; each run is closed by a reset, so the message
    // itself is uncoloured.
    const std::vector<std::pair<Level, std::string_view>> cases{
        {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"},
        {Level::Info, "\x1b[32m INFO"},  {Level::Warn, "\x1b[33m WARN"},
        {Level::Error, "\x1b[31mERROR"},
    };
    for (const auto& [level, coloured_level] : cases) {
        const std::string expected = "\x1b[2m2025-03-07T09:15:02.123456Z\x1b[0m " +
                                     std::string(coloured_level) +
                                     "\x1b[0m \x1b[2mvesk_embedder_proxy:\x1b[0m ready\n";
        EXPECT_EQ(
            format_console_line(Event{level, "vesk_embedder_proxy", message}, sample_time, true),
            expected);
    }
}

TEST(ConsoleTest, ColourSwitch) {
    // Unset and empty both leave colour on, so only the content of a valid value counts.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, true},
        {"", true},
        {"1", false},
        {"0", false},                 // any non-empty value turns colour off
        {std::string("\xff"), true},  // not valid UTF-8: ignored
    };
    for (const auto& [value, colour] : cases)
        EXPECT_EQ(colour_from_variable(value), colour);
}

TEST(ConsoleTest, StreamsSplitByLevel) {
    // The border lies between Info and Warn; both streams are checked on each side of it, so
    // neither level is shown twice or dropped.
    EXPECT_TRUE(stream_accepts(ConsoleStream::Stdout, Level::Trace));
    EXPECT_TRUE(stream_accepts(ConsoleStream::Stdout, Level::Debug));
    EXPECT_TRUE(stream_accepts(ConsoleStream::Stdout, Level::Info));
    EXPECT_FALSE(stream_accepts(ConsoleStream::Stdout, Level::Warn));
    EXPECT_FALSE(stream_accepts(ConsoleStream::Stdout, Level::Error));
    EXPECT_FALSE(stream_accepts(ConsoleStream::Stderr, Level::Info));
    EXPECT_TRUE(stream_accepts(ConsoleStream::Stderr, Level::Warn));
    EXPECT_TRUE(stream_accepts(ConsoleStream::Stderr, Level::Error));
}

// Lines written from many threads, some longer than a pipe's atomic write,
// come out whole and each exactly once.
TEST(ConsoleTest, FdSinkKeepsLinesWhole) {
    constexpr int threads = 8;
    constexpr int lines_per_thread = 400;
    // The process id keeps test processes running at the same time from sharing a file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("vesk-fdsink-" + std::to_string(::getpid()) + ".txt");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        FdLineSink sink(fd);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // `t` is captured by value because the loop goes on changing it; `sink` is shared by
            // reference, so the workers are joined before its scope ends.
            workers.emplace_back([&sink, t] {
                for (int i = 0; i < lines_per_thread; ++i) {
                    // Widths run from 1 up to at most 9000 and depend only on `i`: 0 gives 1, 111
                    // gives 4108, past the 4096 bytes Linux writes to a pipe atomically, and 243
                    // gives 8992. The reading side can thus work out the same width again.
                    const std::size_t width = 1 + static_cast<std::size_t>((i * 37) % 9000);
                    sink.write_line(std::to_string(t) + ":" + std::to_string(i) + ":" +
                                    std::string(width, static_cast<char>('a' + t)) + "\n");
                }
            });
        }
        for (auto& worker : workers)
            worker.join();
    }
    ::close(fd);

    std::ifstream in(path);
    std::vector<std::vector<bool>> seen(threads, std::vector<bool>(lines_per_thread, false));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        int t = -1;
        int i = -1;
        int consumed = 0;
        // %n stores how many characters were read but does not add to the return value, hence 2.
        // For "3:12:ddd" `consumed` is 5, where the filler starts.
        ASSERT_EQ(std::sscanf(line.c_str(), "%d:%d:%n", &t, &i, &consumed), 2)
            << line.substr(0, 40);
        // Must stop the test on failure, because `t` and `i` index `seen` below.
        ASSERT_TRUE(t >= 0 && t < threads && i >= 0 && i < lines_per_thread);
        const std::size_t width = 1 + static_cast<std::size_t>((i * 37) % 9000);
        EXPECT_EQ(line.substr(static_cast<std::size_t>(consumed)),
                  std::string(width, static_cast<char>('a' + t)));
        EXPECT_FALSE(seen[t][i]);
        seen[t][i] = true;
    }
    // With each index in range and none seen twice, a total of 3200 also proves that none is
    // missing.
    EXPECT_EQ(count, threads * lines_per_thread);
    std::filesystem::remove(path);
}

// A descriptor left non-blocking by whoever started us takes a long line in
// pieces; the sink waits for room instead of cutting the line.
TEST(ConsoleTest, FdSinkWritesLongLineToNonBlockingPipe) {
    constexpr std::size_t line_size = 512 * 1024;  // several times a pipe's buffer
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Only the write end is made non-blocking; the reader's end still blocks while the pipe is
    // empty.
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    std::string received;
    std::thread reader([&received, fd = fds[0]] {
        char buffer[4096];
        while (true) {
            // Reading slowly, at most 4096 bytes after each pause, lets the pipe fill up, so the
            // writer meets EAGAIN and has to poll. The 524288 bytes take at least 128 reads.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // read returns 0 once the pipe is empty and its write end is closed, which is how the
            // reader finishes.
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    std::string line(line_size - 1, 'x');
    line += '\n';
    {
        FdLineSink sink(fds[1]);
        sink.write_line(line);
    }
    ::close(fds[1]);
    // The write end has to be closed before this join, or the reader would wait for more data
    // forever. `received` belongs to the reader thread until the join returns, so it is inspected
    // only afterwards.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received.size(), line.size());
    EXPECT_EQ(received, line);
}

}  // namespace
}  // namespace vesk::logging
