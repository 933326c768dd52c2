// vesk_embedder_standin: a small, real stand-in for the shared embedding server,
// for tests, the demo and the benchmarks. One HTTP/1.1 request per Unix-socket
// connection, answered and closed; with --keep-alive, a connection whose client
// did not ask to close stays open for the next request. All Asio code of the
// stand-in is in this file.
#include "http.hpp"
#include "routes.hpp"
#include "socket_path.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace vesk::standin {
namespace {

// The thread that calls run() counts as one of these, so run() starts three more.
constexpr std::size_t worker_threads = 4;
constexpr std::size_t read_chunk_bytes = 64 * 1024;
constexpr int listen_backlog = 128;
// One byte of sun_path is kept for the terminating zero. On Linux the field has 108 bytes, which
// leaves 107 for the path.
constexpr std::size_t max_socket_path_bytes = sizeof(sockaddr_un::sun_path) - 1;
// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so a peer that hangs up is an ordinary result to test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ServeContext {
    const Routes* routes;
    Framing framing;
    bool print_requests;
    bool keep_alive;
};

void log_line(const std::string& line) {
    // One fwrite per line: stdio locks the stream, so lines of different
    // connections never interleave.
    const std::string text = "vesk_embedder_standin: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

asio::awaitable<bool> send(stream_protocol::socket& socket, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    co_return !ec;
}

asio::awaitable<void> send_and_close(stream_protocol::socket& socket, std::string bytes) {
    co_await send(socket, bytes);
    boost::system::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// Appends what one read brings; false on end of stream or a failed read. It
// waits for the socket to be readable before reading, so that no read is
// attempted (and failed) on a connection with nothing to read yet, such as a
// kept-alive one between requests.
asio::awaitable<bool> read_more(stream_protocol::socket& socket, std::vector<char>& chunk,
                                std::string& buffer) {
    for (;;) {
        auto [wait_ec] = co_await socket.async_wait(stream_protocol::socket::wait_read, use_tuple);
        if (wait_ec)
            co_return false;
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block)
            continue;  // readable was reported, yet nothing came: wait again
        if (ec)
            co_return false;
        buffer.append(chunk.data(), n);
        co_return true;
    }
}

asio::awaitable<void> serve_connection(stream_protocol::socket socket, const ServeContext* ctx) {
    std::string buffer;
    std::vector<char> chunk(read_chunk_bytes);
    // Reads only what the socket holds, never waits in read() itself.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);

    for (;;) {
        std::size_t head_end = find_head_end(buffer);
        while (head_end == std::string::npos) {
            if (buffer.size() > max_head_bytes)
                break;
            if (!co_await read_more(socket, chunk, buffer))
                co_return;  // closed or failed before a full head
            head_end = find_head_end(buffer);
        }
        if (head_end == std::string::npos || head_end > max_head_bytes) {
            co_await send_and_close(
                socket, format_response(text_reply(431, "request head too large"), ctx->framing));
            co_return;
        }

        HeadResult head = parse_request_head(std::string_view(buffer).substr(0, head_end));
        if (!head) {
            co_await send_and_close(socket, format_response(head.error(), ctx->framing));
            co_return;
        }
        while (buffer.size() - head_end < head->content_length) {
            if (!co_await read_more(socket, chunk, buffer))
                co_return;
        }
        const std::string_view body =
            std::string_view(buffer).substr(head_end, head->content_length);
        if (ctx->print_requests) {
            log_line(head->method + " " + head->target + (body.empty() ? "" : " ") +
                     std::string(body));
        }
        const HttpReply reply = ctx->routes->answer(*head, body);
        if (!ctx->keep_alive || head->wants_close) {
            co_await send_and_close(socket, format_response(reply, ctx->framing));
            co_return;
        }
        if (!co_await send(socket, format_response(reply, ctx->framing, true)))
            co_return;
        // A request the client sent before this answer stays for the next round.
        buffer.erase(0, head_end + head->content_length);
    }
}

// Ends when the acceptor is cancelled or closed. Other accept errors are logged and the loop goes
// on, so one failed connection does not stop the server.
asio::awaitable<void> accept_loop(stream_protocol::acceptor* acceptor, const ServeContext* ctx) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            log_line("accept failed: " + ec.message());
            continue;
        }
        // Each connection becomes a coroutine of its own, so a slow client does not hold up the
        // next accept. They share the context's threads, which means Routes::answer can run on
        // several threads at once.
        asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket), ctx),
                       asio::detached);
    }
}

