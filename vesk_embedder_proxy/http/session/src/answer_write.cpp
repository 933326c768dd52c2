#include "answer_write.hpp"

#include "vesk/logging/log.hpp"
#include "vesk/proxy/http/reason.hpp"
#include "vesk/proxy/http/response_head.hpp"
#include "vesk/proxy/http/routes.hpp"
#include "vesk/proxy/http/session_bounds.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <fstream>
#include <string_view>
#include <vector>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "vesk_embedder_proxy";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Room for a usual answer's head, so that writing one does not grow it step
// by step.
constexpr std::size_t head_text_reserve = 512;
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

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

// Where the system keeps the largest send buffer a socket may ask for.
constexpr const char* send_buffer_cap_file = "/proc/sys/net/core/wmem_max";

// The largest send buffer a socket may ask for, read once; zero when unknown.
std::size_t send_buffer_cap() {
    static const std::size_t cap = [] {
        std::ifstream in(send_buffer_cap_file);
        long long value = 0;
        if (!(in >> value) || value <= 0)
            return std::size_t{0};
        return static_cast<std::size_t>(std::min<long long>(value, INT_MAX));
    }();
    return cap;
}

// Gives the client socket a send buffer that holds an answer of `bytes`, as
// far as max_send_buffer_bytes and the system's cap allow, so that the answer goes to the kernel in
// one call instead of one per buffer's worth, each waiting for the client to
// have read the last. A buffer already that large is left as it is. The
// kernel doubles what it is asked for (its bookkeeping's share), so asking
// for the answer's size leaves room for that bookkeeping.
void fit_send_buffer(Connection& c, std::size_t bytes) {
    if (bytes <= min_fitted_answer_bytes)
        return;
    const int fd = c.socket.native_handle();
    if (c.send_buffer_bytes == 0) {
        int now = 0;
        socklen_t size = sizeof now;
        if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &now, &size) != 0 || now <= 0)
            return;
        c.send_buffer_bytes = static_cast<std::size_t>(now);
    }
    if (bytes <= c.send_buffer_bytes)
        return;
    // The kernel doubles what it is asked for.
    const std::size_t ask = std::min({bytes, max_send_buffer_bytes / 2, send_buffer_cap()});
    if (2 * ask <= c.send_buffer_bytes)
        return;  // the buffer is as large as the cap lets it be
    const int value = static_cast<int>(ask);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) != 0)
        return;
    c.send_buffer_bytes = 2 * ask;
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
            (*c)->deadline.set(limit, *c);
        }
        return max_write_call_bytes;
    }
};

template <class Buffers>
asio::awaitable<bool> write_all(const std::shared_ptr<Connection>& c,
                                std::chrono::milliseconds limit, const Buffers& buffers) {
    c->deadline.set(limit, c);
    auto [ec, n] = co_await asio::async_write(c->socket, buffers, WholeWrite{&c, limit}, use_tuple);
    if (ec && !c->cut_off)
        VESK_LOG_DEBUG(log_target, "Connection error: {}", ec.message());
    co_return !ec;
}

}  // namespace

// Head and body leave in one gather write, the body uncopied, its splices
// sent from where they are.
asio::awaitable<bool> AnswerWriter::write(const std::shared_ptr<Connection>& c,
                                          std::chrono::milliseconds send_timeout,
                                          const HttpResponse& response, AnswerForm form) {
    if (head_text_.capacity() < head_text_reserve)
        head_text_.reserve(head_text_reserve);
    head_text_.clear();
    const ResponseHead fields{response.status, reason_phrase(response.status),
                              form.version,    form.keep_alive,
                              http_date(),     response.body_size()};
    write_response_head(fields, response.headers, cors_headers(), head_text_);
    if (!form.head_only)
        fit_send_buffer(*c, head_text_.size() + response.body_size());
    if (form.head_only || response.splices.empty()) {
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head_text_),
            form.head_only ? asio::const_buffer() : asio::buffer(response.body)};
        co_return co_await write_all(c, send_timeout, buffers);
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(2 * response.splices.size() + 2);
    buffers.push_back(asio::buffer(head_text_));
    std::size_t from = 0;
    for (const Splice& s : response.splices) {
        buffers.push_back(asio::buffer(response.body.data() + from, s.at - from));
        buffers.push_back(asio::buffer(s.bytes.data(), s.bytes.size()));
        from = s.at;
    }
    buffers.push_back(asio::buffer(response.body.data() + from, response.body.size() - from));
    co_return co_await write_all(c, send_timeout, buffers);
}

asio::awaitable<bool> AnswerWriter::write_continue(const std::shared_ptr<Connection>& c,
                                                   std::chrono::milliseconds send_timeout) {
    const asio::const_buffer line = asio::buffer(continue_line);
    co_return co_await write_all(c, send_timeout, line);
}

}  // namespace vesk::proxy
