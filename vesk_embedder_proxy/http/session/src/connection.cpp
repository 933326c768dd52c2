// The connection driver: read, feed the request reader, hand a complete
// request to the service, write the answer, apply the connection decision.
// What the bytes mean is the reader's and the front's; this file only moves
// them and keeps the time limits.
#include "connection.hpp"

#include "answer_write.hpp"

#include "vesk/logging/log.hpp"
#include "vesk/proxy/budget/memory_budget.hpp"
#include "vesk/proxy/http/front.hpp"
#include "vesk/proxy/http/request_reader.hpp"
#include "vesk/proxy/http/routes.hpp"
#include "vesk/proxy/http/session_bounds.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using Socket = Connection::Socket;
using Clock = Deadline::Clock;

constexpr std::string_view log_target = "vesk_embedder_proxy";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string_view view(const boost::beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// How much the next read of a request asks for: twice the room the buffer
// has, within the bounds. A buffer begun at the size of a small first read
// would otherwise take a large body 512 bytes a read; this way it doubles
// with each read until reads are the most.
std::size_t request_read_bytes(const boost::beast::flat_buffer& buffer) {
    return std::clamp(2 * buffer.capacity() - buffer.size(), min_request_read_bytes,
                      max_request_read_bytes);
}

// The requests of one stretch of traffic on a connection: from the first
// bytes that came while it was idle until it is idle again or closes.
struct Exchange {
    std::shared_ptr<Connection> c;
    const Service& service;
    const ClientLimits& limits;
    MemoryBudget* budget;
    boost::beast::flat_buffer buffer;
    RequestReader reader;
    AnswerWriter writer;
};

// Reads until the reader has something to say. `per_read`: each read that
// brings bytes moves the deadline by it (a body's reads); zero leaves it (a
// head must arrive within one deadline, which `time_head` starts at the
// head's first byte). A reader at the start of a request
// with nothing in hand reports need_more: the connection is idle.
asio::awaitable<ReadStep> next_step(Exchange& x, std::chrono::milliseconds per_read,
                                    bool time_head = false) {
    for (;;) {
        const bool at_start = x.reader.at_start();
        const ReadStep step = x.reader.read(view(x.buffer));
        // A request's first byte (empty lines before it are not) starts the
        // time its head may take.
        if (time_head && at_start && !x.reader.at_start())
            x.c->deadline.set(x.limits.header_timeout, x.c);
        x.buffer.consume(step.used);
        if (step.kind != ReadKind::need_more)
            co_return step;
        if (x.reader.at_start() && x.buffer.size() == 0)
            co_return step;
        auto [ec, n] = co_await x.c->socket.async_read_some(
            x.buffer.prepare(request_read_bytes(x.buffer)), use_tuple);
        x.buffer.commit(n);
        if (ec == asio::error::eof)
            co_return x.reader.read_eof(view(x.buffer));
        if (ec) {
            if (!x.c->cut_off)
                VESK_LOG_DEBUG(log_target, "Connection error: {}", ec.message());
            co_return ReadStep{ReadKind::gone, 0};
        }
        if (per_read.count() != 0)
            x.c->deadline.set(per_read, x.c);
    }
}

// The budget's room for a body that is kept (as announced, or the most a body
// may be): while the budget is used up, nothing of it is read, and no client
// time limit runs (the proxy waits, not the client). False when the
// connection ended meanwhile.
asio::awaitable<bool> room_for_body(Exchange& x, MemoryShare& memory,
                                    std::optional<HttpResponse>& refusal) {
    const auto& framing = x.reader.head().framing;
    const std::size_t announced = static_cast<std::size_t>(std::min<std::uint64_t>(
        framing.content_length.value_or(max_rpc_body_bytes), max_rpc_body_bytes));
    switch (memory.try_grow(announced)) {
        case MemoryShare::Grow::granted:
            co_return true;
        case MemoryShare::Grow::wait:
            x.c->deadline.clear();
            co_return co_await memory.wait(&x.c->socket) && !x.c->cut_off;
        case MemoryShare::Grow::too_large:
            refusal = body_too_large();
            co_return true;
    }
    co_return true;
}

enum class BodyOutcome { read, refused, gone };

// Reads the body the front decided on: kept in the reader, or dropped. A
// refusal (over the limit, malformed) is left in `response`.
asio::awaitable<BodyOutcome> read_body(Exchange& x, const FrontDecision& front, MemoryShare& memory,
                                       std::optional<HttpResponse>& response) {
    if (front.body == BodyUse::keep) {
        if (!co_await room_for_body(x, memory, response))
            co_return BodyOutcome::gone;
        if (response)
            co_return BodyOutcome::refused;
    }
    x.c->deadline.set(x.limits.body_timeout, x.c);
    if (front.expect_continue) {
        if (!co_await x.writer.write_continue(x.c, x.limits.send_timeout))
            co_return BodyOutcome::gone;
        x.c->deadline.set(x.limits.body_timeout, x.c);
    }
    x.reader.read_body(front.body);
    for (;;) {
        const ReadStep step = co_await next_step(x, x.limits.body_timeout);
        if (x.c->cut_off)
            co_return BodyOutcome::gone;  // a time limit passed: nobody is answered
        switch (step.kind) {
            case ReadKind::end:
                co_return BodyOutcome::read;
            case ReadKind::refused:
                response = x.reader.refusal().response;
                co_return BodyOutcome::refused;
            case ReadKind::body:
            case ReadKind::need_more:
                continue;
            case ReadKind::gone:
            case ReadKind::closed:
            case ReadKind::head:
                break;
        }
        VESK_LOG_DEBUG(log_target, "Connection error: partial message");
        co_return BodyOutcome::gone;
    }
}

asio::awaitable<HttpResponse> answer_now(HttpResponse response) {
    co_return response;
}

// The answer to a routed request, awaited directly (no coroutine frame of its
// own). The service's routes that wait on the upstream also watch the
// client's connection meanwhile: a client that hangs up ends the wait and
// frees the upstream connection.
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

// After the last answer: half-closes, then, while unread request bytes may
// still come, reads and drops them within the linger bounds, so that closing
// does not reset the connection before the answer is read. A shutdown signal
// ends the wait at once.
asio::awaitable<void> close_after_answer(Exchange& x, bool input_pending) {
    Connection& c = *x.c;
    boost::system::error_code ignored;
    c.socket.shutdown(Socket::shutdown_send, ignored);
    if (input_pending && !c.draining && !c.cut_off) {
        c.state = ConnectionState::lingering;
        const auto until = Clock::now() + linger_time;
        std::array<char, linger_read_bytes> sink;
        for (std::size_t drained = 0; drained < max_linger_bytes;) {
            c.deadline.set_at(std::min(until, Clock::now() + linger_read_timeout), x.c);
            auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), use_tuple);
            if (ec || c.cut_off)
                break;
            drained += n;
        }
    }
    c.socket.close(ignored);
}

