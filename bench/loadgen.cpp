// vesk_loadgen: HTTP/1.1 load over a Unix socket.
//
// Closed loop: N connections, each sends its next request as soon as the last
// answer is in. Open loop: requests are due at a fixed rate, and each latency is
// measured from the moment its request was due, not from when a connection got
// round to sending it, so a stalled server shows up in the percentiles instead of
// slowing the generator down with it (coordinated omission). Either loop is
// bounded by a request count, a duration, or both. `--fresh` opens a new
// connection per request; `--idle N` opens N keep-alive connections, sends one
// request on each and holds them open, for memory measurements.
//
// Prints one machine-readable line starting "LOADGEN" and a human table.
#include "http_framing.hpp"
#include "latency_stats.hpp"
#include "loadgen_report.hpp"

#include <fmt/core.h>
#include <sys/resource.h>
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <list>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Stream = asio::local::stream_protocol;
using vesk::bench::Counters;
using vesk::bench::ResponseFramer;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Each connection reads into a buffer of this size; large answers need fewer reads.
constexpr std::size_t read_buffer_bytes = 256 * 1024;
// Idle connections read one small answer each; a thousand of them need no more.
constexpr std::size_t idle_read_buffer_bytes = 16 * 1024;
// Connects refused for a full listen queue are retried this often, this far apart.
constexpr int max_connect_retries = 2000;
constexpr auto connect_backoff = std::chrono::milliseconds(1);
// Latency samples reserved per thread up front (8 MB), so recording seldom reallocates.
constexpr std::size_t reserve_samples = 1 << 20;

struct Options {
    std::string socket;
    std::string method = "POST";
    std::string path = "/rpc";
    std::string body;
    std::string body_file;
    std::string content_type = "application/json";
    std::vector<std::string> headers;
    unsigned connections = 16;
    unsigned threads = 1;
    double rate = 0;
    std::uint64_t requests = 0;
    double duration_s = 0;
    double grace_s = 10;
    bool fresh = false;
    unsigned idle = 0;
    double hold_s = 5;
    bool quiet = false;
    std::string label;
};

std::string build_request(const Options& o, const std::string& body) {
    std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n", o.method, o.path);
    if (!body.empty() || o.method == "POST" || o.method == "PUT") {
        if (!o.content_type.empty()) {
            r += fmt::format("Content-Type: {}\r\n", o.content_type);
        }
        r += fmt::format("Content-Length: {}\r\n", body.size());
    }
    for (const auto& h : o.headers) {
        r += h;
        r += "\r\n";
    }
    if (o.fresh) {
        r += "Connection: close\r\n";
    }
    r += "\r\n";
    r += body;
    return r;
}

enum class Outcome { answered, stale, failed };

// One thread's share of the load: its own io_context, connections and counters,
// so nothing is shared between threads until the results are merged.
class Worker {
  public:
    Worker(const Options& o, const std::string& request, unsigned index, unsigned connections,
           std::uint64_t quota, Clock::time_point start)
        : opt_(o),
          request_(request),
          endpoint_(o.socket),
          index_(index),
          connections_(connections),
          quota_(quota),
          start_(start),
          watchdog_(ioc_) {
        counters.latency_ns.reserve(reserve_samples);
    }

    void run() {
        active_ = connections_;
        if (opt_.duration_s > 0) {
            watchdog_.expires_at(start_ + to_duration(opt_.duration_s + opt_.grace_s));
            asio::co_spawn(ioc_, watchdog(), asio::detached);
        }
        for (unsigned i = 0; i < connections_; ++i) {
            if (opt_.idle > 0) {
                asio::co_spawn(ioc_, idle_connection(), asio::detached);
            } else {
                asio::co_spawn(ioc_, connection(), asio::detached);
            }
        }
        ioc_.run();
    }

    Counters counters;

