#include "vesk/proxy/http/framing.hpp"

#include <algorithm>
#include <cctype>

namespace vesk::proxy {
namespace {

constexpr std::size_t max_length_digits = 19;  // fits an unsigned 64-bit count

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_decimal(std::string_view s) {
    return !s.empty() && s.size() <= max_length_digits &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> check_framing(unsigned version,
                                         std::span<const std::string_view> transfer_encodings,
                                         std::span<const std::string_view> content_lengths) {
    if (!transfer_encodings.empty()) {
        if (transfer_encodings.size() != 1 || !iequals(trim(transfer_encodings[0]), "chunked")) {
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
    if (content_lengths.size() == 1 && !is_decimal(trim(content_lengths[0]))) {
        return "malformed Content-Length";
    }
    return std::nullopt;
}

}  // namespace vesk::proxy
