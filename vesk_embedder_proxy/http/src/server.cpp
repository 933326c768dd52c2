// The listener, the serving loop and the HTTP/1.1 connection task. This is the
// only translation unit of the daemon that includes Beast.
#include "vesk/proxy/http/server.hpp"

#include "vesk/core/ascii.hpp"

#include "vesk/logging/log.hpp"
#include "vesk/proxy/budget/memory_budget.hpp"
#include "vesk/proxy/http/client_limits.hpp"
#include "vesk/proxy/http/front.hpp"
#include "vesk/proxy/http/response_head.hpp"
#include "vesk/proxy/http/routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <mutex>
#include <span>
#include <stdexcept>
#include <type_traits>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr std::string_view log_target = "vesk_embedder_proxy";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto no_deadline = Clock::time_point::max();

// What an idle connection reads of its next request while it holds no read
// buffer: a small request's head and body whole; a larger one's rest is read
// once a buffer is there.
constexpr std::size_t idle_read_bytes = 512;
// Room for a usual answer's head, so that writing one does not grow it step
// by step.
constexpr std::size_t head_text_reserve = 512;
// The least and the most one read of a request's head or body asks for
// (Beast's own bounds).
constexpr std::size_t min_request_read_bytes = 512;
constexpr std::size_t max_request_read_bytes = 64 * 1024;
// Request line and headers together; bounds the memory one client can pin
// before its request is even routed.
constexpr std::uint32_t max_header_bytes = 16 * 1024;
// After a final answer on a connection we are closing, unread request bytes
// are drained up to this much so the close does not reset the answer away.
constexpr std::size_t max_linger_bytes = 8 * 1024 * 1024;
// Bytes an answer's write hands the kernel in one call. The I/O library's
// default of 64 KiB costs a large answer some twenty calls, each waking the
// client; the kernel takes what its socket buffer holds anyway.
constexpr std::size_t max_write_call_bytes = 4 * 1024 * 1024;
// How long accepting pauses after an accept error that says descriptors or
// memory have run out.
constexpr auto accept_pause = std::chrono::milliseconds(100);
// While the connection cap is reached, the line saying so is logged at most
// this often.
constexpr auto cap_log_interval = std::chrono::seconds(60);
// After the grace period, how long the connections then cut off get to end
// before the clean-up goes on without them.
constexpr auto cut_off_wait = std::chrono::milliseconds(500);
// sun_path holds 108 bytes including the terminating NUL.
constexpr std::size_t sun_path_capacity = sizeof(sockaddr_un::sun_path);

// One client connection. Everything here but the hub's list is touched only on
// the connection's event loop, which one thread runs: by its task, by its
// watchdog, and by what the drain posts to it. (No strand is needed for that.)
struct Connection {
    Connection(Socket s, asio::any_io_executor l) : socket(std::move(s)), loop(l), watchdog(l) {}

    Socket socket;
    asio::any_io_executor loop;
    // Wakes at `armed` and cuts the connection off once `deadline` has passed.
    // Moving the deadline later costs nothing: the watchdog, woken too early,
    // waits again.
    asio::steady_timer watchdog;
    Clock::time_point deadline = no_deadline;
    Clock::time_point armed = no_deadline;
    // Waiting for the first byte of a request, holding no read buffer.
    bool idle = false;
    // A shutdown signal came: no request after the one in flight.
    bool draining = false;
    // A time limit passed or the grace period ran out; the task ends.
    bool cut_off = false;
    std::list<std::shared_ptr<Connection>>::iterator place;  // in Hub::live
};

// Ends the connection: both directions are shut, so that the operation
// pending now and any later one fail at once, and a wait on the upstream
// sees its client gone and ends the upstream call as if the client had left.
void cut_off(Connection& c) {
    boost::system::error_code ignored;
    c.cut_off = true;
    c.deadline = no_deadline;
    c.socket.shutdown(Socket::shutdown_both, ignored);
    c.socket.cancel(ignored);
}

