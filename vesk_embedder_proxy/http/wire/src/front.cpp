#include "vesk/proxy/http/front.hpp"

#include "vesk/core/ascii.hpp"
#include "vesk/proxy/http/content_type.hpp"
#include "vesk/proxy/http/framing.hpp"
#include "vesk/proxy/http/head_rules.hpp"

#include <fmt/format.h>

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
constexpr std::string_view host_name = "Host";
constexpr std::string_view expect_continue_value = "100-continue";

Refusal refusal(unsigned status, std::string_view prefix, std::string reason) {
    return Refusal{text_response(status, fmt::format("{}{}", prefix, reason)), std::move(reason)};
}

// Every Transfer-Encoding and Content-Length value, judged by check_framing.
std::optional<Refusal> framing_refusal(const HttpRequest& request, unsigned version) {
    std::array<std::string_view, max_framing_headers> te{}, cl{};
    std::size_t n_te = 0, n_cl = 0;
    std::optional<FramingProblem> problem;
    for (const Header& field : request.headers) {
        if (iequals(field.name, transfer_encoding_name)) {
            if (n_te == te.size()) {
                problem = FramingProblem{400, "too many Transfer-Encoding headers"};
                break;
            }
            te[n_te++] = field.value;
        } else if (iequals(field.name, content_length_name)) {
            if (n_cl == cl.size()) {
                problem = FramingProblem{400, "too many Content-Length headers"};
                break;
            }
            cl[n_cl++] = field.value;
        }
    }
    if (!problem)
        problem = check_framing(version, std::span(te.data(), n_te), std::span(cl.data(), n_cl));
    if (!problem)
        return std::nullopt;
    if (problem->status == 501)
        return refusal(501, "Not implemented: ", std::move(problem->text));
    return refusal(400, "Bad request framing: ", std::move(problem->text));
}

// An HTTP/1.1 request names its host exactly once, well formed.
std::optional<Refusal> host_refusal(const HttpRequest& request, unsigned version) {
    if (version < 11)
        return std::nullopt;
    std::size_t hosts = 0;
    bool valid = true;
    for (const Header& field : request.headers) {
        if (iequals(field.name, host_name)) {
            ++hosts;
            valid = valid && valid_host(trim_ows(field.value));
        }
    }
    if (hosts == 0)
        return refusal(400, "Bad request: ", "missing Host header");
    if (hosts > 1)
        return refusal(400, "Bad request: ", "more than one Host header");
    if (!valid)
        return refusal(400, "Bad request: ", "invalid Host header");
    return std::nullopt;
}

// `*` is a target of OPTIONS only, `host:port` of CONNECT only.
std::optional<Refusal> target_refusal(const HttpRequest& request) {
    switch (target_form(request.target)) {
        case TargetForm::asterisk:
            if (request.method != "OPTIONS")
                return refusal(
                    400, "Bad request: ", "asterisk-form target on a method other than OPTIONS");
            break;
        case TargetForm::authority:
            if (request.method != "CONNECT")
                return refusal(
                    400, "Bad request: ", "authority-form target on a method other than CONNECT");
            break;
        case TargetForm::origin:
        case TargetForm::absolute:
        case TargetForm::other:
            break;
    }
    return std::nullopt;
}

bool over_limit(const HeadFraming& framing) {
    return framing.content_length && *framing.content_length > max_rpc_body_bytes;
}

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

FrontDecision decide_front(const HttpRequest& request, const HeadFraming& framing) {
    FrontDecision decision;
    decision.refusal = framing_refusal(request, framing.version);
    if (!decision.refusal)
        decision.refusal = host_refusal(request, framing.version);
    if (!decision.refusal)
        decision.refusal = target_refusal(request);
    if (decision.refusal)
        return decision;
    decision.match = match_route(request.method, request.target);
    const auto expect = request.header("Expect");
    const bool expects_continue =
        framing.version >= 11 && expect && iequals(*expect, expect_continue_value);
    if (route_reads_body(decision.match.route)) {
        // The handler's body, even an empty one; a 415 comes before the limit.
        if (decision.match.route == Route::Rpc)
            decision.answer = reject_non_json(request);
        if (decision.answer) {
            // The refused body is read and dropped like any other unused
            // body, so the connection carries the next request; unless it
            // is over the limit or the client holds it back waiting for a
            // go-ahead we would not mean.
            if (framing.body_follows && !over_limit(framing) && !expects_continue)
                decision.body = BodyUse::drop;
            return decision;
        }
        if (over_limit(framing))
            decision.answer = body_too_large();
        else
            decision.body = BodyUse::keep;
    } else if (framing.body_follows) {
        // No use for the body, but it is framed all the same: what follows it
        // is the next request, never the body's own bytes.
        if (over_limit(framing))
            decision.answer = body_too_large();
        else
            decision.body = BodyUse::drop;
    }
    if (decision.body != BodyUse::none && !decision.answer)
        decision.expect_continue = expects_continue;
    return decision;
}

AfterAnswer after_answer(bool keep_alive, bool body_consumed, bool draining, bool unread) {
    // A body left unread could be taken for the next request: the
    // connection ends, and what is still coming of the body is read away
    // so that the close does not reset the answer.
    if (!body_consumed)
        return AfterAnswer::linger;
    if (keep_alive && !draining)
        return AfterAnswer::keep;
    return unread ? AfterAnswer::linger : AfterAnswer::close;
}

}  // namespace vesk::proxy
