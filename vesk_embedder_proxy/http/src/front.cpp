#include "vesk/proxy/http/front.hpp"

#include "vesk/proxy/http/content_type.hpp"

#include <string>

namespace vesk::proxy {
namespace {

constexpr std::string_view content_type_rejection =
    "Expected request with `Content-Type: application/json`";
constexpr std::string_view buffer_failure = "Failed to buffer the request body: ";
constexpr std::string_view length_limit_text = "length limit exceeded";

HttpResponse buffer_failure_response(unsigned status, std::string_view error_text) {
    std::string body(buffer_failure);
    body += error_text;
    return text_response(status, std::move(body));
}

}  // namespace

std::optional<HttpResponse> reject_non_json(const HttpRequest& request) {
    const auto content_type = request.header("Content-Type");
    if (content_type && is_json_content_type(*content_type))
        return std::nullopt;
    return text_response(415, std::string(content_type_rejection));
}

HttpResponse body_too_large() {
    return buffer_failure_response(413, length_limit_text);
}

HttpResponse body_read_failed(std::string_view error_text) {
    return buffer_failure_response(400, error_text);
}

}  // namespace vesk::proxy