void arm_watchdog(const std::shared_ptr<Connection>& c);

struct WatchdogWake {
    std::shared_ptr<Connection> c;
    void operator()(const boost::system::error_code& ec) const {
        if (ec)
            return;  // re-armed, or the connection ended
        c->armed = no_deadline;
        if (c->deadline == no_deadline)
            return;
        if (Clock::now() >= c->deadline) {
            VESK_LOG_DEBUG(log_target, "Connection error: client time limit passed");
            cut_off(*c);
            return;
        }
        arm_watchdog(c);
    }
};

void arm_watchdog(const std::shared_ptr<Connection>& c) {
    c->armed = c->deadline;
    c->watchdog.expires_at(c->deadline);
    c->watchdog.async_wait(WatchdogWake{c});
}

// The connection must make its next step within `limit` from now; zero is
// no limit.
void set_deadline(const std::shared_ptr<Connection>& c, std::chrono::milliseconds limit) {
    if (c->cut_off)
        return;
    if (limit.count() == 0) {
        c->deadline = no_deadline;
        return;
    }
    c->deadline = Clock::now() + limit;
    if (c->deadline < c->armed)
        arm_watchdog(c);
}

// The live connections, for the connection cap and the drain. `control` is
// the strand of the accept loop and the drain, which wait on the two timers.
struct Hub {
    Hub(Strand control_strand, std::size_t cap)
        : control(control_strand),
          max_connections(cap),
          room(control_strand),
          quiet(control_strand) {}

    Strand control;
    const std::size_t max_connections;
    asio::steady_timer room;   // the accept loop waits here while at the cap
    asio::steady_timer quiet;  // the drain waits here for the last connection

    std::mutex mutex;  // guards the members below
    std::list<std::shared_ptr<Connection>> live;
    bool accept_waiting = false;
    bool draining = false;
};

void join(Hub& hub, const std::shared_ptr<Connection>& c) {
    const std::lock_guard lock(hub.mutex);
    c->place = hub.live.insert(hub.live.end(), c);
}

// Called by a connection's task as it ends, on its loop.
void leave(const std::shared_ptr<Hub>& hub, Connection& c) {
    boost::system::error_code ignored;
    c.watchdog.cancel();
    c.socket.close(ignored);
    const std::lock_guard lock(hub->mutex);
    hub->live.erase(c.place);
    if (hub->accept_waiting && hub->live.size() < hub->max_connections) {
        hub->accept_waiting = false;
        asio::post(hub->control, [hub] { hub->room.cancel(); });
    }
    if (hub->draining && hub->live.empty())
        asio::post(hub->control, [hub] { hub->quiet.cancel(); });
}

[[noreturn]] void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

// The Date header's text, formatted once a second per thread.
std::string_view http_date() {
    thread_local std::time_t cached_second = -1;
    thread_local char text[40];
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm parts{};
        gmtime_r(&now, &parts);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        cached_second = now;
    }
    return text;
}

template <class Fields>
HttpRequest plain_request(const http::request_header<Fields>& header) {
    HttpRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    request.headers.reserve(16);
    for (const auto& field : header) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return request;
}

std::string_view reason_of(unsigned status) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return std::string_view(reason.data(), reason.size());
}

// Writes everything, in calls of up to max_write_call_bytes; every call that
// hands the kernel some bytes moves the connection's deadline by `limit`.
struct WholeWrite {
    const std::shared_ptr<Connection>* c;
    std::chrono::milliseconds limit;
    std::size_t written = 0;
    std::size_t operator()(const boost::system::error_code& ec, std::size_t total) {
        if (ec)
            return 0;
        if (total > written) {
            written = total;
            set_deadline(*c, limit);
        }
        return max_write_call_bytes;
    }
};