// Tells a live socket from a leftover file by connecting to it: a file whose server has gone
// refuses the connection.
bool someone_listens(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above and the copy stops one byte short of the field, so the path
    // stays terminated. prepare_socket_path has checked the length before, so nothing is cut off.
    path.copy(addr.sun_path, max_socket_path_bytes);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// Makes the parent directories and removes a stale socket file. A live socket
// (another server answers on it) and anything that is not a socket are left
// alone and reported.
std::optional<std::string> prepare_socket_path(const std::string& path) {
    if (path.empty() || path.size() > max_socket_path_bytes) {
        return "socket path must be 1 to " + std::to_string(max_socket_path_bytes) +
               " bytes long: " + path;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    if (ec)
        return "cannot create " + parent.string() + ": " + ec.message();
    struct stat st {};
    // lstat does not follow links, so a symbolic link is judged as itself and refused below, even
    // if it points to a socket. When the path cannot be examined, usually because nothing is
    // there, bind gets to report any real trouble.
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    if (!S_ISSOCK(st.st_mode))
        return path + " exists and is not a socket";
    if (someone_listens(path))
        return "another server is listening on " + path;
    // bind fails on an existing path even when nobody listens there, so the leftover has to go
    // first.
    if (::unlink(path.c_str()) != 0)
        return "cannot remove stale socket " + path;
    return std::nullopt;
}

struct Options {
    std::string listen;
    bool chunked = false;
    std::size_t chunk_size = default_chunk_size;
    bool print_requests = false;
    bool keep_alive = false;
};

int run(const Options& options) {
    if (auto problem = prepare_socket_path(options.listen)) {
        log_line(*problem);
        return 1;
    }
    asio::io_context io(static_cast<int>(worker_threads));
    // Installed before the socket exists: whoever sees the socket may signal us.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    stream_protocol::acceptor acceptor(io);
    boost::system::error_code ec;
    const stream_protocol::endpoint endpoint(options.listen);
    if (acceptor.open(endpoint.protocol(), ec); !ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(listen_backlog, ec);
    if (ec) {
        log_line("cannot listen on " + options.listen + ": " + ec.message());
        return 1;
    }
    // Remembered so that only our own socket file is removed at exit.
    struct stat bound {};
    ::lstat(options.listen.c_str(), &bound);

    Service service;
    const Routes routes(service);
    const ServeContext ctx{&routes, Framing{options.chunked, options.chunk_size},
                           options.print_requests, options.keep_alive};

    // Stopping the context drops the acceptor and any connection still open;
    // the socket file is removed once every thread has returned.
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, accept_loop(&acceptor, &ctx), asio::detached);
    log_line("listening on " + options.listen + (options.chunked ? " (chunked answers)" : "") +
             (options.keep_alive ? " (keep-alive)" : ""));

    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < worker_threads; ++i)
        threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : threads)
        t.join();

    struct stat now {};
    if (::lstat(options.listen.c_str(), &now) == 0 && now.st_dev == bound.st_dev &&
        now.st_ino == bound.st_ino) {
        ::unlink(options.listen.c_str());
    }
    return 0;
}

}  // namespace
}  // namespace vesk::standin

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    vesk::standin::Options options;
    options.listen = vesk::standin::default_upstream_path_from_env();

    CLI::App app{
        "Stand-in for vesk_embedder_server: in-memory namespaces, hashed bag-of-words "
        "embeddings, cosine search, key-value entries.",
        "vesk_embedder_standin"};
    app.add_option("--listen", options.listen, "Path of the Unix socket to serve on")
        ->capture_default_str();
    app.add_flag("--chunked", options.chunked, "Answer with Transfer-Encoding: chunked");
    app.add_option("--chunk-size", options.chunk_size, "Bytes per chunk with --chunked")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_flag("--keep-alive", options.keep_alive,
                 "Keep a connection open after an answer unless the client asks to close");
    app.add_flag("--print-requests", options.print_requests,
                 "Log each request line and body to standard error");
    CLI11_PARSE(app, argc, argv);

    return vesk::standin::run(options);
}
