// The upstream exchange over a Unix socket: connect, write the request whole,
// read to end of stream. What the answer means is decided in upstream_answer.cpp.
//
// Each call owns its socket, and the socket closes with the call's frame: no
// upstream connection outlives the request that opened it. With keep-alive
// on, an exchange takes a sound idle connection from its event loop's pool
// when one is there, reads the answer to the end its head frames, and hands
// the connection on with the answer (KeptConnection) when it may carry
// another exchange. The socket is non-blocking and written with plain system
// calls, a write that would block waiting on the reactor; a read that finds
// nothing is handed to the reactor as a read, and what follows it is read
// with plain calls again. With a client connection given, that wait also ends
// when the client hangs up, and the call then fails with client_gone_text.
// Without one, a cancelled caller ends the wait with operation_aborted.
#include "vesk/proxy/upstream/connector.hpp"

#include "exchange_steps.hpp"
#include "vesk/proxy/budget/memory_budget.hpp"
#include "vesk/proxy/upstream/client_connection.hpp"
#include "vesk/proxy/upstream/ready_or_gone.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include "upstream_connect.hpp"
#include "upstream_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Socket = stream_protocol::socket;

using Clock = std::chrono::steady_clock;
using exchange_steps::answer_over_budget;
using exchange_steps::prepare_read;
using exchange_steps::Reading;
using exchange_steps::receive_some;
using exchange_steps::send_some;
using exchange_steps::Step;
using exchange_steps::take_received;
using upstream_connect::connect_fresh;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The text of the upstream idle limit, naming the variable that sets it.
vesk::Error upstream_idle(std::chrono::milliseconds limit) {
    return vesk::Error{"upstream sent nothing for " + std::to_string(limit.count()) +
                       " ms (VESK_PROXY_UPSTREAM_IDLE_TIMEOUT_MS)"};
}

// When the upstream idle limit is set: the time by which the upstream must
// next send something, and the timer that cancels the socket's pending wait
// once it has passed. Shared with the timer's handler, which may run after
// the exchange has ended; it touches the socket only while `socket` is set.
struct IdleWatch {
    explicit IdleWatch(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    Socket* socket = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();
    bool expired = false;
};

void arm_idle_watch(const std::shared_ptr<IdleWatch>& watch);

struct IdleWake {
    std::shared_ptr<IdleWatch> watch;
    void operator()(const boost::system::error_code& ec) const {
        IdleWatch& w = *watch;
        w.armed = Clock::time_point::max();
        if (ec || w.socket == nullptr)
            return;
        if (Clock::now() < w.deadline) {
            arm_idle_watch(watch);  // the upstream sent something meanwhile
            return;
        }
        w.expired = true;
        boost::system::error_code ignored;
        w.socket->cancel(ignored);
    }
};

void arm_idle_watch(const std::shared_ptr<IdleWatch>& watch) {
    watch->armed = watch->deadline;
    watch->timer.expires_at(watch->deadline);
    watch->timer.async_wait(IdleWake{watch});
}

// The upstream must send its next bytes within `limit` from now. Moving the
// deadline later costs a clock read: the timer, woken early, waits again.
void extend_idle_watch(const std::shared_ptr<IdleWatch>& watch, std::chrono::milliseconds limit) {
    watch->deadline = Clock::now() + limit;
    if (watch->armed == Clock::time_point::max())
        arm_idle_watch(watch);
}

// Waits until `socket` is ready for `what`; with a client, also until that
// client hangs up. Meanwhile the request's memory share counts as stalled on
// the upstream.
asio::awaitable<vesk::Result<void>> wait_ready(Socket& socket, Socket::wait_type what,
                                               ClientConnection client) {
    const MemoryShare::Stall stall(client.memory);
    boost::system::error_code ec;
    if (client.socket) {
        for (;;) {
            auto [wait_ec, gone] =
                co_await async_ready_or_gone(socket, what, *client.socket, tuple_awaitable);
            if (!gone) {
                ec = wait_ec;
                break;
            }
            if (client_hung_up(*client.socket))
                co_return vesk::make_error(std::string(client_gone_text), ErrorKind::client_gone);
            // A stale report: the client is still there; wait again.
        }
    } else {
        std::tie(ec) = co_await socket.async_wait(what, tuple_awaitable);
    }
    if (ec)
        co_return vesk::make_error(ec.message());
    co_return vesk::Result<void>();
}

// The upstream read raced against the client's hang-up: a read operation,
// not a readiness wait, so that a socket that holds nothing yet is queued on
// the reactor as it is, where a readiness wait re-arms the descriptor with a
// system call every time. What it read is left in `*received`.
struct SocketRead {
    Socket& socket;
    asio::mutable_buffer room;
    std::size_t* received;

