// vesk_floor: the floor under every proxy in the benchmarks. A minimal HTTP/1.1
// pass-through for exactly the benchmark's traffic: clients on kept-alive
// connections send Content-Length framed requests; each goes to the upstream
// socket and the answer, Content-Length framed, is relayed back as it arrives
// (status line and content type copied, nothing parsed or rewritten in the
// body). What it costs is close to the least a proxy on this kernel can cost.
//
// Each thread runs one epoll loop. The shared listening socket is in every
// loop with EPOLLEXCLUSIVE (a connect wakes one loop); every other descriptor
// is registered once, edge-triggered for reading and writing, and never
// modified. With --keepalive 0 each exchange opens a fresh upstream connection
// and asks the upstream to close it; with --keepalive N a loop keeps up to N
// idle upstream connections and reuses them. Anything outside that traffic
// (chunked or unframed answers, an upstream that fails) ends the client's
// connection instead of being handled.
#include "floor_loop.hpp"

#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int listen_backlog = 4096;

struct Options {
    std::string listen;
    std::string upstream;
    unsigned threads = 1;
    std::size_t keepalive = 0;
};

int listen_on(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        fmt::print(stderr, "vesk_floor: socket path too long: {}\n", path);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    // Non-blocking: a loop woken for a connection another loop took gets EAGAIN.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, listen_backlog) != 0) {
        fmt::print(stderr, "vesk_floor: cannot listen on {}: {}\n", path, std::strerror(errno));
        return -1;
    }
    return fd;
}

void raise_fd_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int run(const Options& o) {
    sockaddr_un upstream{};
    if (o.upstream.empty() || o.upstream.size() >= sizeof upstream.sun_path) {
        fmt::print(stderr, "vesk_floor: bad upstream socket path '{}'\n", o.upstream);
        return 2;
    }
    upstream.sun_family = AF_UNIX;
    o.upstream.copy(upstream.sun_path, sizeof upstream.sun_path - 1);
    raise_fd_limit();

    // SIGINT and SIGTERM are taken by the main thread alone, with sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const int listen_fd = listen_on(o.listen);
    if (listen_fd < 0) {
        return 1;
    }
    const unsigned threads = std::max(1u, o.threads);
    for (unsigned t = 0; t < threads; ++t) {
        std::thread([listen_fd, upstream, keep = o.keepalive] {
            vesk::bench::FloorLoop(listen_fd, upstream, keep).run();
        }).detach();
    }
    fmt::print("LISTENING {} threads={} keepalive={}\n", o.listen, threads, o.keepalive);
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    ::unlink(o.listen.c_str());
    // The loops wait in epoll; the process ends without waiting for them.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Minimal epoll pass-through for the benchmark's traffic", "vesk_floor"};
    app.add_option("--listen", o.listen, "Unix socket to create")->required();
    app.add_option("--upstream", o.upstream, "Unix socket of the upstream")->required();
    app.add_option("--threads", o.threads, "event loops, one thread each")->capture_default_str();
    app.add_option("--keepalive", o.keepalive,
                   "idle upstream connections kept per loop (0: a fresh one per exchange)")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    return run(o);
}
