// The HTTP front end fed raw bytes: the connection task's request loop, run in
// process without sockets. Beast's request_parser reads the header (16 KiB
// limit) as the server's does, and decide_front, the server's own decision,
// says what becomes of the request: refused for its framing, answered from the
// head, or its body kept or dropped (read with the 2 MiB limit either way). A
// refusal, an answer given before its body was read, or a request without
// keep-alive ends the connection.
//
// The first input byte says how the rest arrives: in one piece, in pieces of
// 1 to 16 bytes, or split once at a chosen offset. Oracles:
// - framing the check accepted is the framing the parser uses: a request with
//   Transfer-Encoding is read as chunked, one with Content-Length has exactly
//   that length, one with neither has no body;
// - how the bytes arrive never changes what is read (the same requests and
//   bodies in the same order, and the same kind of ending), as with a real
//   socket's reads.
#include "fuzz_check.hpp"
#include "vesk/core/ascii.hpp"
#include "vesk/proxy/http/front.hpp"
#include "vesk/proxy/http/routes.hpp"

#include <fmt/format.h>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;

// The server's limit on a request head.
constexpr std::uint32_t max_header_bytes = 16 * 1024;

// Hands out the input the way the arrival mode says.
class Arrivals {
  public:
    Arrivals(std::string_view bytes, std::uint8_t mode) : rest_(bytes) {
        if (mode < 128) {
            step_ = bytes.size();  // one piece
        } else if (mode < 192) {
            step_ = 1 + mode % 16;  // small pieces
        } else {
            split_ = bytes.size() * (mode - 192) / 64;  // two pieces
            step_ = bytes.size();
        }
    }
    // Appends the next piece to `buffer`; false when nothing is left.
    bool more(std::string& buffer) {
        if (rest_.empty())
            return false;
        std::size_t n = step_;
        if (split_ != 0) {
            n = split_;
            split_ = 0;
        }
        n = std::min(std::max<std::size_t>(n, 1), rest_.size());
        buffer.append(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return true;
    }

  private:
    std::string_view rest_;
    std::size_t step_ = 0;
    std::size_t split_ = 0;
};

template <class Fields>
vesk::proxy::HttpRequest plain_request(const http::request_header<Fields>& header) {
    vesk::proxy::HttpRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    for (const auto& field : header) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return request;
}

// The framing the front accepted is the framing the parser uses.
template <class Parser>
void check_parser_framing(const Parser& parser) {
    std::vector<std::string_view> te, cl;
    for (const auto& field : parser.get()) {
        if (vesk::iequals(field.name_string(), "Transfer-Encoding"))
            te.push_back(field.value());
        else if (vesk::iequals(field.name_string(), "Content-Length"))
            cl.push_back(field.value());
    }
    if (te.size() == 1) {
        VESK_FUZZ_CHECK(cl.empty());
        VESK_FUZZ_CHECK(parser.chunked());
        VESK_FUZZ_CHECK(!parser.content_length());
    } else if (cl.size() == 1) {
        VESK_FUZZ_CHECK(te.empty());
        const auto digits = vesk::trim_ows(cl[0]);
        std::uint64_t length = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), length);
        VESK_FUZZ_CHECK(ec == std::errc{} && end == digits.data() + digits.size());
        VESK_FUZZ_CHECK(!parser.chunked());
        VESK_FUZZ_CHECK(parser.content_length() && *parser.content_length() == length);
    } else {
        VESK_FUZZ_CHECK(te.empty() && cl.empty());
        VESK_FUZZ_CHECK(!parser.chunked() && !parser.content_length());
        VESK_FUZZ_CHECK(parser.is_done());
    }
}

// Feeds `parser` until `done` holds; an empty result means it did, else the
// outcome that ended the connection.
template <class Parser, class Done>
std::optional<std::string> feed(Parser& parser, std::string& buffer, Arrivals& input, Done done,
                                bool at_message_start) {
    while (!done()) {
        if (buffer.empty() && !input.more(buffer)) {
            if (at_message_start)
                return "closed";
            error_code ec;
            parser.put_eof(ec);
            return "eof: " + ec.message();
        }
        error_code ec;
        const std::size_t n = parser.put(asio::buffer(buffer), ec);
        buffer.erase(0, n);
        at_message_start = at_message_start && n == 0;
        if (ec == http::error::need_more || (!ec && n == 0)) {
            if (!input.more(buffer)) {
                if (at_message_start && buffer.empty())
                    return "closed";
                error_code eof_ec;
                parser.put_eof(eof_ec);
                return "eof: " + eof_ec.message();
            }
            continue;
        }
        if (ec)
            return "error: " + ec.message();
    }
    return std::nullopt;
}

