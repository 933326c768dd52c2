// Open files, their buffers, eviction and rotation of the writer thread.
#include "vesk/core/logger/writer_state.hpp"

#include "vesk/core/logger/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vesk::core {
namespace {

constexpr mode_t dir_mode = 0777;   // before the umask
constexpr mode_t file_mode = 0666;  // before the umask

// Call this right after the failing system call, since a later call may overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Metadata readable (symbolic links followed) counts as existing.
bool path_exists(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// mkdir -p: creates `dir` and every missing ancestor.
std::error_code make_dirs(const std::filesystem::path& dir) {
    // The parent of a bare file name is empty and stands for the current directory, so there is
    // nothing to create.
    if (dir.empty()) {
        return {};
    }
    if (::mkdir(dir.c_str(), dir_mode) == 0) {
        return {};
    }
    int err = errno;
    if (err == ENOENT) {
        const std::filesystem::path parent = dir.parent_path();
        // A path that is its own parent, such as the root, ends the recursion.
        if (parent == dir) {
            return {err, std::system_category()};
        }
        if (auto ec = make_dirs(parent)) {
            return ec;
        }
        if (::mkdir(dir.c_str(), dir_mode) == 0) {
            return {};
        }
        err = errno;
    }
    struct stat st;
    // mkdir also fails when the directory is already there, whether from before or because another
    // process has just made it. That counts as success, as does a symbolic link to a directory.
    // Otherwise the mkdir error is returned, not that of stat.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return {};
    }
    return {err, std::system_category()};
}

}  // namespace

// The values are matched by position, so their order here must follow WriterSettings.
WriterSettings writer_settings(const LoggerConfig& c) {
    return WriterSettings{c.flush_interval_ms, c.buffer_capacity, c.max_open_files,
                          c.max_file_size,     c.keep_rotated,    c.fsync_on_shutdown};
}

// The object owns fd and closes it on destruction. With capacity 0 there is no buffer, and append
// hands its data straight to write_fd.
BufferedFile::BufferedFile(int fd, std::size_t capacity)
    // Default-initialised: the pages are only touched as lines arrive.
    : fd_(fd), capacity_(capacity), buf_(capacity != 0 ? new char[capacity] : nullptr) {}

// The source is left with fd -1 and length 0, so its destructor neither writes nor closes the
// descriptor that has moved here.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      capacity_(other.capacity_),
      buf_(std::move(other.buf_)),
      len_(std::exchange(other.len_, 0)) {}

BufferedFile::~BufferedFile() {
    if (fd_ >= 0) {
        (void)flush();
        ::close(fd_);
    }
}

