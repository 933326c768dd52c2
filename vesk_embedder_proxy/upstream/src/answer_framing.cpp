// The framing of answers on kept-alive upstream connections. The chunk rules
// are the chunk decoder's own (chunk_size.hpp), step by step, so a kept-alive
// answer decodes to the bytes a fresh connection's would; what the decoder
// tolerates (a "+", white space, bytes other than CRLF after the data) is
// followed too, but such a connection is not kept.
#include "vesk/proxy/upstream/answer_framing.hpp"

#include "chunk_size.hpp"
#include "vesk/core/ascii.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <charconv>
#include <system_error>

namespace vesk::proxy {
namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::string_view head_end = "\r\n\r\n";

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_hex(std::string_view s) {
    if (s.empty())
        return false;
    for (const char c : s) {
        if (vesk::hex_value(c) < 0)
            return false;
    }
    return true;
}

// True when some comma-separated element of `value` is `token`, in any case.
bool has_token(std::string_view value, std::string_view token) {
    for (;;) {
        const std::size_t comma = value.find(',');
        if (vesk::iequals(vesk::trim_ows(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}

// The status code of an HTTP/1.x status line, and whether it is 1.1.
struct StatusLine {
    int code = 0;
    bool http11 = false;
};

std::optional<StatusLine> status_of(std::string_view line) {
    constexpr std::string_view http1 = "HTTP/1.";
    if (line.size() < 12 || !line.starts_with(http1) || !is_digit(line[7]) || line[8] != ' ' ||
        (line.size() > 12 && line[12] != ' '))
        return std::nullopt;
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (!is_digit(line[i]))
            return std::nullopt;
        code = code * 10 + (line[i] - '0');
    }
    return StatusLine{code, line[7] == '1'};
}

}  // namespace

HeadFrame frame_of_head(std::string_view head) {
    const HeadFrame unframed;  // until_close, not kept
    const std::size_t first_end = head.find(line_end);
    const auto status = status_of(head.substr(0, first_end));
    if (!status || (status->code >= 100 && status->code < 200))
        return unframed;
    bool close = !status->http11;
    std::optional<std::uint64_t> length;
    bool lengths_agree = true;
    bool transfer_encoding = false;
    bool only_chunked = true;
    std::size_t at = first_end == std::string_view::npos ? head.size() : first_end + 2;
    while (at < head.size()) {
        std::size_t end = head.find(line_end, at);
        if (end == std::string_view::npos)
            end = head.size();
        const std::string_view line = head.substr(at, end - at);
        at = end + line_end.size();
        const std::size_t colon = line.find(':');
        // A folded line or one without a name: nothing here can be trusted.
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
            line.front() == '\t')
            return unframed;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = vesk::trim_ows(line.substr(colon + 1));
        if (vesk::iequals(name, "content-length")) {
            std::uint64_t n = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || ec != std::errc() || p != value.data() + value.size())
                return unframed;
            lengths_agree = lengths_agree && (!length || *length == n);
            length = n;
        } else if (vesk::iequals(name, "transfer-encoding")) {
            transfer_encoding = true;
            only_chunked = only_chunked && vesk::iequals(value, "chunked");
        } else if (vesk::iequals(name, "connection")) {
            close = close || has_token(value, "close");
        }
    }
    // The decoder goes by the marker alone; the framing must agree with it,
    // or the body is read as a fresh connection reads it.
    const bool marker = has_chunked_marker(head);
    if (marker != (transfer_encoding && only_chunked) || (transfer_encoding && length) ||
        !lengths_agree)
        return unframed;
    HeadFrame frame;
    frame.keep_alive = !close;
    if (status->code == 204 || status->code == 304)
        frame.body = HeadFrame::Body::none;
    else if (marker)
        frame.body = HeadFrame::Body::chunked;
    else if (length) {
        frame.body = HeadFrame::Body::length;
        frame.length = *length;
    } else {
        frame.keep_alive = false;
    }
    return frame;
}

AnswerEnd AnswerFraming::finish(std::size_t size) {
    state_ = State::done;
    end_ = AnswerEnd{AnswerEnd::Kind::complete, size, reusable_};
    return end_;
}

AnswerEnd AnswerFraming::next(std::string_view received) {
    for (;;) {
        switch (state_) {
            case State::done:
                // Bytes beyond the answer: the connection carries more than it should.
                if (end_.kind == AnswerEnd::Kind::complete && received.size() > end_.size)
                    end_.reusable = false;
                return end_;
            case State::head: {
                // The blank line may straddle the bytes already scanned.
                const std::size_t from = cursor_ < 3 ? 0 : cursor_ - 3;
                const std::size_t split = received.find(head_end, from);
                if (split == std::string_view::npos) {
                    cursor_ = received.size();
                    return {};
                }
                const HeadFrame frame = frame_of_head(received.substr(0, split));
                reusable_ = frame.keep_alive;
                cursor_ = split + head_end.size();
                switch (frame.body) {
                    case HeadFrame::Body::none:
                        finish(cursor_);
                        break;
                    case HeadFrame::Body::length:
                        remaining_ = frame.length;
                        state_ = State::length;
                        break;
                    case HeadFrame::Body::chunked:
                        state_ = State::chunk_line;
                        break;
                    case HeadFrame::Body::until_close:
                        state_ = State::done;
                        end_ = AnswerEnd{AnswerEnd::Kind::until_close, 0, false};
                        return end_;
                }
                break;
            }
            case State::length: {
                if (received.size() - cursor_ < remaining_)
                    return {};
                finish(cursor_ + static_cast<std::size_t>(remaining_));
                break;
            }
            case State::chunk_line: {
                const std::size_t end = received.find(line_end, cursor_);
                if (end == std::string_view::npos) {
                    // A size line that never ends: the decoder would stop
                    // here, so the answer ends with what came.
                    if (received.size() - cursor_ > max_kept_chunk_line_bytes) {
                        reusable_ = false;
                        finish(received.size());
                        break;
                    }
                    return {};
                }
                const std::string_view line = received.substr(cursor_, end - cursor_);
                const auto size = chunk_size::parse(chunk_size::trim_unicode_space(line));
                if (!size) {
                    // The decoder stops at this line and keeps nothing after it.
                    reusable_ = false;
                    finish(received.size());
                    break;
                }
                reusable_ = reusable_ && all_hex(line);
                cursor_ = end + line_end.size();
                if (*size == 0) {
                    remaining_ = 0;  // counts the trailer section's bytes
                    state_ = State::trailers;
                } else {
                    remaining_ = *size;
                    state_ = State::chunk_data;
                }
                break;
            }
            case State::chunk_data: {
                const std::size_t here = received.size() - cursor_;
                if (here < remaining_) {
                    cursor_ = received.size();
                    remaining_ -= here;
                    return {};
                }
                cursor_ += static_cast<std::size_t>(remaining_);
                state_ = State::chunk_end;
                break;
            }
            case State::chunk_end: {
                // The decoder skips the two bytes after the data whatever they hold.
                if (received.size() - cursor_ < line_end.size())
                    return {};
                reusable_ = reusable_ && received.substr(cursor_, 2) == line_end;
                cursor_ += line_end.size();
                state_ = State::chunk_line;
                break;
            }
            case State::trailers: {
                const std::size_t end = received.find(line_end, cursor_);
                if (end == std::string_view::npos) {
                    if (remaining_ + (received.size() - cursor_) > max_kept_trailer_bytes) {
                        reusable_ = false;
                        finish(received.size());
                        break;
                    }
                    return {};
                }
                remaining_ += end + line_end.size() - cursor_;
                const bool blank = end == cursor_;
                cursor_ = end + line_end.size();
                if (blank)
                    finish(cursor_);
                else if (remaining_ > max_kept_trailer_bytes) {
                    reusable_ = false;
                    finish(cursor_);
                }
                break;
            }
        }
    }
}

}  // namespace vesk::proxy
