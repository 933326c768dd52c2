#pragma once
// Idle kept-alive connections to the upstream, one pool per event loop: a
// service of the loop's I/O context, so the sockets it holds close with the
// loop, and the loop's own thread is the only one that touches them.
#include <boost/asio/execution_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "vesk/proxy/upstream/kept_connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::proxy {

class UpstreamPool final : public boost::asio::execution_context::service {
  public:
    using Socket = boost::asio::local::stream_protocol::socket;
    static inline boost::asio::execution_context::id id;

    explicit UpstreamPool(boost::asio::execution_context& context) : service(context) {}

    // The most recently kept connection to `path` that is still sound: the
    // upstream has not closed it and has sent nothing on it since its last
    // answer. Unsound ones found on the way are closed.
    std::optional<Socket> take(const std::string& path) {
        for (auto at = idle_.size(); at-- > 0;) {
            if (idle_[at].path != path)
                continue;
            Socket socket = std::move(idle_[at].socket);
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(at));
            if (sound(socket))
                return socket;
        }
        return std::nullopt;
    }

    // Keeps `socket` for the next exchange with `path`, unless `most` are
    // held already; then the oldest is closed.
    void give_back(std::string path, Socket socket, std::size_t most) {
        if (most == 0)
            return;
        if (idle_.size() >= most)
            idle_.erase(idle_.begin());
        idle_.push_back(Idle{std::move(path), std::move(socket)});
    }

    std::size_t idle_count() const noexcept { return idle_.size(); }

  private:
    struct Idle {
        std::string path;
        Socket socket;
    };

    // An idle connection is sound while a read would block: end of stream,
    // an error or early bytes (nothing was asked) all mean it is not.
    static bool sound(Socket& socket) {
        char byte = 0;
        const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    void shutdown() override { idle_.clear(); }

    std::vector<Idle> idle_;  // the most recently kept last
};

// A kept connection waiting for its answer's reader to keep it.
struct PoolSlot final : KeptConnection::Slot {
    using Socket = UpstreamPool::Socket;
    PoolSlot(UpstreamPool& pool, std::string path, Socket socket, std::size_t most)
        : pool(pool), path(std::move(path)), socket(std::move(socket)), most(most) {}
    void keep() override { pool.give_back(std::move(path), std::move(socket), most); }
    UpstreamPool& pool;
    std::string path;
    Socket socket;
    std::size_t most;
};

}  // namespace vesk::proxy
