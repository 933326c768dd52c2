#pragma once
// The floor pass-through's only HTTP work, as pure functions: the request it
// sends upstream for a client's request, and the head it sends the client for
// an upstream answer's head.
#include "http_framing.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::bench {

// The upstream request head for a body of `body_bytes`; `fresh` asks the
// upstream to close the connection after its answer.
inline std::string floor_upstream_head(std::size_t body_bytes, bool fresh) {
    std::string out =
        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: ";
    out += std::to_string(body_bytes);
    out += fresh ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
    return out;
}

struct RelayHead {
    std::string client_head;       // what the client gets before the body
    std::uint64_t body_bytes = 0;  // the answer's Content-Length
    bool upstream_keeps = false;   // the upstream connection may carry another exchange
};

// From an upstream answer's complete head: the client's head (the upstream's
// status line and content type, the same length, `Connection: close` when the
// client asked to close). Nothing when the answer is not Content-Length framed
// (chunked, or delimited by the end of the stream), which the floor does not relay.
inline std::optional<RelayHead> floor_relay_head(std::string_view upstream_head,
                                                 bool client_closes) {
    if (!parse_status(upstream_head) || find_header(upstream_head, "Transfer-Encoding")) {
        return std::nullopt;
    }
    const auto length = find_header(upstream_head, "Content-Length");
    const auto bytes = length ? parse_unsigned(*length) : std::nullopt;
    if (!bytes) {
        return std::nullopt;
    }
    RelayHead out;
    out.body_bytes = *bytes;
    const auto connection = find_header(upstream_head, "Connection");
    out.upstream_keeps =
        upstream_head.starts_with("HTTP/1.1 ") && !(connection && has_token(*connection, "close"));
    out.client_head = std::string(upstream_head.substr(0, upstream_head.find("\r\n")));
    out.client_head += "\r\n";
    if (const auto type = find_header(upstream_head, "Content-Type")) {
        out.client_head += "Content-Type: ";
        out.client_head += *type;
        out.client_head += "\r\n";
    }
    out.client_head += "Content-Length: ";
    out.client_head += std::to_string(*bytes);
    out.client_head += client_closes ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
    return out;
}

}  // namespace vesk::bench