// write may accept only part of the data, so the loop continues from where it stopped. After an
// error, the part already accepted stays in the file.
std::error_code BufferedFile::write_fd(const char* p, std::size_t n) {
    while (n != 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        if (w == 0) {
            return std::make_error_code(std::errc::io_error);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

std::error_code BufferedFile::flush() {
    std::size_t done = 0;
    std::error_code ec;
    while (done < len_) {
        const ssize_t w = ::write(fd_, buf_.get() + done, len_ - done);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            ec = last_error();
            break;
        }
        if (w == 0) {
            ec = std::make_error_code(std::errc::io_error);
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    // What was not written stays buffered for the next attempt.
    std::memmove(buf_.get(), buf_.get() + done, len_ - done);
    len_ -= done;
    return ec;
}

// Data stays in order because older bytes are flushed before anything is written directly. With
// capacity 10 and 6 bytes held, 4 more fit; 5 more cause a flush and are then buffered; 10 cause a
// flush and bypass the buffer. If the flush fails, the new data is not taken.
std::error_code BufferedFile::append(std::string_view data) {
    if (len_ + data.size() > capacity_) {
        if (auto ec = flush()) {
            return ec;
        }
    }
    if (data.size() >= capacity_) {
        return write_fd(data.data(), data.size());
    }
    std::memcpy(buf_.get() + len_, data.data(), data.size());
    len_ += data.size();
    return {};
}

std::error_code BufferedFile::sync() {
    if (auto ec = flush()) {
        return ec;
    }
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) {
            return last_error();
        }
    }
    return {};
}

WriterState::WriterState(WriterSettings settings) : settings_(settings) {
    // With no file allowed open, a file would be closed before its write.
    settings_.max_open_files = std::max<std::uint64_t>(settings_.max_open_files, 1);
}

// The size includes bytes still in the buffer; a path that is not open gives 0, whatever is on
// disk.
std::uint64_t WriterState::counted_size(const std::filesystem::path& path) const {
    auto it = open_files_.find(path.native());
    return it == open_files_.end() ? 0 : it->second.size;
}

// splice relinks the node without invalidating iterators, so the stored lru_pos stays correct.
void WriterState::touch(Files::iterator it) {
    lru_.splice(lru_.begin(), lru_, it->second.lru_pos);
}

// Call this only for a path not yet in open_files_: try_emplace would keep the old entry, while
// lru_ would gain a second one. On failure ec is set and the end iterator returned.
WriterState::Files::iterator WriterState::open(std::string_view path_text, std::error_code& ec) {
    const std::filesystem::path path(path_text);
    if ((ec = make_dirs(path.parent_path()))) {
        return open_files_.end();
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, file_mode);
    if (fd < 0) {
        ec = last_error();
        return open_files_.end();
    }
    struct stat st;
    // Counting starts at the size on disk, so a file reopened after eviction or a restart still
    // rotates at the limit.
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    lru_.emplace_front(path_text);
    auto [it, inserted] = open_files_.try_emplace(
        std::string(path_text),
        OpenFile{BufferedFile(fd, settings_.buffer_capacity), size, lru_.begin()});
    (void)inserted;
    return it;
}

// The file just opened is at the front and the limit is at least 1, so the caller's iterator
// survives. With a limit of 2, opening A, B and C closes A, unless A was written to after B was
// opened.
void WriterState::evict_over_limit() {
    while (open_files_.size() > settings_.max_open_files) {
        open_files_.erase(lru_.back());  // writes out the buffer and closes
        lru_.pop_back();
    }
}

std::error_code WriterState::write_record(std::string_view path, std::string_view line) {
    auto it = open_files_.find(path);
    if (it != open_files_.end()) {
        touch(it);
    } else {
        std::error_code ec;
        it = open(path, ec);
        if (ec) {
            return ec;
        }
        evict_over_limit();
    }
    if (auto ec = it->second.file.append(line)) {
        return ec;
    }
    it->second.size += line.size();
    // The check follows the write, so a line is never split between files. With a limit of 100, a
    // file at 90 that takes a 15-byte line reaches 105 and rotates. rotate erases the entry, so
    // the iterator must not be used afterwards.
    if (it->second.size >= settings_.max_file_size) {
        return rotate(it);
    }
    return {};
}

std::error_code WriterState::rotate(Files::iterator it) {
    // The key dies with the map entry, so the path is copied first. lru_pos is stored in that
    // entry too, hence the list is trimmed before the erase.
    const std::filesystem::path path(it->first);
    lru_.erase(it->second.lru_pos);
    open_files_.erase(it);  // writes out the buffer and closes
    const std::uint64_t keep = settings_.keep_rotated;
    if (keep == 0) {
        return {};
    }
    if (const auto oldest = rotated_path(path, keep); path_exists(oldest)) {
        (void)::unlink(oldest.c_str());
    }
    // Going from the highest number down keeps a rename from overwriting a file not yet moved.
    // With keep 3, .3 is deleted, .2 becomes .3, .1 becomes .2, and the live file then becomes .1.
    // Only a failure of that last rename is reported.
    for (std::uint64_t n = keep; n >= 2; --n) {
        if (const auto from = rotated_path(path, n - 1); path_exists(from)) {
            (void)::rename(from.c_str(), rotated_path(path, n).c_str());
        }
    }
    if (path_exists(path) && ::rename(path.c_str(), rotated_path(path, 1).c_str()) != 0) {
        return last_error();
    }
    return {};
}

// Errors are dropped here, but bytes that could not be written stay buffered for a later flush.
void WriterState::flush_all() {
    for (auto& [path, file] : open_files_) {
        (void)file.file.flush();
    }
}

void WriterState::fsync_all() {
    for (auto& [path, file] : open_files_) {
        (void)file.file.sync();
    }
}

// Destroying the entries flushes and closes the files. Both containers are cleared together, as
// they must list the same paths.
void WriterState::close_all() {
    open_files_.clear();
    lru_.clear();
}

}  // namespace vesk::core
