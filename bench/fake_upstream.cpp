// vesk_fake_upstream: a canned upstream for benchmarks. It reads requests
// (head and Content-Length body) and writes a fixed answer chosen by each
// request's JSON-RPC method (or by --payload). A request with `Connection:
// close` (or HTTP/1.0 without keep-alive) gets an answer that says so and the
// connection is closed after it; otherwise the answer is framed by its length
// alone and the connection waits for the next request. It opens nothing and
// computes nothing per request, so it is never what a benchmark measures.
//
// Each thread runs one epoll loop holding the shared listening socket with
// EPOLLEXCLUSIVE, so a client's connect wakes one idle thread, not every loop
// (a wake-up storm the connecting proxy would pay for), and the connections
// that thread accepted. Sockets are non-blocking and registered once,
// edge-triggered; a read happens only after epoll reported the socket
// readable, so no thread sits blocked in read() on a kept-alive connection.
//
// `GET /counters` answers the accepted connections and the answered requests
// so far, so that a benchmark can tell whether a client reuses connections,
// and the OpenRPC documents served. `GET /openrpc.json` (the proxy's start-up
// check of its method table) gets a document listing no methods; it is not
// among the answered requests, and a benchmark waits for it before counting
// connections.
#include "canned_payloads.hpp"
#include "request_framing.hpp"

#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using vesk::bench::RequestReader;

// A request body larger than this is not a benchmark request: drop the connection.
constexpr std::uint64_t max_request_body_bytes = 4 * 1024 * 1024;
constexpr std::size_t read_buffer_bytes = 64 * 1024;
constexpr int listen_backlog = 4096;
constexpr int events_per_wait = 64;

struct AnswerSet {
    std::string small;
    std::string search;
    std::string embedding;
};

struct Answers {
    AnswerSet closing;            // announce `Connection: close`
    AnswerSet kept;               // framed by length alone, the connection stays open
    std::string forced = "auto";  // --payload: the same answer whatever the method

    const std::string& for_method(std::string_view method, bool closes) const {
        const AnswerSet& set = closes ? closing : kept;
        const std::string_view name = forced == "auto" ? method : std::string_view(forced);
        if (name == "embed" || name == "embedding") {
            return set.embedding;
        }
        if (name == "search") {
            return set.search;
        }
        return set.small;
    }
};

// Per-thread counts, each on its own cache line.
struct alignas(64) Counters {
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> documents{0};
};

struct Totals {
    std::uint64_t served = 0;
    std::uint64_t accepted = 0;
    std::uint64_t documents = 0;
};

Totals add_up(const std::vector<Counters>& all) {
    Totals t;
    for (const auto& c : all) {
        t.served += c.served.load(std::memory_order_relaxed);
        t.accepted += c.accepted.load(std::memory_order_relaxed);
        t.documents += c.documents.load(std::memory_order_relaxed);
    }
    return t;
}

struct Conn {
    int fd = -1;
    RequestReader request{max_request_body_bytes};
    std::string unread;  // bytes read past the current request (pipelining)
    std::string owned;   // an answer built for this connection (counters)
    const std::string* answer = nullptr;
    std::size_t sent = 0;
    bool close_after = false;
    bool readable = false;
    bool writable = true;
};

class Worker {
  public:
    Worker(int listen_fd, const Answers& answers, std::vector<Counters>& all, Counters& mine)
        : listen_fd_(listen_fd),
          answers_(answers),
          all_(all),
          mine_(mine),
          buf_(read_buffer_bytes) {}

    void run() {
        epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.ptr = nullptr;  // the listening socket
        if (epoll_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
            fmt::print(stderr, "vesk_fake_upstream: epoll: {}\n", std::strerror(errno));
            std::_Exit(1);
        }
        epoll_event events[events_per_wait];
        for (;;) {
            const int n = ::epoll_wait(epoll_fd_, events, events_per_wait, -1);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.ptr == nullptr) {
                    accept_one();
                } else {
                    on_event(static_cast<Conn*>(events[i].data.ptr), events[i].events);
                }
            }
        }
    }

  private:
    void accept_one() {
        // EAGAIN: another loop took the connection; EMFILE and the like: the
        // listening socket stays readable and is tried again on the next wait.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        mine_.accepted.fetch_add(1, std::memory_order_relaxed);
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = conn.get();
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            return;
        }
        conn.release();  // owned by the loop until drop()
    }

    void on_event(Conn* c, std::uint32_t events) {
        if ((events & EPOLLERR) != 0) {
            drop(c);
            return;
        }
        if ((events & EPOLLOUT) != 0) {
            c->writable = true;
        }
        if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) {
            c->readable = true;
        }
        serve(c);
    }

    void drop(Conn* c) {
        ::close(c->fd);  // also leaves the epoll set
        delete c;
    }

    // Goes as far as the socket allows: finishes the answer being written,
    // answers every complete request already read, reads more.
    void serve(Conn* c) {
        for (;;) {
            if (c->answer != nullptr) {
                if (!c->writable) {
                    return;
                }
                const std::string& a = *c->answer;
                const ssize_t n =
                    ::send(c->fd, a.data() + c->sent, a.size() - c->sent, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EAGAIN) {
                        c->writable = false;
                        return;
                    }
                    drop(c);
                    return;
                }
                c->sent += static_cast<std::size_t>(n);
                if (c->sent < a.size()) {
                    continue;
                }
                if (c->answer != &c->owned) {
                    mine_.served.fetch_add(1, std::memory_order_relaxed);
                }
                c->answer = nullptr;
                if (c->close_after) {
                    drop(c);
                    return;
                }
                continue;
            }
            if (!c->unread.empty()) {
                c->unread.erase(0, c->request.feed(c->unread));
            }
            if (c->request.bad()) {
                drop(c);
                return;
            }
            if (c->request.complete()) {
                start_answer(c);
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
                drop(c);  // the client closed (or broke off) between or within requests
                return;
            }
            c->unread.append(buf_.data(), static_cast<std::size_t>(n));
        }
    }

    void start_answer(Conn* c) {
        const bool closes = c->request.wants_close();
        if (c->request.head().starts_with("GET /counters ")) {
            const Totals t = add_up(all_);
            c->owned = vesk::bench::http_answer(
                fmt::format(R"({{"accepted":{},"served":{},"documents":{}}})", t.accepted, t.served,
                            t.documents),
                closes);
            c->answer = &c->owned;
        } else if (c->request.head().starts_with("GET /openrpc.json ")) {
            mine_.documents.fetch_add(1, std::memory_order_relaxed);
            c->owned = vesk::bench::http_answer(
                R"({"openrpc":"1.2.6","info":{"title":"vesk_fake_upstream","version":"0"},)"
                R"("methods":[]})",
                closes);
            c->answer = &c->owned;
        } else {
            c->answer =
                &answers_.for_method(vesk::bench::find_json_method(c->request.body()), closes);
        }
        c->sent = 0;
        c->close_after = closes;
        c->request.reset();
    }

    int listen_fd_;
    int epoll_fd_ = -1;
    const Answers& answers_;
    std::vector<Counters>& all_;
    Counters& mine_;
    std::vector<char> buf_;
};

