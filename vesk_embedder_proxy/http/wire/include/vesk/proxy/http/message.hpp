#pragma once
// Plain HTTP request and response values. The server converts to and from the
// wire; handlers see only these, so they are tested without sockets.
#include "vesk/core/spliced_text.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::proxy {

class MemoryShare;

struct Header {
    std::string name;
    std::string value;
};

// A header whose texts live elsewhere (constants, a parser's buffer).
struct HeaderView {
    std::string_view name;
    std::string_view value;
};

struct HttpRequest {
    std::string method;  // as sent, e.g. "POST"
    std::string target;  // origin form, e.g. "/rpc"
    std::vector<Header> headers;
    std::string body;
    // The request's share of the memory budget (its body is held in it, and
    // the upstream answer grows in it); none outside the serving loop.
    MemoryShare* memory = nullptr;

    // The first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    // Long stretches that go out between bytes of `body` uncopied, and what
    // keeps their memory alive; none for most answers.
    std::vector<Splice> splices;
    std::shared_ptr<const void> splice_owner;

    std::size_t body_size() const noexcept;
};

// `Content-Type: text/plain; charset=utf-8` with the given status and body.
HttpResponse text_response(unsigned status, std::string body);
// `Content-Type: application/json` with the given status and body.
HttpResponse json_response(unsigned status, std::string body);
HttpResponse json_response(unsigned status, SplicedText body);

}  // namespace vesk::proxy
