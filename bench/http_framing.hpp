#pragma once
// Minimal HTTP/1.1 framing for the benchmark tools: just enough to find where a
// request or a response ends, read its status and decide whether the
// connection stays open. Bodies are counted, never stored, so a 1.3 MB answer
// costs the load generator one pass over its bytes and no allocation.
//
// Everything here is pure code over byte strings; the Asio programs feed it
// what they read.
#include "vesk/core/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::bench {

// A status line and headers longer than this are treated as a broken peer.
inline constexpr std::size_t max_head_bytes = 64 * 1024;
// A chunk-size line longer than this (extensions included) is a broken peer.
inline constexpr std::size_t max_chunk_line_bytes = 1024;

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The value of the first header called `name` (any letter case) in `head`, which
// holds the start line and the header lines (the final blank line optional).
inline std::optional<std::string_view> find_header(std::string_view head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        const std::size_t line_start = pos + 2;
        const std::size_t line_end = head.find("\r\n", line_start);
        const std::string_view line =
            head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                       : line_end - line_start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), name)) {
            return trim(line.substr(colon + 1));
        }
        pos = line_end;
    }
    return std::nullopt;
}

// True when the comma-separated header value lists `token` (any letter case).
inline bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

inline std::optional<std::uint64_t> parse_unsigned(std::string_view s, int base = 10) {
    s = trim(s);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// The status code of a status line "HTTP/1.x NNN reason".
inline std::optional<int> parse_status(std::string_view head) {
    if (head.size() < 12 || head.substr(0, 7) != "HTTP/1.") {
        return std::nullopt;
    }
    const auto code = parse_unsigned(head.substr(9, 3));
    if (!code || head[8] != ' ' || *code < 100 || *code > 999) {
        return std::nullopt;
    }
    return static_cast<int>(*code);
}

// The JSON-RPC method named in a request body, found by scanning for the first
// `"method"` key. Enough for the canned upstream, which answers by method and
// must not spend time parsing; a "method" text inside an earlier string value
// would fool it, which benchmark requests never contain.
inline std::string_view find_json_method(std::string_view body) {
    std::size_t pos = 0;
    while ((pos = body.find("\"method\"", pos)) != std::string_view::npos) {
        std::size_t i = pos + 8;
        while (i < body.size() &&
               (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) {
            ++i;
        }
        if (i < body.size() && body[i] == ':') {
            ++i;
            while (i < body.size() &&
                   (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) {
                ++i;
            }
            if (i < body.size() && body[i] == '"') {
                const std::size_t end = body.find('"', i + 1);
                if (end != std::string_view::npos) {
                    return body.substr(i + 1, end - i - 1);
                }
            }
            return {};
        }
        pos += 8;
    }
    return {};
}

// Accumulates a message head until the blank line. Returns how many bytes of
// `data` belong to the head; `complete()` tells whether the blank line was seen.
class HeadReader {
  public:
    std::size_t feed(std::string_view data) {
        const std::size_t old = head_.size();
        // Room for a head of the largest size plus its blank line; a longer
        // head is refused below, before anything else is fed.
        const std::size_t room = max_head_bytes + 4 > old ? max_head_bytes + 4 - old : 0;
        const std::size_t take = std::min(data.size(), room);
        head_.append(data.substr(0, take));
        const std::size_t from = old >= 3 ? old - 3 : 0;
        const std::size_t end = head_.find("\r\n\r\n", from);
        if (end != std::string::npos) {
            complete_ = true;
            head_.resize(end + 4);
            return end + 4 - old;
        }
        if (head_.size() > max_head_bytes) {
            too_long_ = true;
        }
        return take;
    }
    bool complete() const { return complete_; }
    bool too_long() const { return too_long_; }
    std::string_view head() const { return head_; }
    void reset() {
        head_.clear();
        complete_ = false;
        too_long_ = false;
    }

  private:
    std::string head_;
    bool complete_ = false;
    bool too_long_ = false;
};

// Finds the end of one HTTP/1.1 response arriving in pieces: Content-Length,
// chunked, or delimited by the end of the stream. Keeps only the head.
class ResponseFramer {
  public:
    enum class State {
        head,
        length_body,
        chunk_size,
        chunk_data,
        chunk_crlf,
        trailers,
        eof_body,
        done,
        bad
    };

    // Consumes bytes of `data` and returns how many belong to this response.
    // Bytes after a complete response are left unconsumed.
    std::size_t feed(std::string_view data) {
        std::size_t used = 0;
        while (used < data.size() && state_ != State::done && state_ != State::bad) {
            used += step(data.substr(used));
        }
        return used;
    }

    // The peer closed the stream: this completes a response that runs to the end.
    void finish_at_eof() {
        if (state_ == State::eof_body) {
            state_ = State::done;
        } else if (state_ != State::done) {
            state_ = State::bad;
        }
    }

    State state() const { return state_; }
    bool done() const { return state_ == State::done; }
    bool bad() const { return state_ == State::bad; }
    int status() const { return status_; }
    std::uint64_t body_bytes() const { return body_bytes_; }
    // Whether the connection can carry another request after this response.
    bool keep_alive() const { return keep_alive_; }

    void reset() { *this = ResponseFramer{}; }

  private:
    std::size_t step(std::string_view data) {
        switch (state_) {
            case State::head:
                return step_head(data);
            case State::length_body: {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
                remaining_ -= n;
                body_bytes_ += n;
                if (remaining_ == 0) {
                    state_ = State::done;
                }
                return n;
            }
            case State::eof_body:
                body_bytes_ += data.size();
                return data.size();
            case State::chunk_size:
            case State::chunk_crlf:
            case State::trailers:
                return step_line(data);
            case State::chunk_data: {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
                remaining_ -= n;
                body_bytes_ += n;
                if (remaining_ == 0) {
                    state_ = State::chunk_crlf;
                }
                return n;
            }
            case State::done:
            case State::bad:
                return 0;
        }
        return 0;
    }

    std::size_t step_head(std::string_view data) {
        const std::size_t n = head_.feed(data);
        if (head_.too_long()) {
            state_ = State::bad;
            return n;
        }
        if (!head_.complete()) {
            return n;
        }
        const std::string_view head = head_.head();
        const auto status = parse_status(head);
        if (!status) {
            state_ = State::bad;
            return n;
        }
        status_ = *status;
        const bool http10 = head.substr(0, 8) == "HTTP/1.0";
        const auto connection = find_header(head, "Connection");
        keep_alive_ = http10 ? (connection && has_token(*connection, "keep-alive"))
                             : !(connection && has_token(*connection, "close"));
        const auto encoding = find_header(head, "Transfer-Encoding");
        const auto length = find_header(head, "Content-Length");
        if (status_ / 100 == 1 || status_ == 204 || status_ == 304) {
            state_ = State::done;
        } else if (encoding && has_token(*encoding, "chunked")) {
            state_ = State::chunk_size;
        } else if (length) {
            const auto v = parse_unsigned(*length);
            if (!v) {
                state_ = State::bad;
            } else {
                remaining_ = *v;
                state_ = remaining_ == 0 ? State::done : State::length_body;
            }
        } else {
            keep_alive_ = false;
            state_ = State::eof_body;
        }
        return n;
    }

    // Lines of the chunked coding: size lines, the CR LF after each chunk, trailers.
    std::size_t step_line(std::string_view data) {
        const std::size_t nl = data.find('\n');
        const std::size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
        line_.append(data.substr(0, take));
        if (line_.size() > max_chunk_line_bytes) {
            state_ = State::bad;
            return take;
        }
        if (nl == std::string_view::npos) {
            return take;
        }
        std::string_view line = line_;
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (state_ == State::chunk_crlf) {
            state_ = line.empty() ? State::chunk_size : State::bad;
        } else if (state_ == State::trailers) {
            if (line.empty()) {
                state_ = State::done;
            }
        } else {
            const auto size = parse_unsigned(line.substr(0, line.find(';')), 16);
            if (!size) {
                state_ = State::bad;
            } else if (*size == 0) {
                state_ = State::trailers;
            } else {
                remaining_ = *size;
                state_ = State::chunk_data;
            }
        }
        line_.clear();
        return take;
    }

    State state_ = State::head;
    HeadReader head_;
    std::string line_;
    int status_ = 0;
    bool keep_alive_ = true;
    std::uint64_t remaining_ = 0;
    std::uint64_t body_bytes_ = 0;
};

}  // namespace vesk::bench
