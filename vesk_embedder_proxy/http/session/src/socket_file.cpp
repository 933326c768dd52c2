// The socket file: created with its parents, bound and given its mode before
// it listens, and removed at the end only while it is still this process's.
// Plain POSIX calls, no runtime.
#include "vesk/proxy/http/server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vesk::proxy {
namespace {

// sun_path holds 108 bytes including the terminating NUL.
constexpr std::size_t sun_path_capacity = sizeof(sockaddr_un::sun_path);

}  // namespace

vesk::Result<Listener> bind_listener(const std::string& path, std::optional<mode_t> mode) {
    namespace fs = std::filesystem;
    auto failure = [&path](const std::string& reason) {
        return make_error(fmt::format("cannot bind {}: {}", path, reason));
    };
    auto system_error = [&](int err) { return failure(std::system_category().message(err)); };

    // An empty path would bind an unnamed abstract socket nobody can reach.
    if (path.empty())
        return make_error("--listen must not be empty");
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return failure(ec.message());
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());  // a stale socket; errors show up as a bind failure
    }
    if (path.size() >= sun_path_capacity)
        return make_error("path must be shorter than SUN_LEN");

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return system_error(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    // The mode is set before the socket listens: until then nobody can
    // connect, so nobody gets in under the umask's mode. A negative backlog
    // is capped by the kernel at its configured maximum.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        (mode && ::chmod(path.c_str(), *mode) != 0) || ::listen(fd, -1) != 0) {
        const int err = errno;
        ::close(fd);
        return system_error(err);
    }
    Listener listener{fd};
    if (::lstat(path.c_str(), &st) == 0) {
        listener.device = st.st_dev;
        listener.inode = st.st_ino;
    }
    return listener;
}

void remove_own_socket(const std::string& path, const Listener& listener) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return;
    if (st.st_dev == listener.device && st.st_ino == listener.inode)
        ::unlink(path.c_str());
}

}  // namespace vesk::proxy
