// Plain HTTP values: header look-up and the two response shapes handlers use.
#include "vesk/proxy/http/message.hpp"

#include "vesk/core/ascii.hpp"

#include <algorithm>

namespace vesk::proxy {
namespace {

constexpr std::string_view content_type_name = "Content-Type";
constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";
constexpr std::string_view application_json = "application/json";

// Splices and their owner stay at their defaults here; only the SplicedText overload of
// json_response fills them.
HttpResponse with_content_type(unsigned status, std::string_view type, std::string body) {
    HttpResponse response;
    response.status = status;
    response.headers.push_back(Header{std::string(content_type_name), std::string(type)});
    response.body = std::move(body);
    return response;
}

}  // namespace

// The first matching field wins when a name is repeated. The returned view points into this
// request's own headers, so it must not outlive the request or a change to that list.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (iequals(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

HttpResponse text_response(unsigned status, std::string body) {
    return with_content_type(status, text_plain_utf8, std::move(body));
}

HttpResponse json_response(unsigned status, std::string body) {
    return with_content_type(status, application_json, std::move(body));
}

// The text goes through the plain overload, which sets the status and Content-Type; the splices
// and their owner are then moved over, so the response holds all three parts together.
HttpResponse json_response(unsigned status, SplicedText body) {
    HttpResponse response = json_response(status, std::move(body.bytes));
    response.splices = std::move(body.splices);
    response.splice_owner = std::move(body.owner);
    return response;
}

std::size_t HttpResponse::body_size() const noexcept {
    return spliced_size(body, splices);
}

}  // namespace vesk::proxy