struct Options {
    std::string listen;
    unsigned threads = 64;
    std::string payload = "auto";
    std::size_t embedding_floats = vesk::bench::default_embedding_floats;
    std::string tenant = "bench";
    std::string dump;
};

void raise_fd_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

AnswerSet answer_set(const Options& o, bool closes) {
    return AnswerSet{
        vesk::bench::http_answer(vesk::bench::small_body(o.tenant), closes),
        vesk::bench::http_answer(vesk::bench::search_body(o.tenant), closes),
        vesk::bench::http_answer(vesk::bench::embedding_body(o.embedding_floats), closes)};
}

// The shared listening socket, non-blocking: a loop woken for a connection
// another loop took gets EAGAIN instead of waiting.
int listen_on(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        fmt::print(stderr, "vesk_fake_upstream: socket path too long: {}\n", path);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, listen_backlog) != 0) {
        fmt::print(stderr, "vesk_fake_upstream: cannot listen on {}: {}\n", path,
                   std::strerror(errno));
        return -1;
    }
    return fd;
}

int run(const Options& o) {
    if (o.payload != "auto" && o.payload != "small" && o.payload != "search" &&
        o.payload != "embedding") {
        fmt::print(stderr, "vesk_fake_upstream: unknown payload '{}'\n", o.payload);
        return 2;
    }
    Answers answers{answer_set(o, true), answer_set(o, false), o.payload};
    if (!o.dump.empty()) {
        // Prints one canned answer's body and exits: for checks and for peers.
        const std::string& a = answers.for_method(o.dump == "embedding" ? "embed" : o.dump, true);
        const std::string_view body = std::string_view(a).substr(a.find("\r\n\r\n") + 4);
        std::fwrite(body.data(), 1, body.size(), stdout);
        return 0;
    }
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
    std::vector<Counters> counters(threads);
    for (unsigned t = 0; t < threads; ++t) {
        std::thread([listen_fd, &answers, &counters, t] {
            Worker(listen_fd, answers, counters, counters[t]).run();
        }).detach();
    }
    fmt::print("LISTENING {} threads={} small={} search={} embedding={}\n", o.listen, threads,
               answers.closing.small.size(), answers.closing.search.size(),
               answers.closing.embedding.size());
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    ::unlink(o.listen.c_str());
    const Totals total = add_up(counters);
    fmt::print("SERVED {}\nACCEPTED {}\n", total.served, total.accepted);
    std::fflush(stdout);
    // The serving threads wait in epoll or are in a transfer; the process ends
    // without waiting for them.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Canned upstream for benchmarks: fixed answers, kept-alive connections",
                 "vesk_fake_upstream"};
    app.add_option("--listen", o.listen, "Unix socket to create");
    app.add_option("--threads", o.threads, "serving threads, each an epoll loop")
        ->capture_default_str();
    app.add_option("--payload", o.payload,
                   "auto (by JSON-RPC method: embed, search, else small), small, search, embedding")
        ->capture_default_str();
    app.add_option("--embedding-floats", o.embedding_floats, "floats in the embedding answer")
        ->capture_default_str();
    app.add_option("--tenant", o.tenant, "tenant prefix of the namespaces in the answers")
        ->capture_default_str();
    app.add_option("--dump", o.dump,
                   "print the body of one answer (small, search, embedding) and exit");
    CLI11_PARSE(app, argc, argv);
    if (o.listen.empty() && o.dump.empty()) {
        fmt::print(stderr, "vesk_fake_upstream: --listen is required\n");
        return 2;
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        fmt::print(stderr, "vesk_fake_upstream: {}\n", e.what());
        return 1;
    }
}
