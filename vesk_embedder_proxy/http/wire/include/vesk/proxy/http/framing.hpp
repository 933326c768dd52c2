#pragma once
// Strict request framing. A body is framed by exactly one of: nothing, one
// well-formed Content-Length, or one Transfer-Encoding that is exactly
// `chunked` on HTTP/1.1. Anything else could be read differently by us and by
// a peer in front of us (request smuggling), so it is refused outright: with
// 501 when a transfer coding we do not implement is named, else with 400.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::proxy {

struct FramingProblem {
    unsigned status = 400;  // 400, or 501 for a transfer coding other than chunked
    std::string text;
};

// `version` is 10 or 11; the spans hold every value of the two headers, one
// per header line, as received. Returns why the request is refused, if it is.
std::optional<FramingProblem> check_framing(unsigned version,
                                            std::span<const std::string_view> transfer_encodings,
                                            std::span<const std::string_view> content_lengths);

}  // namespace vesk::proxy
