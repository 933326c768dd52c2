/*
 * Decides from the Transfer-Encoding and Content-Length values alone whether a request's body has
 * one clear length, and returns the reason when it has not. An empty result means the framing is
 * accepted, including a request with neither header.
 */
#include "vesk/proxy/http/framing.hpp"

#include "vesk/core/ascii.hpp"

#include <algorithm>
#include <cctype>

namespace vesk::proxy {
namespace {

// The largest 19-digit number, 9999999999999999999, is below 2^64 - 1 = 18446744073709551615; with
// 20 digits a value could overflow.
constexpr std::size_t max_length_digits = 19;  // fits an unsigned 64-bit count

bool is_decimal(std::string_view s) {
    return !s.empty() && s.size() <= max_length_digits &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> check_framing(unsigned version,
                                         std::span<const std::string_view> transfer_encodings,
                                         std::span<const std::string_view> content_lengths) {
    if (!transfer_encodings.empty()) {
        if (transfer_encodings.size() != 1 ||
            !iequals(trim_ows(transfer_encodings[0]), "chunked")) {
            return "Transfer-Encoding must be exactly `chunked`";
        }
        if (version != 11)
            return "Transfer-Encoding is only accepted on HTTP/1.1";
        if (!content_lengths.empty())
            return "Transfer-Encoding and Content-Length together";
        return std::nullopt;
    }
    if (content_lengths.size() > 1)
        return "more than one Content-Length";
    // Signs, inner spaces and lists such as `5, 5` fail here, since only digits may remain after
    // trimming.
    if (content_lengths.size() == 1 && !is_decimal(trim_ows(content_lengths[0]))) {
        return "malformed Content-Length";
    }
    return std::nullopt;
}

}  // namespace vesk::proxy
