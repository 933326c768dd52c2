#include "floor_loop.hpp"

#include "floor_framing.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace vesk::bench {
namespace {

// A request body larger than this is not a benchmark request: drop the client.
constexpr std::uint64_t max_request_body_bytes = 4 * 1024 * 1024;
// Large reads: a 1.3 MB answer in about six reads instead of twenty (a fifth
// less CPU per embedding answer than with 64 KiB).
constexpr std::size_t read_buffer_bytes = 256 * 1024;
constexpr int events_per_wait = 64;
// Every connection is registered once with all it will ever wait for.
constexpr std::uint32_t connection_events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// Events on an idle pooled upstream connection that end it: bytes nobody asked
// for, the upstream's close, an error.
constexpr std::uint32_t idle_ending_events = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// One send of `a` then `b`; bytes sent, or -1 with errno set.
ssize_t send_two(int fd, std::string_view a, std::string_view b) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()}};
    msghdr msg{};
    msg.msg_iov = a.empty() ? iov + 1 : iov;
    msg.msg_iovlen = a.empty() ? 1 : 2;
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

}  // namespace

struct FloorLoop::Upstream : Endpoint {
    Client* owner = nullptr;  // nullptr while pooled
    std::string request;      // head and body of the exchange
    std::size_t sent = 0;
    HeadReader head;
    std::optional<RelayHead> relay;  // set once the answer's head is in
    std::uint64_t remaining = 0;     // body bytes still to come
};

struct FloorLoop::Client : Endpoint {
    RequestReader request{max_request_body_bytes};
    std::string unread;      // bytes read past the current request
    std::string to_client;   // answer bytes the socket did not take yet
    Upstream* up = nullptr;  // the exchange in flight
    bool close_after = false;
};

FloorLoop::FloorLoop(int listen_fd, const sockaddr_un& upstream, std::size_t keepalive)
    : listen_fd_(listen_fd),
      upstream_addr_(upstream),
      keepalive_(keepalive),
      buf_(read_buffer_bytes) {}

FloorLoop::~FloorLoop() {
    if (epoll_fd_ >= 0) {
        ::close(epoll_fd_);
    }
}

void FloorLoop::run() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    if (epoll_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
        std::perror("vesk_floor: epoll");
        std::_Exit(1);
    }
    epoll_event events[events_per_wait];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd_, events, events_per_wait, -1);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                accept_one();
            } else {
                on_event(static_cast<Endpoint*>(events[i].data.ptr), events[i].events);
            }
        }
        for (Endpoint* e : graveyard_) {
            if (e->is_upstream) {
                delete static_cast<Upstream*>(e);
            } else {
                delete static_cast<Client*>(e);
            }
        }
        graveyard_.clear();
    }
}

bool FloorLoop::add(Endpoint* e) {
    epoll_event ev{};
    ev.events = connection_events;
    ev.data.ptr = e;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, e->fd, &ev) == 0;
}

void FloorLoop::accept_one() {
    // EAGAIN: another loop took the connection.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    auto* c = new Client;
    c->fd = fd;
    if (!add(c)) {
        ::close(fd);
        delete c;
    }
}

void FloorLoop::on_event(Endpoint* e, std::uint32_t events) {
    if (e->closed) {
        return;
    }
    if (e->is_upstream && static_cast<Upstream*>(e)->owner == nullptr) {
        // The event may be an old one, queued before the answer was read to its
        // end in this same batch: only what the socket holds now counts.
        char byte = 0;
        if ((events & idle_ending_events) != 0 &&
            !(::recv(e->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN)) {
            close_upstream(static_cast<Upstream*>(e));
        }
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        e->writable = true;
    }
    // An error or hang-up shows in the next read.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        e->readable = true;
    }
    drive(e->is_upstream ? static_cast<Upstream*>(e)->owner : static_cast<Client*>(e));
}

void FloorLoop::drive(Client* c) {
    for (;;) {
        if (!c->to_client.empty()) {
            if (!flush_to_client(c)) {
                close_client(c);
                return;
            }
            if (!c->to_client.empty()) {
                return;  // the rest goes when the client's socket has room
            }
        }
        if (c->up != nullptr) {
            if (!relay(c)) {
                close_client(c);
                return;
            }
            if (c->up != nullptr) {
                return;  // waiting for a socket
            }
            continue;  // the answer is complete: flush it, then the next request
        }
        if (c->close_after) {
            close_client(c);
            return;
        }
        if (!c->unread.empty()) {
            c->unread.erase(0, c->request.feed(c->unread));
        }
        if (c->request.bad()) {
            close_client(c);
            return;
        }
        if (c->request.complete()) {
            if (!start_exchange(c)) {
                close_client(c);
                return;
            }
            continue;
        }
        if (!c->readable) {
            return;
        }
        const ssize_t n = ::recv(c->fd, buf_.data(), buf_.size(), 0);
        if (n < 0 && errno == EAGAIN) {
            c->readable = false;
            return;
        }
        if (n <= 0) {
            close_client(c);
            return;
        }
        // Everything earlier was consumed, so the bytes go straight to the reader.
        std::string_view data(buf_.data(), static_cast<std::size_t>(n));
        data.remove_prefix(c->request.feed(data));
        c->unread.append(data);
    }
}

