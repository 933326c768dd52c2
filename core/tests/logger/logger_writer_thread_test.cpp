// The writer thread's loop: idle flush, drain on Shutdown, write failures on
// standard error. Messages are put on the queue directly.
#include "vesk/core/logger/writer_thread.hpp"

#include "logger_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::file_size_or_zero;
using testing::LockGate;
using testing::read_file;
using testing::read_lines;
using testing::StderrCapture;
using testing::TempDir;

// Builds the message by hand. The path travels as its native string and the line is written as
// given, so callers add the newline themselves.
WriterMsg write_msg(const std::filesystem::path& path, std::string line) {
    return WriterMsg{WriterMsg::Write{path.native(), std::move(line)}};
}

void push(LogQueue::Sender& tx, WriterMsg m) {
    // Waits for room when the queue is full, so a test that pushes before the writer runs needs a
    // large enough capacity. A failed assertion leaves this helper only; the calling test goes on.
    ASSERT_EQ(tx.push_wait(m), PushStatus::Ok);
}

// Sends Shutdown and waits for its acknowledgement.
void shut_down(LogQueue::Sender& tx) {
    std::promise<void> ack;
    // The future has to be taken before the promise is moved into the message. If the message were
    // destroyed unanswered, `get` would throw a broken promise instead of waiting forever.
    auto acked = ack.get_future();
    push(tx, WriterMsg{WriterMsg::Shutdown{std::move(ack)}});
    acked.get();
}

TEST(FlushDeadline, IsNowPlusTheIntervalOrNoneWhenUnrepresentable) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(flush_deadline(now, 100), now + 100ms);
    // An interval or a start time that would overflow the clock gives no deadline at all, rather
    // than one wrapped into the past that would flush at once.
    EXPECT_FALSE(flush_deadline(now, std::numeric_limits<std::uint64_t>::max()).has_value());
    EXPECT_FALSE(flush_deadline(std::chrono::steady_clock::time_point::max(), 1).has_value());
}

TEST(WriterThread, IsNamedVeskLogger) {
    auto [tx, rx] = LogQueue::create(8);
    std::thread t = start_writer(std::move(rx), WriterSettings{});
    // The thread names itself as it starts.
    EXPECT_TRUE(eventually([&] {
        char name[32] = {};
        return pthread_getname_np(t.native_handle(), name, sizeof name) == 0 &&
               std::string(name) == "vesk-logger";
    }));
    shut_down(tx);
    t.join();
}

TEST(WriterThread, FlushesAfterAnIdleInterval) {
    TempDir dir;
    auto [tx, rx] = LogQueue::create(8);
    WriterSettings s;
    // No Flush or Shutdown is sent before the check, so only the idle interval can have written
    // the line out.
    s.flush_interval_ms = 20;
    std::thread t = start_writer(std::move(rx), s);
    const auto path = dir.path() / "s" / "01-01.log";
    push(tx, write_msg(path, "idle\n"));
    EXPECT_TRUE(eventually([&] { return read_file(path) == "idle\n"; }));
    shut_down(tx);
    t.join();
}