// Head and body leave in one gather write, the body uncopied, its splices
// sent from where they are. A HEAD answer has the GET answer's head (its
// Content-Length too) and no body. `head_text` is the connection's buffer for
// the head, reused from answer to answer.
asio::awaitable<boost::system::error_code> write_response(const std::shared_ptr<Connection>& c,
                                                          std::chrono::milliseconds send_timeout,
                                                          const HttpResponse& response,
                                                          unsigned version, bool keep_alive,
                                                          bool head, std::string& head_text) {
    Socket& socket = c->socket;
    set_deadline(c, send_timeout);
    head_text.clear();
    const ResponseHead fields{response.status, reason_of(response.status), version, keep_alive,
                              http_date(),     response.body_size()};
    write_response_head(fields, response.headers, cors_headers(), head_text);
    if (head || response.splices.empty()) {
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head_text), head ? asio::const_buffer() : asio::buffer(response.body)};
        auto [ec, n] =
            co_await asio::async_write(socket, buffers, WholeWrite{&c, send_timeout}, use_tuple);
        co_return ec;
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(2 * response.splices.size() + 2);
    buffers.push_back(asio::buffer(head_text));
    std::size_t from = 0;
    for (const Splice& s : response.splices) {
        buffers.push_back(asio::buffer(response.body.data() + from, s.at - from));
        buffers.push_back(asio::buffer(s.bytes.data(), s.bytes.size()));
        from = s.at;
    }
    buffers.push_back(asio::buffer(response.body.data() + from, response.body.size() - from));
    auto [ec, n] =
        co_await asio::async_write(socket, buffers, WholeWrite{&c, send_timeout}, use_tuple);
    co_return ec;
}

asio::awaitable<HttpResponse> answer_now(HttpResponse response) {
    co_return response;
}

// The answer to a routed request, awaited directly (no coroutine frame of its
// own). The service's routes that wait on the upstream also watch the
// client's connection meanwhile: a client that hangs up ends the wait and
// frees the upstream connection (the answer then fails to be written and the
// task ends).
asio::awaitable<HttpResponse> dispatch(Route route, const Service& service, HttpRequest&& request,
                                       Socket& client) {
    switch (route) {
        case Route::Rpc:
        case Route::RawRpc:
        case Route::OpenRpc:
        case Route::Health:
        case Route::Discovery:
            return service.answer(route, std::move(request), client);
        case Route::Preflight:
            return answer_now(preflight_response());
        case Route::NotFound:
        case Route::MethodNotAllowed:
            break;
    }
    return answer_now(not_found());
}

// Half-closes, then reads and discards what the client still sends (bounded,
// `limit` at most between two reads), so that closing does not reset the
// connection before the answer is read.
asio::awaitable<void> linger_close(const std::shared_ptr<Connection>& c,
                                   std::chrono::milliseconds limit) {
    boost::system::error_code ignored;
    Socket& socket = c->socket;
    socket.shutdown(Socket::shutdown_send, ignored);
    std::array<char, 16 * 1024> sink;
    for (std::size_t drained = 0; drained < max_linger_bytes;) {
        set_deadline(c, limit);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec)
            break;
        drained += n;
    }
    socket.close(ignored);
}

// Answers a request the parser refused, then closes.
asio::awaitable<void> refuse(const std::shared_ptr<Connection>& c, const ClientLimits& limits,
                             unsigned status, std::string text) {
    std::string head_text;
    auto ec =
        co_await write_response(c, limits.send_timeout, text_response(status, std::move(text)), 11,
                                false, false, head_text);
    if (!ec)
        co_await linger_close(c, limits.body_timeout);
}

// A request body that is read only to be dropped: the parser frames it (and
// applies its limit), nothing keeps it.
struct DiscardedBody {
    struct value_type {};
    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
    };
};

// Reading a body failed because the client went away in the middle of it.
bool client_gone(const boost::system::error_code& ec) {
    return ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset;
}

// A client that sent `Expect: 100-continue` waits for this before sending the
// body. True when the connection failed.
asio::awaitable<bool> send_continue(Socket& socket, unsigned version) {
    http::response<http::empty_body> go_on{http::status::continue_, version};
    auto [ec, n] = co_await http::async_write(socket, go_on, use_tuple);
    co_return static_cast<bool>(ec);
}

