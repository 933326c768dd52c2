#pragma once
// One event loop of the floor pass-through (see floor.cpp): its clients, the
// upstream connection of each exchange in flight, and its pool of idle
// upstream connections.
#include "request_framing.hpp"

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::bench {

class FloorLoop {
  public:
    FloorLoop(int listen_fd, const sockaddr_un& upstream, std::size_t keepalive);
    FloorLoop(const FloorLoop&) = delete;
    FloorLoop& operator=(const FloorLoop&) = delete;
    ~FloorLoop();

    // Serves until the process ends.
    [[noreturn]] void run();

  private:
    struct Client;
    struct Upstream;
    // What an epoll event points at: the listening socket (nullptr), a client
    // or an upstream connection.
    struct Endpoint {
        bool is_upstream = false;
        bool closed = false;  // events still queued for it in this batch are ignored
        int fd = -1;
        bool readable = false;
        bool writable = true;
    };

    void accept_one();
    void on_event(Endpoint* e, std::uint32_t events);
    bool add(Endpoint* e);
    // Moves the client's conversation on as far as its sockets allow.
    void drive(Client* c);
    // The relay of the exchange in flight; false when it failed.
    bool relay(Client* c);
    bool start_exchange(Client* c);
    Upstream* take_upstream();
    void finish_exchange(Client* c);
    bool flush_to_client(Client* c);
    void close_client(Client* c);
    void close_upstream(Upstream* u);
    void bury(Endpoint* e);

    int listen_fd_;
    int epoll_fd_ = -1;
    sockaddr_un upstream_addr_;
    std::size_t keepalive_;
    std::vector<Upstream*> idle_;       // pooled upstream connections
    std::vector<Endpoint*> graveyard_;  // freed after the batch of events
    std::vector<char> buf_;
};

}  // namespace vesk::bench
