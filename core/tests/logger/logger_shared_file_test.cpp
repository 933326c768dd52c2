// Two writers of one file, as two processes sharing a log directory are: each
// WriterState holds its own descriptor, so the file's lock and its identity
// work between them as they do between processes.
#include "vesk/core/logger/writer.hpp"
#include "vesk/core/logger/writer_state.hpp"

#include "logger_test_util.hpp"

#include <gtest/gtest.h>

namespace vesk::core {
namespace {

using testing::file_size_or_zero;
using testing::read_file;
using testing::TempDir;

WriterSettings limited(std::uint64_t max_file_size, std::uint64_t buffer = 4096) {
    WriterSettings s;
    s.buffer_capacity = buffer;
    s.max_file_size = max_file_size;
    s.keep_rotated = 8;
    return s;
}

TEST(SharedFile, AFileRotatedByOneWriterIsLeftByTheOtherAtItsNextWriteOut) {
    TempDir dir;
    const auto path = dir.path() / "s" / "01-01.log";
    WriterState a(limited(20));
    WriterState b(limited(20));
    ASSERT_FALSE(b.write_record(path.native(), "b1\n"));
    b.flush_all();
    ASSERT_FALSE(a.write_record(path.native(), "a1 ......\n"));
    ASSERT_FALSE(a.write_record(path.native(), "a2 ......\n"));  // 23 bytes: rotated by a
    EXPECT_EQ(read_file(rotated_path(path, 1)), "b1\na1 ......\na2 ......\n");
    // b still holds the rotated file; its next lines go to the live one.
    ASSERT_FALSE(b.write_record(path.native(), "b2\n"));
    b.flush_all();
    EXPECT_EQ(read_file(path), "b2\n");
    EXPECT_EQ(read_file(rotated_path(path, 1)), "b1\na1 ......\na2 ......\n");
    EXPECT_EQ(b.counted_size(path), 3u);
}

TEST(SharedFile, TheSizeThatRotatesIsTheFilesOwnNotOneWritersCount) {
    TempDir dir;
    const auto path = dir.path() / "s" / "01-01.log";
    WriterState a(limited(30));
    WriterState b(limited(30));
    // Each writer alone stays under the limit; together they pass it.
    ASSERT_FALSE(a.write_record(path.native(), "a1 .........\n"));  // 13
    a.flush_all();
    ASSERT_FALSE(b.write_record(path.native(), "b1 .........\n"));  // 26 in the file
    b.flush_all();
    EXPECT_EQ(b.counted_size(path), 26u);
    ASSERT_FALSE(a.write_record(path.native(), "a2 .\n"));  // a counted 18, the file holds 31
    EXPECT_FALSE(std::filesystem::exists(rotated_path(path, 1)));
    a.flush_all();  // the write-out finds the file past the limit: rotated once, by a
    EXPECT_EQ(read_file(rotated_path(path, 1)), "a1 .........\nb1 .........\na2 .\n");
    EXPECT_FALSE(std::filesystem::exists(path));
    // b's write-out finds its file gone from the path and starts the next one:
    // nothing is rotated twice, no generation is skipped.
    ASSERT_FALSE(b.write_record(path.native(), "b2\n"));
    b.flush_all();
    EXPECT_EQ(read_file(path), "b2\n");
    EXPECT_FALSE(std::filesystem::exists(rotated_path(path, 2)));
}

TEST(SharedFile, ALineThatDidNotFitStartsTheFileAfterARotation) {
    TempDir dir;
    const auto path = dir.path() / "s" / "01-01.log";
    WriterState a(limited(30, /*buffer=*/8));
    WriterState b(limited(30, /*buffer=*/8));
    ASSERT_FALSE(b.write_record(path.native(), std::string(24, 'b') + "\n"));  // straight through
    ASSERT_FALSE(a.write_record(path.native(), "a1 ..\n"));                    // buffered
    // The buffer is full: it goes out, the file is past the limit and rotates,
    // and the new line is the first of the next file, not lost.
    ASSERT_FALSE(a.write_record(path.native(), "a2 ..\n"));
    EXPECT_EQ(read_file(rotated_path(path, 1)), std::string(24, 'b') + "\na1 ..\n");
    a.flush_all();
    EXPECT_EQ(read_file(path), "a2 ..\n");
}

TEST(SharedFile, AFileMovedAwayIsLeftAtTheNextWriteOut) {
    TempDir dir;
    const auto path = dir.path() / "s" / "01-01.log";
    WriterState a(limited(1 << 20));
    ASSERT_FALSE(a.write_record(path.native(), "before\n"));
    a.flush_all();
    std::filesystem::rename(path, dir.path() / "s" / "moved");
    ASSERT_FALSE(a.write_record(path.native(), "after\n"));
    a.flush_all();
    EXPECT_EQ(read_file(dir.path() / "s" / "moved"), "before\n");
    EXPECT_EQ(read_file(path), "after\n");
    // Asked to, it lets go of its files at once.
    ASSERT_FALSE(a.write_record(path.native(), "buffered\n"));
    a.reopen_all();
    EXPECT_EQ(a.open_count(), 0u);
    EXPECT_EQ(read_file(path), "after\nbuffered\n");
    EXPECT_EQ(file_size_or_zero(dir.path() / "s" / "moved"), 7u);
}

TEST(SharedFile, APathThatIsNotARegularFileIsRefusedWithoutWaiting) {
    TempDir dir;
    const auto fifo = dir.path() / "s" / "01-01.log";
    std::filesystem::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    WriterState a(limited(1 << 20));
    EXPECT_EQ(a.write_record(fifo.native(), "x\n"), not_a_regular_file());
    EXPECT_EQ(not_a_regular_file().message(), "not a regular file");
    EXPECT_FALSE(a.is_open(fifo));
    EXPECT_EQ(a.write_record(dir.path().native(), "x\n"),
              std::error_code(EISDIR, std::system_category()));
}

}  // namespace
}  // namespace vesk::core