// What reading a request's body came to.
struct BodyRead {
    std::optional<HttpResponse> refusal;  // 413 or 400; the connection closes after it
    bool client_gone = false;             // nobody left to answer
    std::string body;                     // empty when the body type drops it
};

// How much the next read of a request asks for: twice the room the buffer
// has, within Beast's bounds. Beast asks for the room there is, so a buffer
// begun at the size of a small first read would take a large body 512 bytes
// a read; this way it doubles with each read until reads are the most.
std::size_t request_read_bytes(const beast::flat_buffer& buffer) {
    return std::clamp(2 * buffer.capacity() - buffer.size(), min_request_read_bytes,
                      max_request_read_bytes);
}

// One step of reading a request into `parser`, as Beast's http::async_read_some
// takes it (the same errors), except that bytes already in `buffer` are parsed
// at once: Beast sends even a step that needs no read through the event loop,
// which costs a request a round of the loop and a system call for each head
// and each body.
template <bool isRequest>
asio::awaitable<boost::system::error_code> read_some(Socket& socket, beast::flat_buffer& buffer,
                                                     http::basic_parser<isRequest>& parser) {
    boost::system::error_code ec;
    for (bool parse = buffer.size() != 0;; parse = true) {
        if (parse) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec != http::error::need_more)
                co_return ec;
        }
        asio::mutable_buffer room;
        try {
            room = buffer.prepare(request_read_bytes(buffer));
        } catch (const std::length_error&) {
            co_return http::error::buffer_overflow;
        }
        auto [read_ec, n] = co_await socket.async_read_some(room, use_tuple);
        buffer.commit(n);
        if (read_ec == asio::error::eof) {
            if (!parser.got_some())
                co_return http::error::end_of_stream;
            // What came so far may be a whole message (a body that ends
            // with the connection); the next read sees the end.
            read_ec = {};
            parser.put_eof(read_ec);
            co_return read_ec;
        }
        if (read_ec)
            co_return read_ec;
    }
}

// Reads until `parser` has the whole request head, as http::async_read_header
// does.
asio::awaitable<boost::system::error_code> read_header(
    Socket& socket, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& parser) {
    boost::system::error_code ec;
    while (!ec && !parser.is_header_done())
        ec = co_await read_some(socket, buffer, parser);
    co_return ec;
}

// Reads the body that follows `header_parser`'s header, at most
// max_rpc_body_bytes of it. `header_parser` may only be destroyed afterwards.
// Every read that brings some of it moves the deadline by `limit`. A body
// that is kept is first taken into the request's memory share (as announced,
// or the most a body may be): while the budget is used up, nothing of it is
// read.
template <class Body>
asio::awaitable<BodyRead> read_body(const std::shared_ptr<Connection>& c,
                                    std::chrono::milliseconds limit, beast::flat_buffer& buffer,
                                    http::request_parser<http::empty_body>& header_parser,
                                    const FrontDecision& front, unsigned version,
                                    MemoryShare& memory) {
    BodyRead read;
    Socket& socket = c->socket;
    if constexpr (std::is_same_v<Body, http::string_body>) {
        const std::size_t announced = static_cast<std::size_t>(std::min<std::uint64_t>(
            header_parser.content_length().value_or(max_rpc_body_bytes), max_rpc_body_bytes));
        switch (memory.try_grow(announced)) {
            case MemoryShare::Grow::granted:
                break;
            case MemoryShare::Grow::wait:
                set_deadline(c, std::chrono::milliseconds(0));  // the proxy waits, not the client
                if (!co_await memory.wait() || c->cut_off) {
                    read.client_gone = true;
                    co_return read;
                }
                break;
            case MemoryShare::Grow::too_large:
                read.refusal = body_too_large();
                co_return read;
        }
    }
    set_deadline(c, limit);
    if (front.expect_continue && co_await send_continue(socket, version)) {
        read.client_gone = true;
        co_return read;
    }
    http::request_parser<Body> body_parser{std::move(header_parser)};
    body_parser.body_limit(max_rpc_body_bytes);
    body_parser.eager(true);
    boost::system::error_code ec;
    while (!body_parser.is_done()) {
        const auto read_ec = co_await read_some(socket, buffer, body_parser);
        if (read_ec) {
            ec = read_ec;
            break;
        }
        set_deadline(c, limit);
    }
    if (c->cut_off) {
        read.client_gone = true;  // a time limit passed: nobody is answered
    } else if (ec == http::error::body_limit) {
        read.refusal = body_too_large();
    } else if (client_gone(ec)) {
        VESK_LOG_DEBUG(log_target, "Connection error: {}", ec.message());
        read.client_gone = true;
    } else if (ec) {
        read.refusal = body_read_failed(ec.message());
    } else if constexpr (std::is_same_v<Body, http::string_body>) {
        read.body = std::move(body_parser.get().body());
    }
    co_return read;
}