    template <class Handler>
    void start(Handler handler) {
        socket.async_read_some(
            room, [h = std::move(handler), into = received](const boost::system::error_code& ec,
                                                            std::size_t n) mutable {
                *into = n;
                std::move(h)(ec);
            });
    }
    void cancel() {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }
};

// Reads what the upstream sends next into the room after `reading.length`;
// with a client, also ends when that client hangs up. The bytes read, zero at
// the end of the stream. Meanwhile the request's memory share counts as
// stalled on the upstream.
asio::awaitable<vesk::Result<std::size_t>> read_when_ready(Socket& socket, Reading& reading,
                                                           ClientConnection client) {
    const MemoryShare::Stall stall(client.memory);
    const asio::mutable_buffer room(reading.answer.data() + reading.length,
                                    reading.answer.size() - reading.length);
    boost::system::error_code ec;
    std::size_t received = 0;
    if (client.socket) {
        for (;;) {
            auto [read_ec, gone] = co_await async_wait_or_gone(SocketRead{socket, room, &received},
                                                               *client.socket, tuple_awaitable);
            ec = read_ec;
            if (!gone)
                break;
            if (client_hung_up(*client.socket))
                co_return vesk::make_error(std::string(client_gone_text), ErrorKind::client_gone);
            // A stale report: the client is still there. What the read got
            // before it was cancelled counts; a cancelled read is started
            // again.
            if (ec != asio::error::operation_aborted)
                break;
        }
    } else {
        std::tie(ec, received) = co_await socket.async_read_some(room, tuple_awaitable);
    }
    if (ec == asio::error::eof)
        co_return std::size_t{0};
    if (ec)
        co_return vesk::make_error(ec.message());
    co_return received;
}

// Takes the answer's first read buffer into the client's memory share, unless
// it holds that much already (a request body's share, given back once the
// body has been written).
asio::awaitable<vesk::Result<void>> reserve_first_read(ClientConnection client) {
    MemoryShare* memory = client.memory;
    if (memory == nullptr || memory->held() >= initial_read_capacity)
        co_return vesk::Result<void>();
    switch (memory->try_grow(initial_read_capacity - memory->held())) {
        case MemoryShare::Grow::granted:
            break;
        case MemoryShare::Grow::wait:
            if (!co_await memory->wait(client.socket))
                co_return vesk::make_error(std::string(client_gone_text), ErrorKind::client_gone);
            break;
        case MemoryShare::Grow::too_large:
            co_return answer_over_budget(memory->budget_bytes());
    }
    co_return vesk::Result<void>();
}

// An answer as read, and the connection it came on when that may be kept.
struct Exchanged {
    AnswerBuffer answer;
    KeptConnection connection;
};

// One exchange; the whole answer as read, or the error of the step that failed.
// With `blocks`, the answer's blocks are checked for numbers as they are read.
asio::awaitable<vesk::Result<Exchanged>> exchange(std::string socket_path, std::string request,
                                                  ClientConnection client, NumberBlocks* blocks,
                                                  UpstreamLimits limits) {
    try {
        const auto executor = co_await asio::this_coro::executor;
        // The answer's first read buffer is in the share before the upstream
        // is sent anything: once the upstream works on this request, the
        // request is a holder, whose growth may pass the budget when nothing
        // else can move (a request that holds nothing never may).
        if (auto reserved = co_await reserve_first_read(client); !reserved)
            co_return reserved.error();
        UpstreamPool* const pool =
            limits.keepalive == 0
                ? nullptr
                : &asio::use_service<UpstreamPool>(asio::query(executor, asio::execution::context));
        std::optional<Socket> kept = pool ? pool->take(socket_path) : std::nullopt;
        Socket socket = kept ? std::move(*kept) : Socket(executor);
        if (!kept) {
            if (auto connected = co_await connect_fresh(socket, socket_path, limits.connect_timeout,
                                                        client.memory);
                !connected)
                co_return connected.error();
        }
        // The idle limit bounds the write as well as the read: an upstream
        // that takes no byte of the request for that long has stopped too.
        std::shared_ptr<IdleWatch> idle;
        if (limits.idle_timeout.count() != 0) {
            idle = std::make_shared<IdleWatch>(socket.get_executor());
            idle->socket = &socket;
            extend_idle_watch(idle, limits.idle_timeout);
        }
        struct EndWatch {
            IdleWatch* watch;
            ~EndWatch() {
                if (watch != nullptr) {
                    watch->socket = nullptr;
                    watch->timer.cancel();
                }
            }
        } end_watch{idle.get()};
        // Plain calls on the non-blocking socket; the reactor only when one
        // would block.
        vesk::Error error;
        std::size_t written = 0;
        for (;;) {
            const std::size_t before = written;
            Step step = send_some(socket.native_handle(), request, written, error);
            if (step == Step::failed && kept && written == 0) {
                // The kept connection was closed between its check and the
                // first byte, so none of the request reached the upstream:
                // it goes once, on a fresh connection.
                kept.reset();
                socket = Socket(executor);
                if (auto connected = co_await connect_fresh(socket, socket_path,
                                                            limits.connect_timeout, client.memory);
                    !connected)
                    co_return connected.error();
                step = send_some(socket.native_handle(), request, written, error);
            }
            if (idle && written != before)
                extend_idle_watch(idle, limits.idle_timeout);
            if (step == Step::failed)
                co_return error;
            if (step == Step::done)
                break;
            if (idle && idle->expired)
                co_return upstream_idle(limits.idle_timeout);
            auto ready = co_await wait_ready(socket, Socket::wait_write, client);
            if (idle && idle->expired)
                co_return upstream_idle(limits.idle_timeout);
            if (!ready)
                co_return ready.error();
        }
        // The request has been handed on: neither it nor the body's share of
        // the budget is needed while the answer is read. The share keeps the
        // answer's first read buffer, and its place in line.
        std::string().swap(request);
        Reading reading{{}, blocks, limits.max_answer_bytes, client.memory};
        if (client.memory != nullptr) {
            client.memory->shrink_to(initial_read_capacity);
            reading.accounted = client.memory->held();
            if (const std::size_t budget = client.memory->budget_bytes(); budget != 0)
                reading.budget_cap = budget;
        }
        AnswerFraming framing;
        if (pool)
            reading.framing = &framing;
        // The first read is the reactor's: the upstream has only just been
        // sent the request, so it would find nothing, and queued as a read it
        // costs no re-arming of the socket. Once a read has brought bytes,
        // what else the socket holds is taken with plain calls.
        for (bool readable = false;;) {
            const std::size_t before = reading.length;
            Step step = readable ? receive_some(socket.native_handle(), reading, error)
                                 : prepare_read(socket.native_handle(), reading, error);
            if (step == Step::more || (step == Step::wait && !readable)) {
                if (idle && idle->expired)
                    co_return upstream_idle(limits.idle_timeout);
                if (step == Step::more) {
                    auto got = co_await read_when_ready(socket, reading, client);
                    if (idle && idle->expired)
                        co_return upstream_idle(limits.idle_timeout);
                    if (!got)
                        co_return got.error();
                    step = *got == 0 ? Step::done : take_received(reading, *got, error);
                    if (step == Step::more)
                        step = receive_some(socket.native_handle(), reading, error);
                } else {
                    // A full buffer as large as the budget, probed for one
                    // byte more before any came: wait for it.
                    auto ready = co_await wait_ready(socket, Socket::wait_read, client);
                    if (idle && idle->expired)
                        co_return upstream_idle(limits.idle_timeout);
                    if (!ready)
                        co_return ready.error();
                    readable = true;
                    continue;
                }
            }
            if (idle && reading.length != before)
                extend_idle_watch(idle, limits.idle_timeout);
            readable = false;
            if (step == Step::failed)
                co_return error;
            if (step == Step::done)
                break;
            if (step == Step::room) {
                // The budget is used up: nothing more is read until this
                // answer's share has grown.
                if (!co_await client.memory->wait(client.socket))
                    co_return vesk::make_error(std::string(client_gone_text),
                                               ErrorKind::client_gone);
                reading.accounted = reading.wanted;
                reading.answer.resize(reading.wanted);
                readable = true;  // what the socket held is still there
                if (idle) {
                    // The wait was the proxy's own, not the upstream's silence.
                    idle->expired = false;
                    extend_idle_watch(idle, limits.idle_timeout);
                }
            }
        }
        reading.answer.resize(reading.length);
        if (blocks)
            blocks->check(reading.answer.data(), reading.length);  // where the bytes now lie
        Exchanged exchanged{std::move(reading.answer), {}};
        // Bytes that come after the framed answer, or the upstream closing,
        // are found by the pool's check before the connection's next use.
        if (reading.reusable)
            exchanged.connection = KeptConnection(std::make_unique<PoolSlot>(
                *pool, std::move(socket_path), std::move(socket), limits.keepalive));
        co_return vesk::Result<Exchanged>(boost::system::in_place_value, std::move(exchanged));
    } catch (const std::exception& e) {
        // Only a cancellation noticed between two operations (Asio throws it at
        // the next co_await) or memory exhaustion gets here; either way the
        // request fails as a value and the socket is already closed.
        co_return vesk::make_error(e.what());
    }
}

}  // namespace