// What the connection task reads from the bytes, one outcome per line.
std::vector<std::string> serve(std::string_view bytes, std::uint8_t mode) {
    std::vector<std::string> outcomes;
    Arrivals input(bytes, mode);
    std::string buffer;
    for (;;) {
        http::request_parser<http::empty_body> header_parser;
        header_parser.header_limit(max_header_bytes);
        header_parser.body_limit(boost::none);
        header_parser.eager(false);
        if (auto end = feed(
                header_parser, buffer, input, [&] { return header_parser.is_header_done(); },
                true)) {
            outcomes.push_back("header " + *end);
            return outcomes;
        }
        const auto& header = header_parser.get();
        const auto request = plain_request(header);
        vesk::proxy::HeadFraming framing{header.version(), std::nullopt, !header_parser.is_done()};
        if (const auto length = header_parser.content_length())
            framing.content_length = *length;
        const auto front = vesk::proxy::decide_front(request, framing);
        if (front.framing_problem) {
            outcomes.push_back("framing " + *front.framing_problem);
            return outcomes;
        }
        check_parser_framing(header_parser);
        VESK_FUZZ_CHECK(header.version() == 10 || header.version() == 11);
        // The front's decision is whole: an answer from the head reads no body,
        // a route that reads one always does, and a body that follows is never
        // left unread unless an answer was given from the head.
        VESK_FUZZ_CHECK(!front.answer || front.body == vesk::proxy::BodyUse::none);
        VESK_FUZZ_CHECK(front.answer || !framing.body_follows ||
                        front.body != vesk::proxy::BodyUse::none);
        if (vesk::proxy::route_reads_body(front.match.route))
            VESK_FUZZ_CHECK(front.answer || front.body == vesk::proxy::BodyUse::keep);
        std::string outcome =
            fmt::format("request {} {} {} route={}", header.method_string(), header.target(),
                        header.version(), static_cast<int>(front.match.route));
        bool keep_alive = header.keep_alive();
        if (front.body != vesk::proxy::BodyUse::none) {
            http::request_parser<http::string_body> body_parser{std::move(header_parser)};
            body_parser.body_limit(vesk::proxy::max_rpc_body_bytes);
            body_parser.eager(true);
            if (auto end = feed(
                    body_parser, buffer, input, [&] { return body_parser.is_done(); }, false)) {
                outcomes.push_back(outcome + " body " + *end);
                return outcomes;
            }
            const auto& body = body_parser.get().body();
            if (auto length = body_parser.content_length())
                VESK_FUZZ_CHECK(body.size() == *length);
            if (front.body == vesk::proxy::BodyUse::keep)
                outcome += fmt::format(" body[{}]={}", body.size(), body);
            else
                outcome += fmt::format(" dropped[{}]", body.size());
        } else if (framing.body_follows) {
            keep_alive = false;  // answered with its body unread
        }
        outcomes.push_back(outcome);
        if (!keep_alive)
            return outcomes;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Choices in(data, size);
    const std::uint8_t mode = in.byte();
    auto whole = serve(in.rest(), 0);
    auto pieces = serve(in.rest(), mode);
    // Beast reports a malformed start line as soon as it sees the bad byte
    // when it has the line in hand, but waits for the end of the header when
    // the line arrives in pieces; either way the connection ends unanswered
    // or refused, so only the kind of ending is compared.
    for (auto* outcomes : {&whole, &pieces}) {
        auto& last = outcomes->back();
        if (last.starts_with("header error") || last.starts_with("header eof")) {
            last = "header refused";
        }
        const auto at = last.find(" body error");
        if (at != std::string::npos || last.find(" body eof") != std::string::npos) {
            last = last.substr(0, std::min(at, last.find(" body eof"))) + " body refused";
        }
    }
    if (whole != pieces) {
        for (const auto& o : whole)
            std::fprintf(stderr, "whole:  %s\n", o.c_str());
        for (const auto& o : pieces)
            std::fprintf(stderr, "pieces: %s\n", o.c_str());
    }
    VESK_FUZZ_CHECK(whole == pieces);
    return 0;
}