// Answers a request that is refused, then closes.
asio::awaitable<void> refuse(Exchange& x, const Refusal& refusal) {
    VESK_LOG_DEBUG(log_target, "Connection error: {}", refusal.reason);
    // Named: g++ 12 frees a braced temporary passed to a coroutine twice.
    const AnswerForm form{11, false, false};
    const bool written =
        co_await x.writer.write(x.c, x.limits.send_timeout, refusal.response, form);
    if (written)
        co_await close_after_answer(x, true);
}

enum class Outcome { closed, idle, idle_again };

// Serves requests one after another for as long as their bytes are at hand:
// the first bytes that came while the connection was idle (`arrived`) and
// whatever is read after them. `idle` when the connection stays open and
// nothing of a next request is here yet (`idle_again` when the bytes held no
// request at all, only empty lines): the caller then waits for it, without
// this frame and its read buffer.
asio::awaitable<Outcome> serve_requests(std::shared_ptr<Connection> c, const Service& service,
                                        const ClientLimits& limits, MemoryBudget* budget,
                                        std::span<const char> arrived, bool connection_start) {
    Exchange x{c, service, limits, budget, {}, {}, {}};
    x.buffer.commit(asio::buffer_copy(x.buffer.prepare(arrived.size()), asio::buffer(arrived)));
    for (bool first = true;; first = false) {
        // The connection's first head is timed from the connection's start;
        // every later one from its first byte.
        const ReadStep step =
            co_await next_step(x, std::chrono::milliseconds(0), !(first && connection_start));
        if (c->cut_off)
            co_return Outcome::closed;  // the head took too long
        switch (step.kind) {
            case ReadKind::need_more:
                // Idle: nothing of a next request is here.
                if (c->draining)
                    co_return Outcome::closed;
                co_return first ? Outcome::idle_again : Outcome::idle;
            case ReadKind::refused:
                co_await refuse(x, x.reader.refusal());
                co_return Outcome::closed;
            case ReadKind::head:
                break;
            case ReadKind::body:
            case ReadKind::end:
            case ReadKind::closed:
            case ReadKind::gone:
                co_return Outcome::closed;
        }
        RequestHead& head = x.reader.head();
        FrontDecision front = decide_front(head.request, head.framing);
        if (front.refusal) {
            co_await refuse(x, *front.refusal);
            co_return Outcome::closed;
        }
        const unsigned version = head.framing.version;
        // What the request's body and its upstream answer hold; given back
        // once the answer has been written.
        MemoryShare memory(budget);
        std::optional<HttpResponse> response = std::move(front.answer);
        if (front.body != BodyUse::none &&
            co_await read_body(x, front, memory, response) == BodyOutcome::gone)
            co_return Outcome::closed;  // nobody to answer
        if (!response && front.match.route == Route::MethodNotAllowed)
            response = method_not_allowed(front.match.allow);
        if (!response) {
            // The upstream call has no client time limit: the client decides
            // how long it waits, and leaving ends the call.
            c->deadline.clear();
            HttpRequest request = std::move(head.request);
            request.body = std::move(x.reader.body());
            request.memory = &memory;
            c->state = ConnectionState::in_service;
            response = co_await dispatch(front.match.route, service, std::move(request), c->socket);
            c->state = ConnectionState::busy;
            if (c->cut_off) {
                VESK_LOG_INFO(log_target,
                              "Request cut off at the end of the shutdown grace period");
                co_return Outcome::closed;
            }
        }
        // After a shutdown signal, this answer is the connection's last.
        // Until a request's body has been consumed, whatever follows on the
        // connection is that body, never the next request.
        const AfterAnswer after =
            after_answer(head.keep_alive, x.reader.complete(), c->draining, x.buffer.size() != 0);
        const AnswerForm form{version, after == AfterAnswer::keep, front.match.head};
        const bool written = co_await x.writer.write(c, limits.send_timeout, *response, form);
        response.reset();
        memory.release();
        if (!written)
            co_return Outcome::closed;
        if (after != AfterAnswer::keep) {
            co_await close_after_answer(x, after == AfterAnswer::linger);
            co_return Outcome::closed;
        }
        x.reader.next_request();
    }
}

}  // namespace

