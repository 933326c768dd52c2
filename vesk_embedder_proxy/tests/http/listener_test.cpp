// The listener in process: the peer policy at accept time (a peer whose uid
// is not allowed is closed without an answer) and the socket file's mode;
// and the Deadline its connections keep their time limits with.
#include "vesk/proxy/http/deadline.hpp"
#include "vesk/proxy/http/server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

asio::awaitable<HttpResponse> health() {
    co_return text_response(200, "ok");
}

class HealthOnly final : public Service {
  public:
    asio::awaitable<HttpResponse> answer(Route, HttpRequest,
                                         asio::local::stream_protocol::socket&) const override {
        return health();
    }
};

// Runs serve() with `peers` on its own thread until the fixture ends it
// with SIGTERM.
class Served {
  public:
    explicit Served(PeerPolicy peers) {
        char dir[] = "/tmp/vklXXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/p.sock";
        std::shared_ptr<const Service> service = std::make_shared<HealthOnly>();
        done_ = asio::co_spawn(io_, serve(path_, service, ClientLimits{}, {}, nullptr, peers),
                               asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
        for (int i = 0; i < 500 && !std::filesystem::exists(path_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Served() {
        ::kill(::getpid(), SIGTERM);
        EXPECT_TRUE(done_.get());
        // The signal set keeps swallowing signals for as long as the runtime
        // runs; the test's runtime ends here.
        io_.stop();
        thread_.join();
        std::filesystem::remove_all(dir_);
    }
    const std::string& path() const { return path_; }

    // What the listener answers to one request on a fresh connection.
    std::string exchange(const std::string& request) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        (void)!::write(fd, request.data(), request.size());
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return got;
    }

  private:
    asio::io_context io_;
    std::string dir_;
    std::string path_;
    std::future<vesk::Result<void>> done_;
    std::thread thread_;
};

const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(Listener, APeerWhoseUidIsNotAllowedIsClosedWithoutAnAnswer) {
    Served served(PeerPolicy{{::getuid() + 1}, std::nullopt});
    EXPECT_EQ(served.exchange(request), "");
}

TEST(Listener, AnAllowedPeerIsServed) {
    Served served(PeerPolicy{{::getuid() + 1, ::getuid()}, std::nullopt});
    EXPECT_TRUE(served.exchange(request).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(Listener, EveryoneIsServedWithoutAList) {
    Served served(PeerPolicy{});
    EXPECT_TRUE(served.exchange(request).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(Listener, TheSocketFileGetsItsModeBeforeServing) {
    Served served(PeerPolicy{{}, 0600});
    struct stat st {};
    ASSERT_EQ(::lstat(served.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(served.exchange(request).starts_with("HTTP/1.1 200 OK\r\n"));
}

struct Owner {
    int expired = 0;
    void on_deadline() { ++expired; }
};

TEST(Deadline, TellsItsOwnerOnceWhenTheLimitPasses) {
    asio::io_context io;
    Deadline deadline(io.get_executor());
    auto owner = std::make_shared<Owner>();
    deadline.set(std::chrono::milliseconds(5), owner);
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(owner->expired, 1);
}

TEST(Deadline, AMovedOrClearedLimitDoesNotExpire) {
    asio::io_context io;
    Deadline deadline(io.get_executor());
    auto moved = std::make_shared<Owner>();
    auto cleared = std::make_shared<Owner>();
    auto off = std::make_shared<Owner>();
    // Moved later: the timer wakes at the first deadline and waits again.
    deadline.set(std::chrono::milliseconds(5), moved);
    deadline.set(std::chrono::hours(1), moved);
    Deadline second(io.get_executor());
    second.set(std::chrono::milliseconds(5), cleared);
    second.clear();
    Deadline third(io.get_executor());
    third.set(std::chrono::milliseconds(0), off);  // zero is no limit
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(moved->expired, 0);
    EXPECT_EQ(cleared->expired, 0);
    EXPECT_EQ(off->expired, 0);
    deadline.cancel();
}

}  // namespace
}  // namespace vesk::proxy