// Serves requests one after another for as long as their bytes are at hand:
// the first bytes that came while the connection was idle (`arrived`) and
// whatever is read after them. True when the connection stays open and
// nothing of a next request is here yet: the caller then waits for it,
// without this task's frame and read buffer.
asio::awaitable<bool> serve_requests(const std::shared_ptr<Connection>& c,
                                     const std::shared_ptr<const Service>& service,
                                     const ClientLimits& limits, MemoryBudget* budget,
                                     std::span<const char> arrived) {
    Socket& socket = c->socket;
    beast::flat_buffer buffer;
    std::string head_text;
    head_text.reserve(head_text_reserve);
    buffer.commit(asio::buffer_copy(buffer.prepare(arrived.size()), asio::buffer(arrived)));
    for (bool first = true;; first = false) {
        if (!first) {
            if (buffer.size() == 0)
                co_return !c->draining;
            // A request sent before the previous answer was read.
            set_deadline(c, limits.header_timeout);
        }
        http::request_parser<http::empty_body> header_parser;
        header_parser.header_limit(max_header_bytes);
        header_parser.body_limit(boost::none);  // each route applies its own
        const auto ec = co_await read_header(socket, buffer, header_parser);
        if (c->cut_off)
            co_return false;  // the head took too long
        if (ec == http::error::end_of_stream)
            co_return false;  // closed between requests
        if (ec) {
            VESK_LOG_DEBUG(log_target, "Connection error: {}", ec.message());
            // A request the parser cannot read is answered and the connection
            // closed; a client that vanished mid-request gets nothing.
            if (ec == http::error::header_limit) {
                co_await refuse(c, limits, 431, "Request header fields too large");
            } else if (ec != http::error::partial_message &&
                       ec.category() == http::make_error_code(http::error::bad_target).category()) {
                co_await refuse(c, limits, 400, fmt::format("Bad request: {}", ec.message()));
            }
            co_return false;
        }
        const auto& header = header_parser.get();
        const unsigned version = header.version();
        bool keep_alive = header.keep_alive();
        // What the request's body and its upstream answer hold; given back
        // once the answer has been written.
        MemoryShare memory(budget);
        HttpRequest request = plain_request(header);
        request.memory = &memory;
        HeadFraming framing{version, std::nullopt, !header_parser.is_done()};
        if (const auto length = header_parser.content_length())
            framing.content_length = *length;
        FrontDecision front = decide_front(request, framing);
        if (front.framing_problem) {
            VESK_LOG_DEBUG(log_target, "Connection error: {}", *front.framing_problem);
            co_await refuse(c, limits, 400,
                            fmt::format("Bad request framing: {}", *front.framing_problem));
            co_return false;
        }
        const RouteMatch& match = front.match;
        std::optional<HttpResponse> response = std::move(front.answer);
        // Until a request's body has been consumed, whatever follows on the
        // connection is that body, never the next request.
        bool body_consumed = !framing.body_follows;
        if (front.body != BodyUse::none) {
            BodyRead read;
            if (front.body == BodyUse::keep)
                read = co_await read_body<http::string_body>(c, limits.body_timeout, buffer,
                                                             header_parser, front, version, memory);
            else
                read = co_await read_body<DiscardedBody>(c, limits.body_timeout, buffer,
                                                         header_parser, front, version, memory);
            if (read.client_gone)
                co_return false;  // nobody to answer
            if (read.refusal) {
                response = std::move(read.refusal);
            } else {
                request.body = std::move(read.body);
                body_consumed = true;
            }
        }
        // An answer given before its body was read in full leaves the rest
        // unread: the connection cannot carry another request after it.
        if (!body_consumed)
            keep_alive = false;

        if (!response && match.route == Route::MethodNotAllowed)
            response = method_not_allowed(match.allow);
        if (!response) {
            // The upstream call has no client time limit: the client decides
            // how long it waits, and leaving ends the call.
            set_deadline(c, std::chrono::milliseconds(0));
            response = co_await dispatch(match.route, *service, std::move(request), socket);
            if (c->cut_off)
                co_return false;  // the grace period after a shutdown signal ran out
        }
        // After a shutdown signal, this answer is the connection's last.
        if (c->draining)
            keep_alive = false;

        auto wec = co_await write_response(c, limits.send_timeout, *response, version, keep_alive,
                                           match.head, head_text);
        response.reset();
        memory.release();
        if (wec) {
            VESK_LOG_DEBUG(log_target, "Connection error: {}", wec.message());
            co_return false;
        }
        if (!keep_alive) {
            co_await linger_close(c, limits.body_timeout);
            co_return false;
        }
    }
}