bool FloorLoop::start_exchange(Client* c) {
    Upstream* u = take_upstream();
    if (u == nullptr) {
        return false;
    }
    const std::string_view body = c->request.body();
    u->request = floor_upstream_head(body.size(), keepalive_ == 0);
    u->request += body;
    u->sent = 0;
    // A pooled connection ignored its events while idle: try the send, and an
    // EAGAIN waits for the next edge.
    u->writable = true;
    u->head.reset();
    u->relay.reset();
    u->remaining = 0;
    u->owner = c;
    c->up = u;
    c->close_after = c->request.wants_close();
    c->request.reset();
    return true;
}

FloorLoop::Upstream* FloorLoop::take_upstream() {
    if (!idle_.empty()) {
        Upstream* u = idle_.back();
        idle_.pop_back();
        return u;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    // A Unix-socket connect completes at once or fails (EAGAIN: backlog full).
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&upstream_addr_), sizeof upstream_addr_) !=
        0) {
        ::close(fd);
        return nullptr;
    }
    auto* u = new Upstream;
    u->is_upstream = true;
    u->fd = fd;
    if (!add(u)) {
        ::close(fd);
        delete u;
        return nullptr;
    }
    return u;
}

bool FloorLoop::relay(Client* c) {
    Upstream* u = c->up;
    for (;;) {
        if (u->sent < u->request.size()) {
            if (!u->writable) {
                return true;
            }
            const ssize_t n = ::send(u->fd, u->request.data() + u->sent,
                                     u->request.size() - u->sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                u->writable = false;
                return true;
            }
            if (n < 0) {
                return false;
            }
            u->sent += static_cast<std::size_t>(n);
            continue;
        }
        if (!c->to_client.empty() || !u->readable) {
            return true;  // the client takes what it has first, or nothing came yet
        }
        const ssize_t n = ::recv(u->fd, buf_.data(), buf_.size(), 0);
        if (n < 0 && errno == EAGAIN) {
            u->readable = false;
            return true;
        }
        if (n <= 0) {
            return false;  // closed or failed before the answer was complete
        }
        std::string_view data(buf_.data(), static_cast<std::size_t>(n));
        std::string_view head;
        if (!u->relay) {
            data.remove_prefix(u->head.feed(data));
            if (u->head.too_long()) {
                return false;
            }
            if (!u->head.complete()) {
                continue;
            }
            u->relay = floor_relay_head(u->head.head(), c->close_after);
            if (!u->relay) {
                return false;
            }
            u->remaining = u->relay->body_bytes;
            head = u->relay->client_head;
        }
        if (data.size() > u->remaining) {
            return false;  // bytes past the answer: not this traffic
        }
        u->remaining -= data.size();
        // The socket takes what it can; the rest waits in to_client.
        ssize_t taken = send_two(c->fd, head, data);
        if (taken < 0 && errno != EAGAIN) {
            return false;
        }
        taken = std::max<ssize_t>(taken, 0);
        const auto head_taken = std::min(head.size(), static_cast<std::size_t>(taken));
        c->to_client.append(head.substr(head_taken));
        c->to_client.append(data.substr(static_cast<std::size_t>(taken) - head_taken));
        if (!c->to_client.empty()) {
            c->writable = false;
        }
        if (u->remaining == 0) {
            finish_exchange(c);
            return true;
        }
    }
}

void FloorLoop::finish_exchange(Client* c) {
    Upstream* u = c->up;
    c->up = nullptr;
    u->owner = nullptr;
    if (keepalive_ > 0 && u->relay->upstream_keeps && idle_.size() < keepalive_) {
        idle_.push_back(u);
    } else {
        close_upstream(u);
    }
}

bool FloorLoop::flush_to_client(Client* c) {
    if (!c->writable) {
        return true;
    }
    const ssize_t n = ::send(c->fd, c->to_client.data(), c->to_client.size(), MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN) {
            c->writable = false;
            return true;
        }
        return false;
    }
    c->to_client.erase(0, static_cast<std::size_t>(n));
    if (!c->to_client.empty()) {
        c->writable = false;
    }
    return true;
}

void FloorLoop::close_client(Client* c) {
    if (c->up != nullptr) {
        c->up->owner = nullptr;
        bury(c->up);  // an exchange cut short: the connection is not reused
        c->up = nullptr;
    }
    bury(c);
}

void FloorLoop::close_upstream(Upstream* u) {
    if (u->owner == nullptr) {
        idle_.erase(std::remove(idle_.begin(), idle_.end(), u), idle_.end());
    }
    bury(u);
}

void FloorLoop::bury(Endpoint* e) {
    ::close(e->fd);  // also leaves the epoll set
    e->closed = true;
    graveyard_.push_back(e);
}

}  // namespace vesk::bench
