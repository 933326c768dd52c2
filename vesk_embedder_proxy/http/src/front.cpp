/*
 * Judges a request by its head alone, before its body is read. decide_front checks the framing
 * first, then finds the route, then settles whether an answer is already due and whether the body
 * is to be kept, dropped or left unread. The order matters: each step relies on the one before
 * having passed, and the first refusal found is the one that is returned.
 */
#include "vesk/proxy/http/front.hpp"

#include "vesk/core/ascii.hpp"
#include "vesk/proxy/http/content_type.hpp"
#include "vesk/proxy/http/framing.hpp"

#include <array>
#include <span>
#include <string>

namespace vesk::proxy {
namespace {

constexpr std::string_view content_type_rejection =
    "Expected request with `Content-Type: application/json`";
constexpr std::string_view buffer_failure = "Failed to buffer the request body: ";
constexpr std::string_view length_limit_text = "length limit exceeded";

constexpr std::string_view transfer_encoding_name = "Transfer-Encoding";
constexpr std::string_view content_length_name = "Content-Length";
constexpr std::string_view expect_continue_value = "100-continue";

// Every Transfer-Encoding and Content-Length value, judged by check_framing.
std::optional<std::string> framing_problem(const HttpRequest& request, unsigned version) {
    // The arrays hold views into the request's own header strings, so nothing is copied; they are
    // used only within this call.
    std::array<std::string_view, max_framing_headers> te{}, cl{};
    std::size_t n_te = 0, n_cl = 0;
    for (const Header& field : request.headers) {
        if (iequals(field.name, transfer_encoding_name)) {
            // Tested before the store, so that one header too many is refused instead of being
            // written past the end of the array.
            if (n_te == te.size())
                return "too many Transfer-Encoding headers";
            te[n_te++] = field.value;
        } else if (iequals(field.name, content_length_name)) {
            if (n_cl == cl.size())
                return "too many Content-Length headers";
            cl[n_cl++] = field.value;
        }
    }
    // Only the filled part of each array is passed on; the unused empty views would otherwise
    // count as further headers.
    return check_framing(version, std::span(te.data(), n_te), std::span(cl.data(), n_cl));
}

// A body of exactly the limit passes. Without an announced length, as with a chunked body, this is
// false and the limit has to be applied while reading.
bool over_limit(const HeadFraming& framing) {
    return framing.content_length && *framing.content_length > max_rpc_body_bytes;
}

HttpResponse buffer_failure_response(unsigned status, std::string_view error_text) {
    std::string body(buffer_failure);
    body += error_text;
    return text_response(status, std::move(body));
}

}  // namespace

// An empty result means the request may go on. A missing Content-Type is refused just like a wrong
// one.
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

FrontDecision decide_front(const HttpRequest& request, const HeadFraming& framing) {
    FrontDecision decision;
    decision.framing_problem = framing_problem(request, framing.version);
    // Returns before routing, so `match` says nothing about the request when `framing_problem` is
    // set.
    if (decision.framing_problem)
        return decision;
    decision.match = match_route(request.method, request.target);
    if (route_reads_body(decision.match.route)) {
        // The handler's body, even an empty one; a 415 comes before the limit.
        if (decision.match.route == Route::Rpc)
            decision.answer = reject_non_json(request);
        // Refusing on the announced length spares reading the body; an answer already set by the
        // media-type test is kept.
        if (!decision.answer && over_limit(framing))
            decision.answer = body_too_large();
        if (!decision.answer)
            decision.body = BodyUse::keep;
    } else if (framing.body_follows) {
        // No use for the body, but it is framed all the same: what follows it
        // is the next request, never the body's own bytes.
        if (over_limit(framing))
            decision.answer = body_too_large();
        else
            decision.body = BodyUse::drop;
    }
    // The client is invited to send its body only if that body will be read. When an answer is
    // already set, `body` stays none and no invitation is due.
    if (decision.body != BodyUse::none) {
        const auto expect = request.header("Expect");
        decision.expect_continue = expect && iequals(*expect, expect_continue_value);
    }
    return decision;
}

}  // namespace vesk::proxy