TEST(WriterThread, KeepsBufferingWhileMessagesArriveWithinTheInterval) {
    TempDir dir;
    auto [tx, rx] = LogQueue::create(64);
    WriterSettings s;
    // Each message restarts the interval. One line every 20 ms keeps pushing the 500 ms deadline
    // ahead, whereas a deadline counted from the first line would pass during the 1.5 s of
    // traffic.
    s.flush_interval_ms = 500;
    std::thread t = start_writer(std::move(rx), s);
    const auto path = dir.path() / "s" / "01-01.log";
    // 1.5 s of traffic, one line every 20 ms: three intervals long, but no
    // interval ever passes without a message.
    auto last = std::chrono::steady_clock::now();
    const auto until = last + 1500ms;
    auto longest_gap = 0ms;
    int sent = 0;
    bool written_early = false;
    while (std::chrono::steady_clock::now() < until) {
        push(tx, write_msg(path, "tick\n"));
        ++sent;
        std::this_thread::sleep_for(20ms);
        const auto now = std::chrono::steady_clock::now();
        // Measures how regularly this thread really sent. A loaded machine can stretch the 20 ms
        // sleep until the writer is right to flush.
        longest_gap = std::max(longest_gap,
                               std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
        last = now;
        written_early = written_early || file_size_or_zero(path) != 0;
    }
    // Half the interval is the margin: beyond it an early write would prove nothing. The thread is
    // shut down and joined first because the skip returns from the test, and destroying a joinable
    // thread ends the process.
    if (longest_gap >= 250ms) {
        shut_down(tx);
        t.join();
        GTEST_SKIP() << "the test thread stalled for " << longest_gap.count()
                     << " ms, so the idle interval was not honoured by the sender";
    }
    EXPECT_FALSE(written_early);
    // After the traffic stops, one full interval later, everything is out.
    EXPECT_TRUE(eventually([&] { return read_lines(path).size() == std::size_t(sent); }));
    shut_down(tx);
    t.join();
}

TEST(WriterThread, NothingIsWrittenOutBeforeTheInterval) {
    TempDir dir;
    auto [tx, rx] = LogQueue::create(8);
    WriterSettings s;
    s.flush_interval_ms = 60000;
    std::thread t = start_writer(std::move(rx), s);
    const auto path = dir.path() / "s" / "01-01.log";
    push(tx, write_msg(path, "held\n"));
    // The file appears once the writer has handled the record, so the wait that follows tests the
    // buffering and not a message still in the queue.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(file_size_or_zero(path), 0u);
    // An explicit Flush writes out at once, with the 60 s interval still far off.
    push(tx, WriterMsg{WriterMsg::Flush{}});
    EXPECT_TRUE(eventually([&] { return read_file(path) == "held\n"; }));
    shut_down(tx);
    t.join();
}

TEST(WriterThread, ShutdownDrainsEveryQueuedLineBeforeItsAcknowledgement) {
    TempDir dir;
    // All 1002 messages are pushed before any reader runs. With a smaller capacity `push_wait`
    // would block forever.
    auto [tx, rx] = LogQueue::create(2000);
    const auto a = dir.path() / "a" / "01-01.log";
    const auto b = dir.path() / "b" / "01-01.log";
    // Everything is queued before the thread starts: the Shutdown first, so
    // all 1000 lines are handled by the drain.
    std::promise<void> ack;
    auto acked = ack.get_future();
    push(tx, WriterMsg{WriterMsg::Shutdown{std::move(ack)}});
    for (int i = 0; i < 1000; ++i) {
        // Odd numbers go to a and even ones to b, so line i of b is 2i and line i of a is 2i + 1.
        // This checks the order within each file as well as the count.
        push(tx, write_msg(i % 2 ? a : b, "line " + std::to_string(i) + "\n"));
    }
    std::promise<void> second;
    auto second_acked = second.get_future();
    // A second Shutdown met during the drain must be acknowledged too, or whoever sent it would
    // wait forever.
    push(tx, WriterMsg{WriterMsg::Shutdown{std::move(second)}});
    WriterSettings s;
    s.flush_interval_ms = 60000;
    std::thread t = start_writer(std::move(rx), s);
    acked.get();
    // Written out when acknowledged, before the thread has ended.
    const auto la = read_lines(a);
    const auto lb = read_lines(b);
    ASSERT_EQ(la.size(), 500u);
    ASSERT_EQ(lb.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(lb[i], "line " + std::to_string(2 * i));
        EXPECT_EQ(la[i], "line " + std::to_string(2 * i + 1));
    }
    // A timed wait turns a missing acknowledgement into a failed check instead of a test that
    // hangs.
    EXPECT_EQ(second_acked.wait_for(10s), std::future_status::ready);
    t.join();
    // The queue is closed once the writer has gone.
    WriterMsg late = write_msg(a, "late\n");
    EXPECT_EQ(tx.try_push(late), PushStatus::Closed);
}

TEST(WriterThread, LinesQueuedBeforeShutdownAreWrittenToo) {
    TempDir dir;
    auto [tx, rx] = LogQueue::create(2000);
    const auto path = dir.path() / "s" / "01-01.log";
    for (int i = 0; i < 1000; ++i) {
        push(tx, write_msg(path, std::to_string(i) + "\n"));
    }
    WriterSettings s;
    s.flush_interval_ms = 60000;
    std::thread t = start_writer(std::move(rx), s);
    shut_down(tx);
    // Read before the join: the acknowledgement alone promises that everything queued ahead of it
    // is on disk.
    EXPECT_EQ(read_lines(path).size(), 1000u);
    t.join();
}

TEST(WriterThread, EndsWhenEverySenderIsGoneAndWritesOut) {
    TempDir dir;
    auto [tx, rx] = LogQueue::create(8);
    WriterSettings s;
    s.flush_interval_ms = 60000;
    std::thread t = start_writer(std::move(rx), s);
    const auto path = dir.path() / "s" / "01-01.log";
    {
        // Moves the only sender into this scope, so the queue loses its last sender at the closing
        // brace. If `tx` still held it, the join below would never return.
        auto gone = std::move(tx);
        push(gone, write_msg(path, "last\n"));
    }
    t.join();
    EXPECT_EQ(read_file(path), "last\n");
}

TEST(WriterThread, AFailureIsPrintedOncePerCauseNamingThePath) {
    TempDir dir;
    // Even root may not create a directory below a regular file.
    const auto root = dir.path() / "root";
    std::ofstream(root) << "a file\n";
    const auto path = root / "s" / "01-01.log";
    const std::string not_a_directory =
        "vesk-logger: write failed: " + path.native() + ": Not a directory";
    StderrCapture err(dir.path() / "stderr.txt");
    auto [tx, rx] = LogQueue::create(64);
    WriterSettings settings;
    settings.buffer_capacity = 1;  // lines go out at once, so the gate below holds the writer
    std::thread t = start_writer(std::move(rx), settings);
    for (int i = 0; i < 5; ++i) {
        push(tx, write_msg(path, "lost\n"));
    }
    // The same cause once, however many records it loses.
    push(tx, write_msg(dir.path() / "fine" / "01-01.log", "fine\n"));
    ASSERT_TRUE(
        eventually([&] { return read_file(dir.path() / "fine" / "01-01.log") == "fine\n"; }));
    EXPECT_EQ(err.lines(), std::vector<std::string>{not_a_directory});
    // The thread still serves: once the root is usable, records land again,
    // and a later failure of the path is a new one.
    std::filesystem::remove(root);
    push(tx, write_msg(path, "kept\n"));
    ASSERT_TRUE(eventually([&] { return read_file(path) == "kept\n"; }));
    std::filesystem::remove_all(root);
    std::ofstream(root) << "a file again\n";
    push(tx, write_msg(path, "lost again\n"));
    ASSERT_TRUE(eventually([&] { return err.lines().size() == 2; }));
    EXPECT_EQ(err.lines()[1], not_a_directory);
    // Failures met while draining say so. The gate holds the writer so that
    // both records are queued behind the Shutdown.
    LockGate gate(dir.path() / "gate" / "01-01.log");
    push(tx, write_msg(dir.path() / "gate" / "01-01.log", "through the gate\n"));
    const auto other = root / "t" / "01-01.log";
    std::promise<void> ack;
    auto acked = ack.get_future();
    push(tx, WriterMsg{WriterMsg::Shutdown{std::move(ack)}});
    push(tx, write_msg(other, "lost in drain\n"));
    push(tx, write_msg(other, "lost in drain\n"));
    gate.open();
    acked.get();
    t.join();
    EXPECT_EQ(gate.read_available(), "through the gate\n");
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2],
              "vesk-logger: write failed during drain: " + other.native() + ": Not a directory");
}

