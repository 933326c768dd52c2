/*
 * A small HTTP server on a Unix socket for tests, with helpers to build answers and run
 * coroutines. Its one thread accepts a connection, reads a request, records it, asks the responder
 * what to send and closes the connection before accepting the next. The responder's answer may be
 * bytes to write, silence, or nothing at all, which just closes the connection. The test's thread
 * shares the recorded requests under a mutex, and the stop flag and piece size as atomics.
 */
#include "fake_rpc_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

namespace vesk::testing {
namespace {

constexpr std::size_t read_chunk = 64 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Works on a lowercased copy, as header names ignore case. The leading line break in the search
// keeps a longer name that ends the same way from matching. strtoul skips the space and stops at
// the carriage return, so "Content-Length: 12" gives 12; without the header the body counts as
// empty.
std::size_t content_length(std::string_view head) {
    const std::string h = lower(head);
    const auto at = h.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    return std::strtoul(h.c_str() + at + std::strlen("\r\ncontent-length:"), nullptr, 10);
}

// How often a held connection looks whether the server is going.
constexpr int hold_poll_ms = 20;

// Long enough for the reader to take each piece on its own.
constexpr auto piece_pause = std::chrono::microseconds(200);

// A piece_size of 0 offers all the remaining bytes at once. With 4, ten bytes go out as 4, 4 and
// 2, with a pause after each. send may take fewer than asked, so the loop advances by what it
// reports.
void write_all(int fd, std::string_view bytes, std::size_t piece_size) {
    while (!bytes.empty()) {
        const std::size_t want =
            piece_size == 0 ? bytes.size() : std::min(piece_size, bytes.size());
        // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE could end
        // the test process.
        const ssize_t n = ::send(fd, bytes.data(), want, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        if (piece_size != 0)
            std::this_thread::sleep_for(piece_pause);
    }
}

}  // namespace

FakeRpcServer::FakeRpcServer(std::string socket_path, Responder responder)
    : path_(std::move(socket_path)), responder_(std::move(responder)) {
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, because the copy below includes the terminating null.
    if (path_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
    }
    // Started last, once the socket listens, so a client can connect as soon as the constructor
    // returns.
    thread_ = std::thread([this] { serve(); });
}

// The flag comes first, so that a held connection lets go. The thread is joined before the
// descriptor is closed, since serve() still uses it until then.
FakeRpcServer::~FakeRpcServer() {
    stopping_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
}

std::vector<RecordedRequest> FakeRpcServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Connections are served strictly in turn, so a held one keeps later clients waiting in the
// backlog.
void FakeRpcServer::serve() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        handle(fd);
        ::close(fd);
    }
}

// Reads and drops whatever arrives. The poll timeout bounds how long a stop goes unnoticed, to
// about 20 ms.
void FakeRpcServer::hold(int fd) {
    char buffer[read_chunk];
    while (!stopping_.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, hold_poll_ms) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return;  // the client has gone
    }
}

// A client that leaves before the blank line is not recorded. One that leaves during the body is,
// with the part that came.
void FakeRpcServer::handle(int fd) {
    std::string data;
    char buffer[read_chunk];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    request.head = data.substr(0, head_end + 4);
    const std::size_t want = content_length(request.head);
    // With the blank line found at 100 and a length of 12, this reads until 116 bytes are there.
    while (data.size() < head_end + 4 + want) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = data.substr(head_end + 4);
    request.raw = data;
    {
        // Recorded before the responder runs, so a test that has its answer also finds the
        // request. The lock ends before that call, so a slow responder does not block requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    std::optional<std::string> answer = responder_(request);
    if (answer == silence) {
        hold(fd);
    } else if (answer) {
        write_all(fd, *answer, piece_size_.load());
    }
}

std::string http_answer(unsigned status, std::string_view reason, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        status, reason, body.size(), body);
}

std::string rpc_result_answer(std::string_view result_json, std::uint64_t id) {
    // Doubled braces are fmt's escape for single ones. result_json goes in as it stands, so a text
    // result must bring its own quotes.
    return http_answer(200, "OK",
                       fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":{}}})", result_json, id));
}

// The HTTP status stays 200: the failure is in the envelope, not in the exchange.
std::string rpc_error_answer(std::int64_t code, std::string_view message, std::uint64_t id) {
    return http_answer(
        200, "OK",
        fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}"}},"id":{}}})", code,
                    message, id));
}

TempDir::TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vkXXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// run() returns once no work is left. The handler stores the task's exception, null on success, so
// it can be rethrown to the caller.
void run_to_completion(boost::asio::awaitable<void> task) {
    boost::asio::io_context context;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, std::move(task),
                          [&failure](std::exception_ptr e) { failure = std::move(e); });
    context.run();
    if (failure)
        std::rethrow_exception(failure);
}

void run_all_together(std::vector<boost::asio::awaitable<void>> tasks) {
    boost::asio::io_context context;
    std::exception_ptr failure;
    for (auto& task : tasks) {
        boost::asio::co_spawn(context, std::move(task), [&failure](std::exception_ptr e) {
            // Keeps the first failure only; the other tasks still run to their end. One thread
            // runs every handler, so failure needs no lock.
            if (e && !failure)
                failure = std::move(e);
        });
    }
    context.run();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace vesk::testing
