// Open files, their buffers, eviction and rotation of the writer thread.
#include "vesk/core/logger/writer_state.hpp"

#include "vesk/core/logger/writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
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
// How often a write-out reopens a path that keeps naming another file than the
// one just opened (other processes rotating it in between) before it writes
// to the one it holds.
constexpr int max_reopen_attempts = 8;

class LogFileCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "vesk-logger"; }
    std::string message(int) const override { return "not a regular file"; }
};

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

// Opens `path` for appending, creating it (and its directories) when
// missing. Opening never waits: a FIFO without a reader fails at once, one
// with a reader, or any other file that is not a regular one, is refused.
int open_log_file(const std::filesystem::path& path, std::error_code& ec) {
    if ((ec = make_dirs(path.parent_path()))) {
        return -1;
    }
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, file_mode);
    if (fd < 0) {
        ec = errno == ENXIO ? not_a_regular_file() : last_error();
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ec = not_a_regular_file();
        ::close(fd);
        return -1;
    }
    // Regular files ignore it, but writes should not depend on that.
    (void)::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

// Advisory and shared by every process that writes the file the same way. A
// file system without locks (or an interrupted wait) leaves the write
// unlocked, as it was before locking existed.
bool lock_file(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void unlock_file(int fd) {
    (void)::flock(fd, LOCK_UN);
}

// Whether `path` still names the open file `fd`.
bool names_file(const std::filesystem::path& path, int fd) {
    struct stat by_path;
    struct stat held;
    return ::stat(path.c_str(), &by_path) == 0 && ::fstat(fd, &held) == 0 &&
           by_path.st_dev == held.st_dev && by_path.st_ino == held.st_ino;
}

std::uint64_t file_size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::error_code not_a_regular_file() {
    static const LogFileCategory category;
    return {1, category};
}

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

void BufferedFile::replace_fd(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::error_code BufferedFile::write_direct(std::string_view data) {
    const char* p = data.data();
    std::size_t n = data.size();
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

void BufferedFile::buffer(std::string_view data) {
    std::memcpy(buf_.get() + len_, data.data(), data.size());
    len_ += data.size();
}

WriterState::WriterState(WriterSettings settings) : settings_(settings) {
    // With no file allowed open, a file would be closed before its write.
    settings_.max_open_files = std::max<std::uint64_t>(settings_.max_open_files, 1);
}

WriterState::~WriterState() {
    close_all();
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

WriterState::Files::iterator WriterState::open(std::string_view path_text, std::error_code& ec) {
    const int fd = open_log_file(std::filesystem::path(path_text), ec);
    if (fd < 0) {
        return open_files_.end();
    }
    lru_.emplace_front(path_text);
    auto [it, inserted] = open_files_.try_emplace(
        std::string(path_text),
        OpenFile{BufferedFile(fd, settings_.buffer_capacity), file_size(fd), lru_.begin()});
    (void)inserted;
    return it;
}

WriterState::Files::iterator WriterState::close(Files::iterator it) {
    (void)write_out(it);  // errors ignored, as for any write-out on close
    lru_.erase(it->second.lru_pos);
    return open_files_.erase(it);
}

void WriterState::evict_over_limit() {
    while (open_files_.size() > settings_.max_open_files) {
        close(open_files_.find(lru_.back()));
    }
}

WriterState::WriteOut WriterState::write_out(Files::iterator it, std::string_view direct) {
    BufferedFile& file = it->second.file;
    if (file.buffered() == 0 && direct.empty()) {
        return {};
    }
    const std::filesystem::path path(it->first);
    // Lock the file held, then make sure the path still names it: a file
    // renamed under our lock would be one that we rotated ourselves.
    bool locked = lock_file(file.fd());
    for (int attempt = 0; attempt < max_reopen_attempts && !names_file(path, file.fd());
         ++attempt) {
        if (locked) {
            unlock_file(file.fd());
        }
        std::error_code ec;
        const int fd = open_log_file(path, ec);
        if (fd < 0) {
            return {ec, false};  // the bytes stay buffered for the next attempt
        }
        file.replace_fd(fd);
        locked = lock_file(fd);
    }
    WriteOut out;
    out.ec = file.flush();
    if (!out.ec && !direct.empty()) {
        out.ec = file.write_direct(direct);
    }
    const std::uint64_t size = file_size(file.fd());
    it->second.size = size + file.buffered();
    if (!out.ec && size >= settings_.max_file_size) {
        out.rotated = true;
        out.ec = rotate_locked(path);
    }
    if (locked) {
        unlock_file(file.fd());
    }
    return out;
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
    OpenFile& open_file = it->second;
    WriteOut out;
    bool written = false;
    if (!open_file.file.fits(line.size())) {
        // The buffer goes out first; a line as large as the buffer goes
        // straight through behind it.
        written = line.size() >= open_file.file.capacity();
        out = write_out(it, written ? line : std::string_view());
        if (out.ec) {
            return out.ec;
        }
        if (out.rotated) {
            lru_.erase(it->second.lru_pos);
            open_files_.erase(it);
            // The file that took the buffer is gone: the line starts the next one.
            return written ? std::error_code() : write_record(path, line);
        }
    }
    if (!written) {
        open_file.file.buffer(line);
        open_file.size += line.size();
    }
    // The line that reaches the limit is in the file before it rotates.
    if (open_file.size >= settings_.max_file_size) {
        out = write_out(it);
    }
    if (out.rotated) {
        lru_.erase(it->second.lru_pos);
        open_files_.erase(it);
    }
    return out.ec;
}

std::error_code WriterState::rotate_locked(const std::filesystem::path& path) {
    const std::uint64_t keep = settings_.keep_rotated;
    if (keep == 0) {
        return {};  // closed only: the next record appends to the same file
    }
    if (const auto oldest = rotated_path(path, keep); path_exists(oldest)) {
        (void)::unlink(oldest.c_str());
    }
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

void WriterState::flush_all() {
    for (auto it = open_files_.begin(); it != open_files_.end();) {
        if (write_out(it).rotated) {
            lru_.erase(it->second.lru_pos);
            it = open_files_.erase(it);
        } else {
            ++it;
        }
    }
}

void WriterState::fsync_all() {
    flush_all();
    for (auto& [path, file] : open_files_) {
        while (::fsync(file.file.fd()) != 0 && errno == EINTR) {
        }
    }
}

void WriterState::close_all() {
    for (auto it = open_files_.begin(); it != open_files_.end();) {
        it = close(it);
    }
    lru_.clear();
}

}  // namespace vesk::core