  private:
    static Clock::duration to_duration(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // The time the next request is due, or nothing when the run is over.
    std::optional<Clock::time_point> claim() {
        if (stopping_ || issued_ >= quota_) {
            return std::nullopt;
        }
        Clock::time_point due = Clock::now();
        if (opt_.rate > 0) {
            // Slot k of thread w is due at (k * threads + w) / rate: the threads
            // interleave into one schedule at the total rate.
            const double at = (static_cast<double>(issued_) * opt_.threads + index_) / opt_.rate;
            due = start_ + to_duration(at);
        }
        if (opt_.duration_s > 0 && due >= start_ + to_duration(opt_.duration_s)) {
            return std::nullopt;
        }
        ++issued_;
        return due;
    }

    // A Unix socket whose listen queue is full refuses a non-blocking connect
    // with EAGAIN instead of queueing it. Asio takes EAGAIN for "in progress"
    // and reports success once the socket is writable, so the socket is asked
    // for its peer: none means refused for now, so wait a little and knock again.
    asio::awaitable<boost::system::error_code> connect(Stream::socket& sock) {
        asio::steady_timer backoff(ioc_);
        for (int attempt = 0;; ++attempt) {
            auto [ec] = co_await sock.async_connect(endpoint_, use_tuple);
            if (!ec) {
                sock.remote_endpoint(ec);
            }
            if (!ec || attempt >= max_connect_retries ||
                (ec != asio::error::not_connected && ec != asio::error::try_again)) {
                co_return ec;
            }
            boost::system::error_code ignored;
            sock.close(ignored);
            backoff.expires_after(connect_backoff);
            co_await backoff.async_wait(use_tuple);
        }
    }

    asio::awaitable<Outcome> exchange(Stream::socket& sock, bool& open, std::vector<char>& buf,
                                      ResponseFramer& framer) {
        if (!open) {
            auto ec = co_await connect(sock);
            if (ec) {
                boost::system::error_code ignored;
                sock.close(ignored);
                co_return Outcome::failed;
            }
            open = true;
            ++counters.connects;
        }
        const auto close = [&] {
            boost::system::error_code ignored;
            sock.close(ignored);
            open = false;
        };
        auto [wec, written] = co_await asio::async_write(sock, asio::buffer(request_), use_tuple);
        (void)written;
        if (wec) {
            close();
            co_return Outcome::stale;
        }
        framer.reset();
        std::size_t received = 0;
        for (;;) {
            auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
            if (n > 0) {
                received += n;
                const std::size_t used = framer.feed(std::string_view(buf.data(), n));
                if (framer.done() && used < n) {
                    close();  // bytes after the answer: the peer sent more than it was asked
                    co_return Outcome::failed;
                }
            }
            if (framer.done() || framer.bad()) {
                break;
            }
            if (rec == asio::error::eof) {
                framer.finish_at_eof();
                break;
            }
            if (rec) {
                close();
                co_return received == 0 ? Outcome::stale : Outcome::failed;
            }
        }
        if (framer.bad()) {
            close();
            co_return received == 0 ? Outcome::stale : Outcome::failed;
        }
        if (opt_.fresh || !framer.keep_alive()) {
            close();
        }
        co_return Outcome::answered;
    }

    void record(Outcome out, const ResponseFramer& framer, Clock::time_point due) {
        const auto now = Clock::now();
        if (out != Outcome::answered) {
            ++counters.errors;
            return;
        }
        const int status = framer.status();
        if (status / 100 == 2) {
            ++counters.ok;
        } else {
            ++counters.non2xx;
            counters.last_status = status;
        }
        counters.body_bytes += framer.body_bytes();
        counters.latency_ns.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - due).count()));
        counters.last_done = now;
    }

    asio::awaitable<void> connection() {
        Stream::socket sock(ioc_);
        sockets_.push_back(&sock);
        std::vector<char> buf(read_buffer_bytes);
        ResponseFramer framer;
        asio::steady_timer pacing(ioc_);
        bool open = false;
        while (const auto due = claim()) {
            if (opt_.rate > 0 && *due > Clock::now()) {
                pacing.expires_at(*due);
                co_await pacing.async_wait(use_tuple);
                if (stopping_) {
                    break;
                }
            }
            const auto sent = opt_.rate > 0 ? *due : Clock::now();
            const bool reused = open;
            Outcome out = co_await exchange(sock, open, buf, framer);
            if (out == Outcome::stale && reused && !stopping_) {
                // The server closed an idle keep-alive connection just as the
                // request went out: that is not a failed request, so try once more.
                out = co_await exchange(sock, open, buf, framer);
            }
            record(out, framer, sent);
        }
        boost::system::error_code ignored;
        sock.close(ignored);
        std::erase(sockets_, &sock);
        if (--active_ == 0) {
            watchdog_.cancel();
        }
    }

    // One request on a new keep-alive connection, then the connection is held open.
    asio::awaitable<void> idle_connection() {
        Stream::socket& sock = held_.emplace_back(ioc_);
        std::vector<char> buf(idle_read_buffer_bytes);
        ResponseFramer framer;
        bool open = false;
        const auto sent = Clock::now();
        const Outcome out = co_await exchange(sock, open, buf, framer);
        record(out, framer, sent);
        if (--active_ > 0) {
            co_return;
        }
        // The last connection is in: report, hold everything for a while, close.
        fmt::print("READY connections={} ok={} errors={}\n", held_.size(), counters.ok,
                   counters.errors + counters.non2xx);
        std::fflush(stdout);
        asio::steady_timer hold(ioc_);
        hold.expires_after(to_duration(opt_.hold_s));
        co_await hold.async_wait(use_tuple);
        for (auto& s : held_) {
            boost::system::error_code ignored;
            s.close(ignored);
        }
        watchdog_.cancel();
    }

    // Ends the run when answers are still missing long after its end.
    asio::awaitable<void> watchdog() {
        auto [ec] = co_await watchdog_.async_wait(use_tuple);
        if (ec) {
            co_return;  // every connection finished in time
        }
        stopping_ = true;
        for (auto* s : sockets_) {
            boost::system::error_code ignored;
            s->close(ignored);
        }
    }

    const Options& opt_;
    const std::string& request_;
    asio::io_context ioc_{1};
    Stream::endpoint endpoint_;
    unsigned index_;
    unsigned connections_;
    std::uint64_t quota_;
    Clock::time_point start_;
    asio::steady_timer watchdog_;
    std::uint64_t issued_ = 0;
    unsigned active_ = 0;
    bool stopping_ = false;
    std::vector<Stream::socket*> sockets_;
    std::list<Stream::socket> held_;
};