// A connection's task: its requests one after another, then its place in the
// hub is given up. Between requests the connection is idle and holds only
// this frame: the wait for a request reads its first bytes into
// `first_bytes` (a small request whole, in the same call), and whatever
// follows them is read into a buffer that exists only while requests are
// served.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c,
                                       std::shared_ptr<const Service> service,
                                       std::shared_ptr<Hub> hub, ClientLimits limits,
                                       std::shared_ptr<MemoryBudget> budget) {
    struct Leave {
        const std::shared_ptr<Hub>& hub;
        Connection& c;
        ~Leave() { leave(hub, c); }
    } on_exit{hub, *c};
    std::array<char, idle_read_bytes> first_bytes;
    // The first request's head must arrive within the header time limit of
    // the connection's start; a later one's within it of its first byte.
    set_deadline(c, limits.header_timeout);
    for (bool first = true;; first = false) {
        if (c->draining)
            co_return;
        c->idle = true;
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(first_bytes), use_tuple);
        c->idle = false;
        if (ec || n == 0 || c->cut_off)
            co_return;  // closed, the time limit passed, or a shutdown signal came
        if (!first)
            set_deadline(c, limits.header_timeout);
        if (!co_await serve_requests(c, service, limits, budget.get(),
                                     std::span<const char>(first_bytes.data(), n)))
            co_return;
        set_deadline(c, limits.keepalive_timeout);
    }
}

// Accept errors that say the process or the system has run out of
// descriptors, buffers or memory (a full descriptor table fails accept even
// with nobody waiting). They end only when something is freed.
bool out_of_resources(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category())
        return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Waits while the hub holds the most connections it may. False when the loop
// was cancelled meanwhile.
asio::awaitable<bool> wait_for_room(Hub& hub, std::optional<Clock::time_point>& last_cap_log) {
    for (;;) {
        {
            const std::lock_guard lock(hub.mutex);
            if (hub.live.size() < hub.max_connections)
                co_return true;
            hub.accept_waiting = true;
        }
        if (const auto now = Clock::now();
            !last_cap_log || now - *last_cap_log >= cap_log_interval) {
            last_cap_log = now;
            VESK_LOG_WARN(log_target,
                          "Connection limit of {} reached; new connections wait until one closes",
                          hub.max_connections);
        }
        // A leaving connection cancels this wait.
        hub.room.expires_at(no_deadline);
        co_await hub.room.async_wait(use_tuple);
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return false;
    }
}

