/*
 * Judges the Transfer-Encoding and Content-Length values of one request and returns either a
 * problem with its status or nothing. Transfer-Encoding comes first: its lines are split into
 * codings to find one other than chunked, and what remains must be a single plain `chunked` on
 * HTTP/1.1 without Content-Length. Only when there is no Transfer-Encoding is Content-Length
 * checked, for count and digits; it is not converted to a number here.
 */
#include "vesk/proxy/http/framing.hpp"

#include "vesk/core/ascii.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace vesk::proxy {
namespace {

// The largest 19-digit number, 9999999999999999999, is below the 64-bit maximum of
// 18446744073709551615, while 20 digits could overflow. Leading zeros count towards the limit.
constexpr std::size_t max_length_digits = 19;  // fits an unsigned 64-bit count
constexpr std::string_view chunked = "chunked";

bool is_decimal(std::string_view s) {
    return !s.empty() && s.size() <= max_length_digits &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

FramingProblem bad(std::string text) {
    return {400, std::move(text)};
}

// The first coding named on any Transfer-Encoding line that is not chunked:
// one we do not implement.
std::optional<std::string_view> unknown_coding(std::span<const std::string_view> lines) {
    for (std::string_view line : lines) {
        for (;;) {
            const auto comma = line.find(',');
            const auto element = trim_ows(line.substr(0, comma));
            const auto name = trim_ows(element.substr(0, element.find(';')));
            // `gzip, chunked` returns `gzip`; `chunked;q=1` and `chunked, chunked` find nothing
            // here and then fail the exact comparison in check_framing() with 400.
            if (!name.empty() && !iequals(name, chunked))
                return name;
            if (comma == std::string_view::npos)
                break;
            line.remove_prefix(comma + 1);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<FramingProblem> check_framing(unsigned version,
                                            std::span<const std::string_view> transfer_encodings,
                                            std::span<const std::string_view> content_lengths) {
    if (!transfer_encodings.empty()) {
        if (const auto coding = unknown_coding(transfer_encodings))
            return FramingProblem{501, fmt::format("unknown transfer coding `{}`", *coding)};
        if (transfer_encodings.size() != 1 || !iequals(trim_ows(transfer_encodings[0]), chunked))
            return bad("Transfer-Encoding must be exactly `chunked`");
        if (version != 11)
            return bad("Transfer-Encoding is only accepted on HTTP/1.1");
        if (!content_lengths.empty())
            return bad("Transfer-Encoding and Content-Length together");
        return std::nullopt;
    }
    if (content_lengths.size() > 1)
        return bad("more than one Content-Length");
    if (content_lengths.size() == 1 && !is_decimal(trim_ows(content_lengths[0])))
        return bad("malformed Content-Length");
    return std::nullopt;
}

}  // namespace vesk::proxy
