#pragma once
// The writer thread's own state: a bounded set of open files, each with its
// own write buffer, least recently written closed first, and rotation of a
// file that reaches the size limit. Single-threaded; owned by "vesk-logger".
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

// An append-only file descriptor with a fixed-size buffer in front of it.
class BufferedFile {
  public:
    BufferedFile(int fd, std::size_t capacity);
    ~BufferedFile();  // writes out the buffer (errors ignored) and closes
    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    BufferedFile& operator=(BufferedFile&&) = delete;

    // Buffers `data`, writing the buffer out first when it would not fit; data
    // at least as large as the buffer goes straight to the file.
    std::error_code append(std::string_view data);
    std::error_code flush();
    std::error_code sync();  // flush, then fsync (retried on EINTR)
    std::size_t buffered() const { return len_; }

  private:
    std::error_code write_fd(const char* p, std::size_t n);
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

    // Appends one line to its file, opening (and creating) the file when it
    // is not open; rotates the file once it reaches the size limit. Files are
    // told apart by their path text, which the sink composes the same way for
    // every record of a file.
    std::error_code write_record(std::string_view path, std::string_view line);
    void flush_all();
    void fsync_all();
    // Closes every file after writing out its buffer.
    void close_all();

    const WriterSettings& settings() const { return settings_; }
    std::size_t open_count() const { return open_files_.size(); }
    bool is_open(const std::filesystem::path& path) const {
        return open_files_.contains(path.native());
    }
    // Bytes counted for an open file: its size when opened plus every byte since.
    std::uint64_t counted_size(const std::filesystem::path& path) const;

  private:
    struct OpenFile {
        BufferedFile file;
        std::uint64_t size;
        std::list<std::string>::iterator lru_pos;
    };
    using Files = std::unordered_map<std::string, OpenFile, PathTextHash, std::equal_to<>>;

    Files::iterator open(std::string_view path, std::error_code& ec);
    void touch(Files::iterator it);
    void evict_over_limit();
    std::error_code rotate(Files::iterator it);

    WriterSettings settings_;
    Files open_files_;
    std::list<std::string> lru_;  // most recently written first
};

}  // namespace vesk::core