void raise_fd_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

std::uint64_t share(std::uint64_t total, unsigned parts, unsigned index) {
    return total / parts + (index < total % parts ? 1 : 0);
}

int run(Options& o) {
    if (!o.body_file.empty()) {
        std::ifstream in(o.body_file, std::ios::binary);
        if (!in) {
            fmt::print(stderr, "vesk_loadgen: cannot read {}\n", o.body_file);
            return 2;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        o.body = ss.str();
    }
    if (o.requests == 0 && o.duration_s <= 0 && o.idle == 0) {
        fmt::print(stderr, "vesk_loadgen: give --requests, --duration or --idle\n");
        return 2;
    }
    raise_fd_limit();
    const std::string request = build_request(o, o.body);
    const unsigned conns = o.idle > 0 ? o.idle : o.connections;
    // Idle connections are opened by one thread, so that one READY line reports them all.
    o.threads = o.idle > 0 ? 1 : std::max(1u, std::min(o.threads, conns));

    const auto start = Clock::now();
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned t = 0; t < o.threads; ++t) {
        // Without a count, a thread's quota is unbounded and the duration ends it.
        const std::uint64_t quota = o.requests > 0 ? share(o.requests, o.threads, t)
                                                   : std::numeric_limits<std::uint64_t>::max();
        workers.push_back(std::make_unique<Worker>(
            o, request, t, static_cast<unsigned>(share(conns, o.threads, t)), quota, start));
    }
    std::vector<std::thread> threads;
    for (auto& w : workers) {
        threads.emplace_back([&w] { w->run(); });
    }
    for (auto& t : threads) {
        t.join();
    }

    Counters all;
    Clock::time_point last = start;
    for (auto& w : workers) {
        auto& c = w->counters;
        all.ok += c.ok;
        all.non2xx += c.non2xx;
        all.errors += c.errors;
        all.connects += c.connects;
        all.body_bytes += c.body_bytes;
        if (c.last_status != 0) {
            all.last_status = c.last_status;
        }
        all.latency_ns.insert(all.latency_ns.end(), c.latency_ns.begin(), c.latency_ns.end());
        last = std::max(last, c.last_done);
    }
    // A closed run is timed to its last answer; an open run to the end of its
    // schedule at least, so a rate below the target is visible as such.
    double elapsed = std::chrono::duration<double>(last - start).count();
    if (o.rate > 0 && o.duration_s > 0) {
        elapsed = std::max(elapsed, o.duration_s);
    }
    vesk::bench::report({o.label, o.connections, o.threads, o.rate, o.fresh, o.idle, o.quiet}, all,
                        elapsed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"HTTP/1.1 load generator over a Unix socket", "vesk_loadgen"};
    app.add_option("--socket", o.socket, "Unix socket to connect to")->required();
    app.add_option("--method", o.method, "HTTP method")->capture_default_str();
    app.add_option("--path", o.path, "request target")->capture_default_str();
    app.add_option("--body", o.body, "request body text");
    app.add_option("--body-file", o.body_file, "file holding the request body");
    app.add_option("--content-type", o.content_type, "Content-Type of the body (empty: none)")
        ->capture_default_str();
    app.add_option("-H,--header", o.headers, "extra header line, e.g. 'X-A: 1'");
    app.add_option("-c,--connections", o.connections, "concurrent connections")
        ->capture_default_str();
    app.add_option("-t,--threads", o.threads, "generator threads")->capture_default_str();
    app.add_option("-r,--rate", o.rate, "open loop: requests per second in total (0: closed loop)")
        ->capture_default_str();
    app.add_option("-n,--requests", o.requests, "stop after this many requests");
    app.add_option("-d,--duration", o.duration_s, "stop after this many seconds");
    app.add_option("--grace", o.grace_s, "seconds to wait for answers after the duration")
        ->capture_default_str();
    app.add_flag("--fresh", o.fresh, "a new connection per request (sends Connection: close)");
    app.add_option("--idle", o.idle, "open this many connections, one request each, and hold them");
    app.add_option("--hold", o.hold_s, "seconds to hold idle connections open")
        ->capture_default_str();
    app.add_option("--label", o.label, "free text echoed in the LOADGEN line (no spaces)");
    app.add_flag("-q,--quiet", o.quiet, "print only the LOADGEN line");
    CLI11_PARSE(app, argc, argv);
    return run(o);
}
