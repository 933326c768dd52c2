#pragma once
// Finds the end of one HTTP/1.1 request arriving in pieces, for the canned
// upstream and the floor pass-through: the head up to its blank line, then a
// Content-Length body (no length: no body). Chunked request bodies are refused,
// since no benchmark client sends them. Keeps the head and the body, both small
// for benchmark requests, and says whether the client asked to close after the
// answer.
#include "http_framing.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::bench {

class RequestReader {
  public:
    explicit RequestReader(std::uint64_t max_body_bytes) : max_body_(max_body_bytes) {}

    // Consumes bytes of `data` and returns how many belong to this request.
    // Bytes after a complete request (a pipelined next one) are left unconsumed.
    std::size_t feed(std::string_view data) {
        std::size_t used = 0;
        if (state_ == State::head) {
            used = head_.feed(data);
            if (head_.too_long()) {
                state_ = State::bad;
                return used;
            }
            if (!head_.complete()) {
                return used;
            }
            start_body();
            if (state_ != State::body) {
                return used;
            }
        }
        if (state_ == State::body) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - used));
            body_.append(data.substr(used, take));
            remaining_ -= take;
            used += take;
            if (remaining_ == 0) {
                state_ = State::done;
            }
        }
        return used;
    }

    bool complete() const { return state_ == State::done; }
    bool bad() const { return state_ == State::bad; }
    std::string_view head() const { return head_.head(); }
    std::string_view body() const { return body_; }
    // HTTP/1.1 without `Connection: close`, or HTTP/1.0 with `keep-alive`,
    // keeps the connection for the next request.
    bool wants_close() const { return wants_close_; }

    // Ready for the next request; the body's storage is kept for reuse.
    void reset() {
        head_.reset();
        body_.clear();
        state_ = State::head;
        remaining_ = 0;
        wants_close_ = false;
    }

  private:
    enum class State { head, body, done, bad };

    void start_body() {
        const std::string_view head = head_.head();
        const std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        const bool http10 = request_line.ends_with(" HTTP/1.0");
        if (!http10 && !request_line.ends_with(" HTTP/1.1")) {
            state_ = State::bad;
            return;
        }
        const auto connection = find_header(head, "Connection");
        wants_close_ = http10 ? !(connection && has_token(*connection, "keep-alive"))
                              : (connection && has_token(*connection, "close"));
        if (find_header(head, "Transfer-Encoding")) {
            state_ = State::bad;
            return;
        }
        remaining_ = 0;
        if (const auto length = find_header(head, "Content-Length")) {
            const auto v = parse_unsigned(*length);
            if (!v || *v > max_body_) {
                state_ = State::bad;
                return;
            }
            remaining_ = *v;
        }
        body_.reserve(static_cast<std::size_t>(remaining_));
        state_ = remaining_ == 0 ? State::done : State::body;
    }

    std::uint64_t max_body_;
    HeadReader head_;
    std::string body_;
    State state_ = State::head;
    std::uint64_t remaining_ = 0;
    bool wants_close_ = false;
};

}  // namespace vesk::bench
