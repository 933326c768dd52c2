#pragma once
// The stand-in's HTTP/1.1 framing, as plain functions over text: finding and
// parsing a request head (with whether the client asked to close), and writing
// an answer with Content-Length or with chunked transfer encoding, announcing
// the close or not.
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::standin {

// Larger heads are refused (431) rather than buffered without bound.
inline constexpr std::size_t max_head_bytes = 64 * 1024;
// Larger bodies are refused (413); the proxy itself forwards at most 2 MiB plus
// the namespace prefixes it adds.
inline constexpr std::size_t max_body_bytes = 16 * 1024 * 1024;
// Chunk size used by --chunked unless told otherwise: small, so that even short
// answers arrive in several chunks.
inline constexpr std::size_t default_chunk_size = 64;

struct RequestHead {
    std::string method;
    std::string target;
    std::size_t content_length = 0;
    // `Connection: close` in HTTP/1.1, or HTTP/1.0 without `keep-alive`.
    bool wants_close = false;
};

struct HttpReply {
    int status = 200;
    std::string content_type;
    std::string body;
};

[[noreturn]] inline void throw_exception_from_error(const HttpReply& e,
                                                    const boost::source_location&) {
    throw std::runtime_error(e.body);
}

// The reply to send instead when the head cannot be served.
using HeadResult = boost::system::result<RequestHead, HttpReply>;

// Offset just past the first "\r\n\r\n", or npos while the head is incomplete.
std::size_t find_head_end(std::string_view buffer);

// Parses a complete head (request line and header lines, the blank line
// included or not). Framing is strict: Content-Length must be plain digits and
// agree with any repetition; Transfer-Encoding is refused, since the body could
// otherwise be read as something it is not.
HeadResult parse_request_head(std::string_view head);

std::string_view reason_phrase(int status);

HttpReply text_reply(int status, std::string body);

struct Framing {
    bool chunked = false;
    std::size_t chunk_size = default_chunk_size;
};

// Status line, Content-Type, Content-Length or Transfer-Encoding: chunked,
// Connection: close (left out when `keeps_open`: the connection then waits for
// the next request), blank line, body. Chunks never split a UTF-8 sequence, so
// each chunk holds whole characters (a chunk may run a few bytes over
// chunk_size for that).
std::string format_response(const HttpReply& reply, const Framing& framing,
                            bool keeps_open = false);

}  // namespace vesk::standin
