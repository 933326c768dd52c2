#pragma once
// The writer thread's own state: a bounded set of open files, each with its
// own write buffer, least recently written closed first, and rotation of a
// file that reaches the size limit. Single-threaded; owned by "vesk-logger".
//
// Several processes may write the same file (every tenant's proxy on a host
// logs to the same day's file). Whatever reaches a file is written under an
// advisory lock (flock) on it, after checking that its path still names the
// file held: a file that another process rotated away, or that someone moved,
// is reopened first, so every process appends to the live file. The size that
// decides rotation is read from the file itself under the same lock, so the
// file rotates once when it passes the limit, by whichever process writes
// next, and no generation is skipped or overwritten.
#include "vesk/core/logger/config.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace vesk::core {

struct WriterSettings {
    std::uint64_t flush_interval_ms = 100;
    std::uint64_t buffer_capacity = 262144;
    std::uint64_t max_open_files = 128;  // taken as at least 1
    std::uint64_t max_file_size = 268435456;
    std::uint64_t keep_rotated = 8;
    bool fsync_on_shutdown = false;
};
WriterSettings writer_settings(const LoggerConfig& config);

// The error of a log path that names something other than a regular file (a
// FIFO, a device): such a path is refused rather than waited on.
std::error_code not_a_regular_file();

// An append-only file descriptor with a fixed-size buffer in front of it. It
// only holds bytes; WriterState decides when and under which lock they go out.
class BufferedFile {
  public:
    BufferedFile(int fd, std::size_t capacity);
    ~BufferedFile();  // writes out the buffer (errors ignored) and closes
    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    BufferedFile& operator=(BufferedFile&&) = delete;

    // Whether `data` fits beside what is buffered.
    bool fits(std::size_t size) const { return len_ + size <= capacity_; }
    // Copies `data` into the buffer; it must fit.
    void buffer(std::string_view data);
    // Writes the buffer out; what was not written stays buffered.
    std::error_code flush();
    // Writes `data` straight to the file.
    std::error_code write_direct(std::string_view data);
    std::size_t buffered() const { return len_; }
    std::size_t capacity() const { return capacity_; }
    int fd() const { return fd_; }
    // Closes the file held and holds `fd` instead; the buffer stays.
    void replace_fd(int fd);

  private:
    int fd_;  // -1 once moved from
    std::size_t capacity_;
    std::unique_ptr<char[]> buf_;
    std::size_t len_ = 0;
};

struct PathTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view p) const { return std::hash<std::string_view>{}(p); }
};

class WriterState {
  public:
    explicit WriterState(WriterSettings settings);
    ~WriterState();
    WriterState(const WriterState&) = delete;
    WriterState& operator=(const WriterState&) = delete;

    // Appends one line to its file, opening (and creating) the file when it
    // is not open; rotates the file once it reaches the size limit. Files are
    // told apart by their path text, which the sink composes the same way for
    // every record of a file.
    std::error_code write_record(std::string_view path, std::string_view line);
    void flush_all();
    void fsync_all();
    // Closes every file after writing out its buffer.
    void close_all();
    // The same: the next record of each file opens its path anew, so a file
    // that was moved away (an outside log rotation) is let go of at once.
    void reopen_all() { close_all(); }

    const WriterSettings& settings() const { return settings_; }
    std::size_t open_count() const { return open_files_.size(); }
    bool is_open(const std::filesystem::path& path) const {
        return open_files_.contains(path.native());
    }
    // Bytes counted for an open file: its size when last written out (read
    // from the file, so other writers' bytes count) plus the bytes buffered.
    std::uint64_t counted_size(const std::filesystem::path& path) const;

  private:
    struct OpenFile {
        BufferedFile file;
        std::uint64_t size;
        std::list<std::string>::iterator lru_pos;
    };
    using Files = std::unordered_map<std::string, OpenFile, PathTextHash, std::equal_to<>>;

    // What a write-out did: its error, and whether the file was rotated (it
    // is then closed and must leave open_files).
    struct WriteOut {
        std::error_code ec;
        bool rotated = false;
    };

    Files::iterator open(std::string_view path, std::error_code& ec);
    void touch(Files::iterator it);
    void evict_over_limit();
    // Writes the buffer, then `direct`, to the live file under its lock, and
    // rotates it there when it has reached the size limit.
    WriteOut write_out(Files::iterator it, std::string_view direct = {});
    // Writes out and closes; returns the next file.
    Files::iterator close(Files::iterator it);
    std::error_code rotate_locked(const std::filesystem::path& path);

    WriterSettings settings_;
    Files open_files_;
    std::list<std::string> lru_;  // most recently written first
};

}  // namespace vesk::core
