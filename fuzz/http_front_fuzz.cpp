// The HTTP front end fed raw bytes: the connection task's request loop, run in
// process without sockets. It frames requests the way the server does: Beast's
// request_parser reads the header (16 KiB limit), the framing headers are
// collected the way the server collects them and judged by check_framing, the
// route is matched, and the body is read (2 MiB limit) whether or not the
// route has a use for it; a refusal, an answer given before its body was read,
// or a request without keep-alive ends the connection.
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
#include "vesk/proxy/http/content_type.hpp"
#include "vesk/proxy/http/framing.hpp"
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

// The server's limits and its cap on framing headers per request.
constexpr std::uint32_t max_header_bytes = 16 * 1024;
constexpr std::size_t max_framing_headers = 8;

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

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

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

template <class Parser>
std::optional<std::string> framing_problem(const Parser& parser) {
    std::array<std::string_view, max_framing_headers> te{}, cl{};
    std::size_t n_te = 0, n_cl = 0;
    for (const auto& field : parser.get()) {
        if (field.name() == http::field::transfer_encoding) {
            if (n_te == te.size())
                return "too many Transfer-Encoding headers";
            te[n_te++] = field.value();
        } else if (field.name() == http::field::content_length) {
            if (n_cl == cl.size())
                return "too many Content-Length headers";
            cl[n_cl++] = field.value();
        }
    }
    auto problem = vesk::proxy::check_framing(parser.get().version(), std::span(te.data(), n_te),
                                              std::span(cl.data(), n_cl));
    if (problem)
        return problem;

    // The check accepted: the parser must frame the body the same way.
    if (n_te == 1) {
        VESK_FUZZ_CHECK(parser.chunked());
        VESK_FUZZ_CHECK(!parser.content_length());
    } else if (n_cl == 1) {
        const auto digits = trim(cl[0]);
        std::uint64_t length = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), length);
        VESK_FUZZ_CHECK(ec == std::errc{} && end == digits.data() + digits.size());
        VESK_FUZZ_CHECK(!parser.chunked());
        VESK_FUZZ_CHECK(parser.content_length() && *parser.content_length() == length);
    } else {
        VESK_FUZZ_CHECK(!parser.chunked() && !parser.content_length());
        VESK_FUZZ_CHECK(parser.is_done());
    }
    return std::nullopt;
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
        if (auto problem = framing_problem(header_parser)) {
            outcomes.push_back("framing " + *problem);
            return outcomes;
        }
        const auto& header = header_parser.get();
        VESK_FUZZ_CHECK(header.version() == 10 || header.version() == 11);
        const auto match = vesk::proxy::match_route(header.method_string(), header.target());
        std::string outcome =
            fmt::format("request {} {} {} route={}", header.method_string(), header.target(),
                        header.version(), static_cast<int>(match.route));
        bool keep_alive = header.keep_alive();
        // Refusals the server gives before reading a body: a /rpc request
        // that is not JSON, a declared length over the limit.
        bool refused_early = false;
        if (match.route == vesk::proxy::Route::Rpc) {
            const auto request = plain_request(header);
            const auto content_type = request.header("Content-Type");
            refused_early = !content_type || !vesk::proxy::is_json_content_type(*content_type);
        }
        if (const auto length = header_parser.content_length()) {
            refused_early = refused_early || *length > vesk::proxy::max_rpc_body_bytes;
        }
        // A route without a use for the body has it read and dropped, so
        // that the connection goes on after it.
        const bool reads_body = vesk::proxy::route_reads_body(match.route);
        if ((reads_body || !header_parser.is_done()) && !refused_early) {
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
            if (reads_body)
                outcome += fmt::format(" body[{}]={}", body.size(), body);
            else
                outcome += fmt::format(" dropped[{}]", body.size());
        } else if (!header_parser.is_done()) {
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
