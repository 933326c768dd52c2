// vesk_fake_upstream: a canned upstream for benchmarks. It reads one request
// (head and Content-Length body), writes a fixed answer chosen by the request's
// JSON-RPC method (or by --payload) and closes the connection. It opens nothing
// and computes nothing per request, so it is never what a benchmark measures.
//
// A pool of threads each blocks in accept() on the one listening socket and
// serves the connection it gets with blocking reads and writes. A blocking
// accept is an exclusive wait: a client's connect wakes exactly one idle thread.
// Event loops polling the listening socket would all be woken by every connect,
// and that wake-up storm is charged to the connecting process, the very proxy
// being measured.
#include "canned_payloads.hpp"
#include "http_framing.hpp"

#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Stream = asio::local::stream_protocol;
using vesk::bench::HeadReader;

// A request body larger than this is not a benchmark request: drop the connection.
constexpr std::uint64_t max_request_body_bytes = 4 * 1024 * 1024;
constexpr std::size_t read_buffer_bytes = 64 * 1024;
constexpr int listen_backlog = 4096;

struct Answers {
    std::string small;
    std::string search;
    std::string embedding;
    const std::string* forced = nullptr;  // --payload: the same answer whatever the method

    const std::string& for_method(std::string_view method) const {
        if (forced != nullptr) {
            return *forced;
        }
        if (method == "embed") {
            return embedding;
        }
        if (method == "search") {
            return search;
        }
        return small;
    }
};

// Per-thread count of answered requests, on its own cache line.
struct alignas(64) Served {
    std::atomic<std::uint64_t> count{0};
};

// Reads one request; returns its body, or nothing when the client broke off.
std::optional<std::string> read_request(Stream::socket& sock, std::vector<char>& buf) {
    HeadReader head;
    std::string body;
    std::uint64_t body_length = 0;
    bool have_head = false;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = sock.read_some(asio::buffer(buf), ec);
        if (ec) {
            return std::nullopt;
        }
        std::string_view data(buf.data(), n);
        if (!have_head) {
            data.remove_prefix(head.feed(data));
            if (head.too_long()) {
                return std::nullopt;
            }
            if (!head.complete()) {
                continue;
            }
            have_head = true;
            if (const auto length = vesk::bench::find_header(head.head(), "Content-Length")) {
                const auto v = vesk::bench::parse_unsigned(*length);
                if (!v || *v > max_request_body_bytes) {
                    return std::nullopt;
                }
                body_length = *v;
            }
            body.reserve(body_length);
        }
        body.append(data.substr(0, body_length - body.size()));
        if (body.size() >= body_length) {
            return body;
        }
    }
}

void serve(Stream::acceptor& acceptor, const Answers& answers, Served& served) {
    std::vector<char> buf(read_buffer_bytes);
    for (;;) {
        boost::system::error_code ec;
        Stream::socket sock = acceptor.accept(ec);
        if (ec) {
            continue;  // e.g. out of descriptors for a moment: keep serving the rest
        }
        const auto body = read_request(sock, buf);
        if (!body) {
            continue;
        }
        const std::string& answer = answers.for_method(vesk::bench::find_json_method(*body));
        asio::write(sock, asio::buffer(answer), ec);
        if (!ec) {
            served.count.fetch_add(1, std::memory_order_relaxed);
        }
        sock.close(ec);
    }
}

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

int run(const Options& o) {
    Answers answers;
    answers.small = vesk::bench::http_answer(vesk::bench::small_body(o.tenant));
    answers.search = vesk::bench::http_answer(vesk::bench::search_body(o.tenant));
    answers.embedding = vesk::bench::http_answer(vesk::bench::embedding_body(o.embedding_floats));
    if (o.payload == "small") {
        answers.forced = &answers.small;
    } else if (o.payload == "search") {
        answers.forced = &answers.search;
    } else if (o.payload == "embedding") {
        answers.forced = &answers.embedding;
    } else if (o.payload != "auto") {
        fmt::print(stderr, "vesk_fake_upstream: unknown payload '{}'\n", o.payload);
        return 2;
    }
    if (!o.dump.empty()) {
        // Prints one canned answer's body and exits: for checks and for peers.
        const std::string& a = answers.for_method(o.dump == "embedding" ? "embed" : o.dump);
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

    asio::io_context ioc(1);
    ::unlink(o.listen.c_str());
    Stream::acceptor first(ioc);
    first.open(Stream());
    first.bind(Stream::endpoint(o.listen));
    first.listen(listen_backlog);
    const unsigned threads = std::max(1u, o.threads);
    std::vector<std::unique_ptr<Stream::acceptor>> acceptors;
    for (unsigned t = 0; t < threads; ++t) {
        // Each thread blocks on its own descriptor of the one listening socket.
        const int fd = ::dup(first.native_handle());
        if (fd < 0) {
            fmt::print(stderr, "vesk_fake_upstream: dup failed\n");
            return 1;
        }
        acceptors.push_back(std::make_unique<Stream::acceptor>(ioc, Stream(), fd));
    }
    std::vector<Served> served(threads);
    for (unsigned t = 0; t < threads; ++t) {
        std::thread([&a = *acceptors[t], &answers, &s = served[t]] {
            serve(a, answers, s);
        }).detach();
    }
    fmt::print("LISTENING {} threads={} small={} search={} embedding={}\n", o.listen, threads,
               answers.small.size(), answers.search.size(), answers.embedding.size());
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    ::unlink(o.listen.c_str());
    std::uint64_t total = 0;
    for (const auto& s : served) {
        total += s.count.load(std::memory_order_relaxed);
    }
    fmt::print("SERVED {}\n", total);
    std::fflush(stdout);
    // The serving threads are blocked in accept or in a transfer; the process
    // ends without waiting for them.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Canned upstream for benchmarks: one answer per connection", "vesk_fake_upstream"};
    app.add_option("--listen", o.listen, "Unix socket to create");
    app.add_option("--threads", o.threads, "serving threads (each serves one connection at a time)")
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
