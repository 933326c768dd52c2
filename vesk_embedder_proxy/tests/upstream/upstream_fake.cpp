/*
 * Plays a scripted HTTP server on a Unix socket in its own temporary directory. One background
 * thread takes connections in turn and pairs each with the next script entry, so the order of the
 * client's calls decides which answer each gets. The thread records requests and peer closes under
 * a mutex and signals a condition variable, which the waiting methods use from the test's thread.
 * Destruction stops the accept loop and joins the thread before the socket and directory go.
 */
#include "upstream/upstream_fake.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vesk::proxy::testing {
namespace {

constexpr auto piece_pause = std::chrono::milliseconds(2);
constexpr std::size_t recv_size = 65536;

std::string make_temp_dir() {
    std::string templ = "/tmp/vkuXXXXXX";
    // mkdtemp replaces the six X's in place, so the returned string is the real directory name.
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a departed peer
        // into an error return; otherwise SIGPIPE could end the test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The request's head and, when it announces one, its Content-Length body.
std::string read_request(int fd) {
    std::string data;
    char buf[recv_size];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto at = data.find("Content-Length: ");
                // A match past the head is body data and is ignored. For "Content-Length: 2" the
                // number starts 16 characters on, giving need = 2; without the header need stays 0
                // and the head alone completes the request.
                if (at != std::string::npos && at < head_end)
                    need = std::strtoull(data.c_str() + at + 16, nullptr, 10);
                head_end += 4;
            }
        }
        if (head_end != std::string::npos && data.size() >= head_end + need)
            return data;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

ScriptedAnswer answer(std::string bytes) {
    return ScriptedAnswer{{std::move(bytes)}};
}

// Offsets 0 and bytes.size() leave one piece empty; a larger offset makes substr throw.
ScriptedAnswer split_answer(const std::string& bytes, std::size_t offset) {
    return ScriptedAnswer{{bytes.substr(0, offset), bytes.substr(offset)}};
}

// Each line in headers must bring its own CRLF. No length is added here, so the body then ends
// where the connection closes.
std::string http_answer(std::string_view body, std::string_view status, std::string_view headers) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\n";
    out += headers;
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

FakeUpstream::FakeUpstream(std::vector<ScriptedAnswer> script)
    : dir_(make_temp_dir()), path_(dir_ + "/u.sock") {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is 21 characters plus the terminator, well within sun_path.
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fake upstream cannot listen on " + path_);
    // Started only once the socket listens, so a client can connect as soon as the constructor
    // returns, even before the first accept.
    thread_ = std::thread(&FakeUpstream::serve, this, std::move(script));
}

FakeUpstream::~FakeUpstream() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes a pending accept
    // Also waits for a connection in progress: an answer held until the peer closes ends only when
    // the client lets go.
    thread_.join();
    ::close(listen_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> FakeUpstream::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeUpstream::wait_for_requests(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before sleeping, so an earlier notification is not
    // missed.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeUpstream::wait_for_peer_close(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return peer_closes_ > 0; });
}

void FakeUpstream::serve(std::vector<ScriptedAnswer> script) {
    for (const ScriptedAnswer& a : script) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        serve_one(fd, a);
        ::close(fd);
    }
}

void FakeUpstream::serve_one(int fd, const ScriptedAnswer& a) {
    if (a.before == ScriptedAnswer::Before::CloseUnread) {
        // Wait until the request is in our queue, then close without reading
        // it: the kernel reports that to the peer as a reset.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5000);
        return;
    }
    std::string request = read_request(fd);
    {
        std::lock_guard lock(mutex_);
        // Recorded before any answer byte goes out, so a client holding its answer finds its
        // request here.
        requests_.push_back(std::move(request));
    }
    changed_.notify_all();
    for (const std::string& piece : a.pieces) {
        write_all(fd, piece);
        // The pause makes it likely that the client reads each piece separately.
        if (a.pieces.size() > 1)
            std::this_thread::sleep_for(piece_pause);
    }
    if (a.after == ScriptedAnswer::After::HoldUntilPeerCloses) {
        char buf[recv_size];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        {
            std::lock_guard lock(mutex_);
            ++peer_closes_;
        }
        changed_.notify_all();
    }
}

std::string missing_socket_path() {
    return "/tmp/vku-absent-" + std::to_string(::getpid()) + "/u.sock";
}

}  // namespace vesk::proxy::testing