// A FIFO (or any other file that is not a regular one) where the day's file
// should be is refused at once with one line, and the writer serves on: it
// neither waits for a reader nor writes into one.
TEST(WriterThread, ALogPathThatIsNotARegularFileIsRefused) {
    TempDir dir;
    const auto fifo = dir.path() / "f" / "01-01.log";
    std::filesystem::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // A reader is there, so a blocking open would succeed and the lines would
    // go into the pipe.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    StderrCapture err(dir.path() / "stderr.txt");
    auto [tx, rx] = LogQueue::create(64);
    std::thread t = start_writer(std::move(rx), WriterSettings{});
    for (int i = 0; i < 3; ++i) {
        push(tx, write_msg(fifo, "not for a pipe\n"));
    }
    push(tx, write_msg(dir.path() / "r" / "01-01.log", "served\n"));
    ASSERT_TRUE(
        eventually([&] { return read_file(dir.path() / "r" / "01-01.log") == "served\n"; }));
    EXPECT_EQ(err.lines(), std::vector<std::string>{"vesk-logger: write failed: " + fifo.native() +
                                                    ": not a regular file"});
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing went into the pipe
    ::close(reader);
    // Without a reader too, and without waiting for one.
    push(tx, write_msg(fifo, "still not\n"));
    { auto gone = std::move(tx); }
    t.join();
    EXPECT_EQ(err.lines().size(), 1u);  // the same cause, not printed again
}

}  // namespace
}  // namespace vesk::core
