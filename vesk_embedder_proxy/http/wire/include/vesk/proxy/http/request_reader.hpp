#pragma once
// The byte-fed request reader: whatever slice of a connection's bytes it is
// given, it says what they make: a request's head, some of its body, the end
// of the request, or a refusal (an answer, after which the connection
// closes). It owns no socket and no buffer of unread bytes: the caller keeps
// what it read, hands in everything not yet used, and drops what a step used.
// So the same bytes split anywhere are read the same, which the tests and the
// fuzzer check at every offset.
//
// Beast's request parser does the parsing, driven through put(). Around it
// the reader applies what the parser leaves open: empty lines before a
// request line are skipped, HTTP/1.2 to 1.9 are read as 1.1 and other major
// versions refused, a chunk-size line and a trailer section are bounded, and
// the connection options of every Connection field decide keep-alive.
#include "vesk/proxy/http/front.hpp"
#include "vesk/proxy/http/message.hpp"
#include "vesk/proxy/http/request_bounds.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::proxy {

// A request's head as read.
struct RequestHead {
    HttpRequest request;     // method, target and every header as received; no body yet
    HeadFraming framing;     // version (10 or 11), declared length, whether a body follows
    bool keep_alive = true;  // from the version and every Connection field
};

enum class ReadKind {
    need_more,  // nothing to report yet: read more and call again
    head,       // head() holds a request's head
    body,       // some of the body was read (kept in body(), or dropped)
    end,        // the request is complete (its body too)
    refused,    // refusal() holds the answer; the reader reads nothing more
    closed,     // the input ended between two requests
    gone,       // the input ended inside a request
};

struct ReadStep {
    ReadKind kind = ReadKind::need_more;
    std::size_t used = 0;  // bytes of the input this step used
};

class RequestReader {
  public:
    RequestReader();
    ~RequestReader();
    RequestReader(RequestReader&&) noexcept;
    RequestReader& operator=(RequestReader&&) noexcept;

    // Reads from `input`, the bytes not used by earlier steps, up to the next
    // thing to report. After `head`, the caller says with read_body() what
    // becomes of the body (or calls next_request() when none follows); after
    // `end`, next_request() starts the next request.
    ReadStep read(std::string_view input);
    // The input has ended; `input` is what is left of it unused.
    ReadStep read_eof(std::string_view input);

    // After `head` with a body following: keep it (in body(), at most
    // max_rpc_body_bytes) or read it only to drop it (the same limit).
    void read_body(BodyUse use);
    // Ready for the next request on the connection.
    void next_request();

    const RequestHead& head() const noexcept { return head_; }
    RequestHead& head() noexcept { return head_; }
    std::string& body() noexcept { return body_; }
    const Refusal& refusal() const noexcept { return refusal_; }
    // Nothing of the next request has been read yet.
    bool at_start() const noexcept;
    // The current request has been read whole, its body too: what follows
    // on the connection is the next request.
    bool complete() const noexcept { return phase_ == Phase::done; }

  private:
    struct Parser;
    enum class Phase { start, head, body, done, refused };

    ReadStep read_head(std::string_view input, std::size_t skipped);
    ReadStep read_body_bytes(std::string_view input);
    ReadStep refuse(std::size_t used, HttpResponse response, std::string reason);
    void take_head();

    std::unique_ptr<Parser> parser_;
    Phase phase_ = Phase::start;
    std::size_t head_used_ = 0;  // bytes of the current head the parser has taken
    RequestHead head_;
    std::string body_;
    Refusal refusal_;
};

}  // namespace vesk::proxy