void Connection::on_deadline() {
    VESK_LOG_DEBUG(log_target, "Connection error: client time limit passed");
    end();
}

void Connection::end() {
    boost::system::error_code ignored;
    cut_off = true;
    deadline.clear();
    socket.shutdown(Socket::shutdown_both, ignored);
    if (state != ConnectionState::in_service)
        socket.cancel(ignored);
}

// Between requests the connection is idle and holds only this frame: the
// wait for a request reads its first bytes into `first_bytes` (a small
// request whole, in the same call), and whatever follows them is read into a
// buffer that exists only while requests are served.
asio::awaitable<void> drive_connection(std::shared_ptr<Connection> c,
                                       std::shared_ptr<const Service> service, ClientLimits limits,
                                       std::shared_ptr<MemoryBudget> budget) {
    std::array<char, idle_read_bytes> first_bytes;
    // The first request's head must arrive within the header time limit of
    // the connection's start.
    c->deadline.set(limits.header_timeout, c);
    for (bool first = true;; first = false) {
        if (c->draining)
            co_return;
        c->state = ConnectionState::idle;
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(first_bytes), use_tuple);
        c->state = ConnectionState::busy;
        if (ec || n == 0 || c->cut_off)
            co_return;  // closed, the time limit passed, or a shutdown signal came
        const Outcome outcome = co_await serve_requests(c, *service, limits, budget.get(),
                                                        std::span(first_bytes.data(), n), first);
        if (outcome == Outcome::closed)
            co_return;
        // Empty lines alone are not a request: the wait goes on as it was.
        if (outcome == Outcome::idle)
            c->deadline.set(limits.keepalive_timeout, c);
    }
}

}  // namespace vesk::proxy
