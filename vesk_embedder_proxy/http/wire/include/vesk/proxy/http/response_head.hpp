#pragma once
// The status line and header block of an answer, written into one buffer so
// that head and body leave in a single gather write, the body uncopied.
//
// The bytes are those of the HTTP layer's own serialiser for the same answer:
// the handler's headers in their order, then the policy's (the cross-origin
// headers every answer carries), then `Date`, then `Connection` when
// the keep-alive choice needs one (`close` on HTTP/1.1, `keep-alive` on
// HTTP/1.0), then `Content-Length`, on every answer.
#include "vesk/proxy/http/message.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy {

struct ResponseHead {
    unsigned status = 200;
    std::string_view reason;  // e.g. "OK"
    unsigned version = 11;    // 10 or 11, as the request had it
    bool keep_alive = true;
    std::string_view date;  // an IMF-fixdate
    std::size_t content_length = 0;
};

// Appends the head (through the blank line) to `out`.
void write_response_head(const ResponseHead& head, const std::vector<Header>& headers,
                         std::span<const HeaderView> policy, std::string& out);

}  // namespace vesk::proxy
