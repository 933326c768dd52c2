// The writer's open files, buffers, eviction and rotation, driven directly
// (no thread) so every step can be checked on disk.
#include "vesk/core/logger/writer.hpp"
#include "vesk/core/logger/writer_state.hpp"

#include "logger_test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vesk::core {
namespace {

using testing::file_size_or_zero;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The defaults are roomy (1 MiB per file, 128 open files, a 4096-byte buffer), so a few short
// lines neither rotate, evict nor fill a buffer. Each test lowers just the limit it studies, and
// settings not named here keep their own defaults.
WriterSettings small(std::uint64_t max_file_size = 1 << 20, std::uint64_t keep = 8,
                     std::uint64_t max_open = 128, std::uint64_t buffer = 4096) {
    WriterSettings s;
    s.buffer_capacity = buffer;
    s.max_open_files = max_open;
    s.max_file_size = max_file_size;
    s.keep_rotated = keep;
    return s;
}

// Returns the error code as it is. A zero code converts to false, so `ASSERT_FALSE(put(...))`
// means the record was accepted, not that it has reached the disk.
std::error_code put(WriterState& w, const std::filesystem::path& p, std::string_view line) {
    return w.write_record(p.native(), line);
}

TEST(WriterState, CreatesDirectoriesAndAppendsThroughTheBuffer) {
    TempDir dir;
    // Each dot in the source name becomes a directory level, and the timestamp gives the file
    // name: "a.b" on 7 March ends up as a/b/03-07.log.
    const auto path = compose_path(dir.path(), "a.b", testing::march_7_2025).value();
    WriterState w(small());
    ASSERT_FALSE(put(w, path, "one\n"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));
    EXPECT_EQ(path, dir.path() / "a" / "b" / "03-07.log");
    // Created at once, written out only when flushed.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(file_size_or_zero(path), 0u);
    ASSERT_FALSE(put(w, path, "two\n"));
    w.flush_all();
    EXPECT_EQ(read_file(path), "one\ntwo\n");
    EXPECT_TRUE(w.is_open(path));
    // The count covers every byte accepted for the file, 4 + 4 here.
    EXPECT_EQ(w.counted_size(path), 8u);
}

TEST(WriterState, CreatesFilesWithTheUsualModes) {
    TempDir dir;
    // The umask belongs to the whole process, so it is fixed just for the call that creates the
    // directories and the file, then put back. With 022, a file asked for as 0666 comes out as
    // 0644 and a directory asked for as 0777 as 0755.
    const mode_t old = ::umask(022);
    WriterState w(small());
    const auto path = dir.path() / "x" / "y" / "01-01.log";
    ASSERT_FALSE(put(w, path, "l\n"));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(WriterState, BufferFillsThenWritesOutAndBigLinesGoStraightThrough) {
    TempDir dir;
    const auto path = dir.path() / "s" / "01-01.log";
    // A 16-byte buffer holds one 11-byte line but not two (22 bytes). That forces the buffer out
    // on the second line, and the third, at 41 bytes, is larger than the whole buffer.
    WriterState w(small(1 << 20, 8, 128, /*buffer=*/16));
    ASSERT_FALSE(put(w, path, "0123456789\n"));  // 11 bytes, buffered
    EXPECT_EQ(file_size_or_zero(path), 0u);
    ASSERT_FALSE(put(w, path, "abcdefghij\n"));  // does not fit: first one out
    EXPECT_EQ(read_file(path), "0123456789\n");
    const std::string big(40, 'x');
    ASSERT_FALSE(put(w, path, big + "\n"));  // buffer out, then straight through
    EXPECT_EQ(read_file(path), "0123456789\nabcdefghij\n" + big + "\n");
    // 11 + 11 + 41 bytes: lines that bypass the buffer are counted like the buffered ones.
    EXPECT_EQ(w.counted_size(path), 63u);
}

TEST(WriterState, AppendsToAnExistingFileAndCountsItsSize) {
    TempDir dir;
    const auto path = dir.path() / "s" / "03-07.log";
    write_file(path, std::string(60, 'o') + "\n");  // 61 bytes from a previous run
    WriterState w(small(/*max_file_size=*/100, /*keep=*/2));
    ASSERT_FALSE(put(w, path, std::string(29, 'a') + "\n"));  // 91 bytes
    // 61 bytes found on disk plus 30 new ones. If counting began at zero on opening, the next line
    // would bring it to 40 rather than 101 and the file would not rotate.
    EXPECT_EQ(w.counted_size(path), 91u);
    EXPECT_FALSE(std::filesystem::exists(rotated_path(path, 1)));
    ASSERT_FALSE(put(w, path, std::string(9, 'b') + "\n"));  // 101: rotated
    EXPECT_FALSE(w.is_open(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    // No flush is needed before reading: rotation writes the buffer out before the file gets its
    // new name, so the renamed file is complete, including the line that crossed the limit.
    EXPECT_EQ(read_file(rotated_path(path, 1)), std::string(60, 'o') + "\n" + std::string(29, 'a') +
                                                    "\n" + std::string(9, 'b') + "\n");
}

TEST(WriterState, RotationShiftsGenerationsAndDeletesTheOldest) {
    TempDir dir;
    const auto path = dir.path() / "s" / "03-07.log";
    constexpr std::uint64_t keep = 3;
    // Fills every slot that may be kept, so that the coming rotation has to drop one.
    for (std::uint64_t n = 1; n <= keep; ++n) {
        write_file(rotated_path(path, n), "gen" + std::to_string(n) + "\n");
    }
    WriterState w(small(/*max_file_size=*/20, keep));
    ASSERT_FALSE(put(w, path, "first line\n"));  // 11 bytes
    EXPECT_TRUE(std::filesystem::exists(path));
    // The limit is checked after the write: 11 + 10 = 21 reaches 20, so the crossing line stays
    // with the older one in generation 1 and is not split off into the next file.
    ASSERT_FALSE(put(w, path, "crossing!\n"));  // 21 bytes: past the limit
    EXPECT_EQ(read_file(rotated_path(path, 1)), "first line\ncrossing!\n");
    EXPECT_EQ(read_file(rotated_path(path, 2)), "gen1\n");
    EXPECT_EQ(read_file(rotated_path(path, 3)), "gen2\n");  // gen3 was deleted
    EXPECT_FALSE(std::filesystem::exists(rotated_path(path, 4)));
    EXPECT_FALSE(std::filesystem::exists(path));
    // The next line starts a fresh live file.
    ASSERT_FALSE(put(w, path, "fresh\n"));
    w.flush_all();
    EXPECT_EQ(read_file(path), "fresh\n");
    // Counting restarts with the new live file: 6 bytes, not 21 + 6.
    EXPECT_EQ(w.counted_size(path), 6u);
}

TEST(WriterState, RotationAtExactlyTheLimitAndWithGaps) {
    TempDir dir;
    const auto path = dir.path() / "s" / "01-01.log";
    // Generation 2 stands alone, so the shift has to pass over missing files without reporting an
    // error.
    write_file(rotated_path(path, 2), "old2\n");  // no .1 and no .3
    WriterState w(small(/*max_file_size=*/10, /*keep=*/3));
    // Reaching the limit is enough to rotate; it need not be exceeded.
    ASSERT_FALSE(put(w, path, "123456789\n"));  // exactly 10 bytes
    EXPECT_EQ(read_file(rotated_path(path, 1)), "123456789\n");
    EXPECT_FALSE(std::filesystem::exists(rotated_path(path, 2)));
    EXPECT_EQ(read_file(rotated_path(path, 3)), "old2\n");
    // Second rotation: 1 moves to 2, the live file becomes 1, and whatever is in slot 3 goes. The
    // empty slot 2 does not spare old2, since every generation moves up by one whether or not
    // there is a gap above it.
    ASSERT_FALSE(put(w, path, "abcdefghi\n"));
    EXPECT_EQ(read_file(rotated_path(path, 1)), "abcdefghi\n");
    EXPECT_EQ(read_file(rotated_path(path, 2)), "123456789\n");
    EXPECT_FALSE(std::filesystem::exists(rotated_path(path, 3)));  // old2 was the oldest
}

TEST(WriterState, KeepZeroReopensTheSameFile) {
    TempDir dir;
    const auto path = dir.path() / "s" / "01-01.log";
    // With nothing to keep, reaching the limit closes the file but leaves its name and content
    // alone, so no line is lost.
    WriterState w(small(/*max_file_size=*/5, /*keep=*/0));
    ASSERT_FALSE(put(w, path, "aaaaa\n"));
    EXPECT_FALSE(w.is_open(path));  // closed, not renamed
    EXPECT_EQ(read_file(path), "aaaaa\n");
    ASSERT_FALSE(put(w, path, "b\n"));
    EXPECT_FALSE(std::filesystem::exists(rotated_path(path, 1)));
    // Readable without a flush: the reopened file starts at 6 bytes, so 2 more make 8, again past
    // the limit of 5, and it is closed once more.
    EXPECT_EQ(read_file(path), "aaaaa\nb\n");
}

TEST(WriterState, EvictsTheLeastRecentlyWritten) {
    TempDir dir;
    const auto p = [&](int i) { return dir.path() / ("s" + std::to_string(i)) / "01-01.log"; };
    // Order of use from here on, least recent first: 1 2 3; after x4, 2 3 4; after y2, 3 4 2;
    // after x5, 4 2 5; after y1, 2 5 1. Each new file closes the one at the front.
    WriterState w(small(1 << 20, 8, /*max_open=*/3));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_FALSE(put(w, p(i), "x" + std::to_string(i) + "\n"));
    }
    EXPECT_EQ(w.open_count(), 3u);
    ASSERT_FALSE(put(w, p(4), "x4\n"));  // s1 is the least recent
    EXPECT_EQ(w.open_count(), 3u);
    EXPECT_FALSE(w.is_open(p(1)));
    EXPECT_EQ(read_file(p(1)), "x1\n");      // written out on close
    EXPECT_EQ(file_size_or_zero(p(2)), 0u);  // still buffered
    // s2 is already open, so this write only makes it the most recent. If eviction went by order
    // of opening, s2 rather than s3 would be closed next.
    ASSERT_FALSE(put(w, p(2), "y2\n"));      // now s3 is the least recent
    ASSERT_FALSE(put(w, p(5), "x5\n"));
    EXPECT_FALSE(w.is_open(p(3)));
    EXPECT_TRUE(w.is_open(p(2)));
    EXPECT_TRUE(w.is_open(p(4)));
    // Writing to an evicted file reopens it and appends.
    ASSERT_FALSE(put(w, p(1), "y1\n"));
    EXPECT_TRUE(w.is_open(p(1)));
    EXPECT_FALSE(w.is_open(p(4)));
    w.flush_all();
    EXPECT_EQ(read_file(p(1)), "x1\ny1\n");
    EXPECT_EQ(read_file(p(2)), "x2\ny2\n");
}

TEST(WriterState, EvictionAt129SourcesWithTheDefaultLimit) {
    TempDir dir;
    WriterState w(WriterSettings{});
    const auto p = [&](int i) { return dir.path() / ("s" + std::to_string(i)) / "01-01.log"; };
    // Sources 0 to 127 fill the default limit of 128 exactly, without an eviction. The 129th,
    // p(128), then closes p(0), the oldest.
    for (int i = 0; i < 128; ++i) {
        ASSERT_FALSE(put(w, p(i), "l\n"));
    }
    EXPECT_EQ(w.open_count(), 128u);
    EXPECT_TRUE(w.is_open(p(0)));
    ASSERT_FALSE(put(w, p(128), "l\n"));
    EXPECT_EQ(w.open_count(), 128u);
    EXPECT_FALSE(w.is_open(p(0)));
    EXPECT_TRUE(w.is_open(p(1)));
}

TEST(WriterState, ZeroOpenFilesIsTakenAsOne) {
    TempDir dir;
    // A limit of zero must still leave room for the file being written, so each new path closes
    // the previous one.
    WriterState w(small(1 << 20, 8, /*max_open=*/0));
    ASSERT_FALSE(put(w, dir.path() / "a" / "f.log", "a\n"));
    ASSERT_FALSE(put(w, dir.path() / "b" / "f.log", "b\n"));
    EXPECT_EQ(w.open_count(), 1u);
    w.flush_all();
    // This line went out when b took the single place; `flush_all` had only b left to write.
    EXPECT_EQ(read_file(dir.path() / "a" / "f.log"), "a\n");
    EXPECT_EQ(read_file(dir.path() / "b" / "f.log"), "b\n");
}

TEST(WriterState, UnwritableRootIsAnErrorAndTheNextRecordTriesAgain) {
    TempDir dir;
    const auto root = dir.path() / "root";
    // A regular file where a directory is needed makes creation fail with ENOTDIR even for a
    // privileged user, which removing permissions would not do.
    write_file(root, "not a directory\n");
    const auto path = compose_path(root, "a.b", 0).value();
    WriterState w(small());
    const std::error_code ec = put(w, path, "l\n");
    // Error codes compare by category as well as by value, so the writer has to report the errno
    // in the system category.
    EXPECT_EQ(ec, std::error_code(ENOTDIR, std::system_category()));
    // A failed open leaves no entry behind, so the next record for this path starts from the
    // beginning, directories included.
    EXPECT_FALSE(w.is_open(path));
    std::filesystem::remove(root);
    ASSERT_FALSE(put(w, path, "again\n"));
    w.flush_all();
    EXPECT_EQ(read_file(path), "again\n");
}

TEST(WriterState, CloseAllWritesEverythingOut) {
    TempDir dir;
    WriterSettings s = small();
    s.fsync_on_shutdown = true;
    WriterState w(s);
    ASSERT_FALSE(put(w, dir.path() / "a" / "f.log", "a\n"));
    ASSERT_FALSE(put(w, dir.path() / "b" / "f.log", "b\n"));
    w.fsync_all();
    // `fsync_all` writes the buffers out before syncing, as the line can be read here without a
    // `flush_all`. The writer stays usable afterwards, as the next record shows.
    EXPECT_EQ(read_file(dir.path() / "a" / "f.log"), "a\n");
    ASSERT_FALSE(put(w, dir.path() / "a" / "f.log", "c\n"));
    w.close_all();
    EXPECT_EQ(w.open_count(), 0u);
    EXPECT_EQ(read_file(dir.path() / "a" / "f.log"), "a\nc\n");
}

}  // namespace
}  // namespace vesk::core
