#pragma once
// Where an answer read from a kept-alive upstream connection ends. With a
// fresh connection per exchange the answer is read to end of stream; a
// connection that is to carry another exchange is read exactly to the end its
// head frames instead, and is handed back only when the head allows it, the
// framing is well formed and nothing follows the answer. Pure: fed the bytes
// received so far, it says how far the answer goes.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk::proxy {

// How the head of an answer frames its body.
struct HeadFrame {
    enum class Body {
        none,         // 204, 304: the head is the whole answer
        length,       // Content-Length bytes follow the head
        chunked,      // chunks up to the last one and its trailer section
        until_close,  // no framing a kept-alive connection can trust: read to end of stream
    };
    Body body = Body::until_close;
    std::uint64_t length = 0;  // for Body::length
    // HTTP/1.1, no `close` option in any Connection field, and a framing
    // without doubt (one Content-Length value, or exactly `chunked`).
    bool keep_alive = false;
};

// `head` is the status line and the header fields up to, without, the blank
// line. A Transfer-Encoding the chunk decoder would not decode (any other
// spelling or coding), a Content-Length beside it or two different lengths
// leave the body to the end of the stream, exactly as a fresh connection
// reads it, and the connection is not kept.
HeadFrame frame_of_head(std::string_view head);

// Where the answer received so far ends.
struct AnswerEnd {
    enum class Kind {
        more,         // not yet known: read on
        complete,     // the answer is the first `size` bytes received
        until_close,  // read to end of stream, then close
    };
    Kind kind = Kind::more;
    std::size_t size = 0;   // complete: the answer's length
    bool reusable = false;  // complete: the connection may carry another exchange
};

// Follows one answer as it arrives. Each call gets everything received so
// far (the same bytes, grown); scanning resumes where the last call stopped,
// so an answer read in many pieces is scanned once.
class AnswerFraming {
  public:
    AnswerEnd next(std::string_view received);

  private:
    enum class State { head, length, chunk_line, chunk_data, chunk_end, trailers, done };
    AnswerEnd finish(std::size_t size);

    State state_ = State::head;
    std::size_t cursor_ = 0;       // the first byte not yet scanned
    std::uint64_t remaining_ = 0;  // of the current chunk's data, or of the body's length
    bool reusable_ = false;
    AnswerEnd end_;
};

// The longest chunk-size line and the longest trailer section a kept-alive
// answer may carry; beyond them the answer ends where it stands and the
// connection is closed.
inline constexpr std::size_t max_kept_chunk_line_bytes = 4 * 1024;
inline constexpr std::size_t max_kept_trailer_bytes = 16 * 1024;

}  // namespace vesk::proxy