asio::awaitable<void> accept_loop(Acceptor& acceptor, std::shared_ptr<const Service> service,
                                  std::shared_ptr<Hub> hub, ClientLimits limits,
                                  std::vector<asio::any_io_executor> loops,
                                  std::shared_ptr<MemoryBudget> budget) {
    // Connections go to the event loops in turn. (Each loop's own executor:
    // the accept loop runs on a strand, and a strand made over that strand
    // would serialise every connection with every other.)
    if (loops.empty())
        loops.push_back(acceptor.get_executor());
    std::size_t next_loop = 0;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::optional<Clock::time_point> last_cap_log;
    for (;;) {
        // At the cap the loop stops accepting; connections wait in the
        // backlog until one closes.
        if (!co_await wait_for_room(*hub, last_cap_log))
            co_return;
        const auto executor = loops[next_loop];
        next_loop = (next_loop + 1) % loops.size();
        auto [ec, socket] = co_await acceptor.async_accept(executor, use_tuple);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            VESK_LOG_ERROR(log_target, "Accept error: {}", ec.message());
            if (out_of_resources(ec)) {
                // Accepting again at once would fail again at once, as long
                // as the shortage lasts; connections wait in the backlog.
                pause.expires_after(accept_pause);
                auto [wec] = co_await pause.async_wait(use_tuple);
                if (wec)
                    co_return;
            }
            continue;
        }
        // Each connection's task runs on its loop, with its watchdog and what
        // the drain posts to it; the only other concurrent wait (the client's
        // hang-up while the upstream is awaited) is synchronised on its own.
        auto connection = std::make_shared<Connection>(std::move(socket), executor);
        join(*hub, connection);
        auto loop = connection->loop;
        asio::co_spawn(loop, serve_connection(std::move(connection), service, hub, limits, budget),
                       asio::detached);
    }
}

// Waits until every connection has ended, or `limit` has passed. True when
// none is left.
asio::awaitable<bool> wait_quiet(Hub& hub, Clock::duration limit) {
    {
        const std::lock_guard lock(hub.mutex);
        if (hub.live.empty())
            co_return true;
    }
    // The last connection to leave cancels this wait.
    hub.quiet.expires_after(limit);
    co_await hub.quiet.async_wait(use_tuple);
    const std::lock_guard lock(hub.mutex);
    co_return hub.live.empty();
}

std::vector<std::shared_ptr<Connection>> live_connections(Hub& hub) {
    const std::lock_guard lock(hub.mutex);
    hub.draining = true;
    return {hub.live.begin(), hub.live.end()};
}

// After a shutdown signal: idle connections are closed at once, requests in
// flight get `grace` to finish (each connection ends after its answer), and
// whatever is left then is cut off.
asio::awaitable<void> drain(std::shared_ptr<Hub> hub, std::chrono::milliseconds grace) {
    for (auto& c : live_connections(*hub)) {
        asio::post(c->loop, [c] {
            c->draining = true;
            if (c->idle)
                cut_off(*c);
        });
    }
    if (grace.count() > 0 && co_await wait_quiet(*hub, grace))
        co_return;
    for (auto& c : live_connections(*hub))
        asio::post(c->loop, [c] { cut_off(*c); });
    co_await wait_quiet(*hub, cut_off_wait);
}

asio::awaitable<void> wait_for_signal(asio::signal_set& signals) {
    auto [ec, number] = co_await signals.async_wait(use_tuple);
    if (ec)
        co_return;
    VESK_LOG_INFO(log_target, "Received {}, shutting down...",
                  number == SIGINT ? "SIGINT" : "SIGTERM");
}