bool is_client_gone(const vesk::Error& error) {
    return error.kind == ErrorKind::client_gone;
}

asio::awaitable<vesk::Result<UpstreamBody>> post_to_upstream(std::string socket_path,
                                                             std::string body,
                                                             ClientConnection client,
                                                             UpstreamLimits limits) {
    // The head goes in front of the body in the body's own buffer: a caller
    // that leaves a little spare capacity pays for no second allocation. It
    // is put together on the stack, so it costs none either.
    constexpr std::string_view head_start =
        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: ";
    const std::string_view head_end =
        limits.keepalive == 0 ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
    std::array<char, head_start.size() + std::numeric_limits<std::size_t>::digits10 + 1 +
                         std::string_view("\r\nConnection: close\r\n\r\n").size()>
        head;
    char* at = std::copy(head_start.begin(), head_start.end(), head.data());
    at = std::to_chars(at, head.data() + head.size(), body.size()).ptr;
    at = std::copy(head_end.begin(), head_end.end(), at);
    body.insert(0, head.data(), static_cast<std::size_t>(at - head.data()));
    NumberBlocks blocks;
    auto answer =
        co_await exchange(std::move(socket_path), std::move(body), client, &blocks, limits);
    if (!answer)
        co_return answer.error();
    auto verified = verify_answer(std::move(answer->answer));
    if (!verified)
        co_return post_answer_error(verified.error());
    verified->number_blocks = std::move(blocks);
    verified->connection = std::move(answer->connection);
    co_return vesk::Result<UpstreamBody>(boost::system::in_place_value, std::move(*verified));
}

asio::awaitable<vesk::Result<std::string>> fetch_upstream_get(std::string socket_path,
                                                              std::string path,
                                                              ClientConnection client,
                                                              UpstreamLimits limits) {
    std::string request = "GET ";
    request += path;
    request += limits.keepalive == 0 ? " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                                     : " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto answer =
        co_await exchange(std::move(socket_path), std::move(request), client, nullptr, limits);
    if (!answer)
        co_return answer.error();
    auto text = get_answer(std::move(answer->answer));
    if (text)
        answer->connection.keep();  // nothing to compare: a good answer is the one asked for
    co_return text;
}

}  // namespace vesk::proxy
