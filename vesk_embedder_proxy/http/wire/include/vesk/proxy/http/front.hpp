#pragma once
// The request front: what becomes of a request once its head is read, decided
// from plain values before any body is read (framing, Host, target form,
// route, content type, the body limit), and the front's own refusals.
#include "vesk/proxy/http/message.hpp"
#include "vesk/proxy/http/request_bounds.hpp"
#include "vesk/proxy/http/routes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::proxy {

// The 415 answer of /rpc when Content-Type is missing or not JSON; nothing when
// the request may go on. Checked before the body is read.
std::optional<HttpResponse> reject_non_json(const HttpRequest& request);
// The 413 answer when a body is longer than max_rpc_body_bytes.
HttpResponse body_too_large();
// The 400 answer when reading the body fails.
HttpResponse body_read_failed(std::string_view error_text);

// An answer given instead of reading on; the connection closes after it.
struct Refusal {
    HttpResponse response;
    std::string reason;  // for the log: what was wrong
};

// How the parser framed what follows a request's head.
struct HeadFraming {
    unsigned version = 11;                        // 10 or 11
    std::optional<std::uint64_t> content_length;  // the declared length, if any
    bool body_follows = false;                    // a chunked body or a length above zero
};

// What becomes of the body that may follow the head.
enum class BodyUse : std::uint8_t {
    none,  // not read: nothing follows, or an answer is given from the head
    keep,  // read in full (at most max_rpc_body_bytes) for the handler
    drop,  // read and dropped, so that the connection can carry the next request
};

// The front's decision on one request head.
struct FrontDecision {
    // A head refused outright: framing that a peer in front of us could read
    // differently (400, or 501 for a transfer coding we do not implement), a
    // missing, repeated or malformed Host on HTTP/1.1, a target form the
    // method cannot have. Answered and the connection closed at once.
    std::optional<Refusal> refusal;
    RouteMatch match{Route::NotFound};
    // An answer given from the head alone: 413 for a declared length over
    // the limit (its body stays unread), 415 for /rpc without JSON (its body
    // is read and dropped when it is within the limit and not held back
    // behind `Expect: 100-continue`, else it stays unread).
    std::optional<HttpResponse> answer;
    BodyUse body = BodyUse::none;
    // The client waits for `100 Continue` before it sends the body (never
    // sent to an HTTP/1.0 client).
    bool expect_continue = false;
};

// `request` holds the method, the target and every header as received.
FrontDecision decide_front(const HttpRequest& request, const HeadFraming& framing);

// What becomes of the connection once an answer is written.
enum class AfterAnswer : std::uint8_t {
    keep,    // read the next request
    close,   // close at once: nothing the client sent is left unread
    linger,  // close, reading and dropping what the client still sends first
};

// `keep_alive`: what the head asked for; `body_consumed`: the request's body
// (if any) was read in full; `draining`: a shutdown signal came; `unread`:
// bytes after the request have already arrived.
AfterAnswer after_answer(bool keep_alive, bool body_consumed, bool draining, bool unread);

}  // namespace vesk::proxy