// The set that receives SIGINT and SIGTERM. Its first use in the process opens
// the descriptors through which signals reach the runtime; without them no
// handler can be installed.
std::shared_ptr<asio::signal_set> make_signal_set(const asio::any_io_executor& executor) {
    try {
        return std::make_shared<asio::signal_set>(executor);
    } catch (const boost::system::system_error& e) {
        fatal(fmt::format("failed to install Ctrl+C handler: {}", e.code().message()));
    }
}

// Keeps swallowing signals after the first, so that a second one during the
// clean-up has no effect of its own. The handler owns the set; the set lives
// until the runtime is torn down.
void swallow_signals(std::shared_ptr<asio::signal_set> signals) {
    auto* raw = signals.get();
    raw->async_wait([keep = std::move(signals)](const boost::system::error_code& ec, int) {
        if (!ec)
            swallow_signals(keep);
    });
}

}  // namespace

vesk::Result<Listener> bind_listener(const std::string& path) {
    namespace fs = std::filesystem;
    auto system_error = [](int err) { return make_error(std::system_category().message(err)); };

    // An empty path would bind an unnamed abstract socket nobody can reach.
    if (path.empty())
        return make_error("--listen must not be empty");
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return make_error(ec.message());
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());  // a stale socket; errors show up as a bind failure
    }
    if (path.size() >= sun_path_capacity)
        return make_error("path must be shorter than SUN_LEN");

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return system_error(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    // A negative backlog is capped by the kernel at its configured maximum.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, -1) != 0) {
        const int err = errno;
        ::close(fd);
        return system_error(err);
    }
    Listener listener{fd};
    if (::lstat(path.c_str(), &st) == 0) {
        listener.device = st.st_dev;
        listener.inode = st.st_ino;
    }
    return listener;
}

void remove_own_socket(const std::string& path, const Listener& listener) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return;
    if (st.st_dev == listener.device && st.st_ino == listener.inode)
        ::unlink(path.c_str());
}

asio::awaitable<vesk::Result<void>> serve(std::string listen,
                                          std::shared_ptr<const Service> service,
                                          ClientLimits limits,
                                          std::vector<asio::any_io_executor> loops,
                                          std::shared_ptr<MemoryBudget> budget) {
    // The handlers are installed before the socket exists: a signal sent as
    // soon as the socket appears must still remove it on the way out.
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto signals = make_signal_set(executor);
    signals->add(SIGINT, ec);
    if (ec)
        fatal(fmt::format("failed to install Ctrl+C handler: {}", ec.message()));
    signals->add(SIGTERM, ec);
    if (ec)
        fatal(fmt::format("failed to install SIGTERM handler: {}", ec.message()));

    auto listener = bind_listener(listen);
    if (!listener)
        co_return listener.error();
    Acceptor acceptor(executor);
    acceptor.assign(asio::local::stream_protocol(), listener->fd, ec);
    if (ec) {
        ::close(listener->fd);
        co_return make_error(ec.message());
    }
    VESK_LOG_INFO(log_target, "Listening on unix:{}", listen);

    // Whichever of these ends first cancels the other. A cancellation signal must be emitted on the
    // thread of execution of the operation it cancels, and the runtime has many threads: on plain
    // runtime executors the signal task's cancellation could land while the accept loop is between
    // two accepts, be lost, and leave the loop waiting for a client that never comes. On one strand
    // the emission and the loop never overlap.
    const Strand control = asio::make_strand(executor);
    auto hub = std::make_shared<Hub>(control, limits.max_connections);
    co_await asio::co_spawn(control,
                            accept_loop(acceptor, service, hub, limits, std::move(loops), budget) ||
                                wait_for_signal(*signals),
                            asio::use_awaitable);
    swallow_signals(std::move(signals));

    // No connection is accepted any more; those in the backlog are refused.
    acceptor.close(ec);
    co_await asio::co_spawn(control, drain(hub, limits.shutdown_grace), asio::use_awaitable);

    VESK_LOG_INFO(log_target, "Cleaning up socket: {}", listen);
    remove_own_socket(listen, *listener);
    co_return vesk::Result<void>{};
}

}  // namespace vesk::proxy
