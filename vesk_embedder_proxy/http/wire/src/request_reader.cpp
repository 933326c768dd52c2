// The request reader around Beast's parser. The one file of the front that
// includes Beast's HTTP parser.
#include "vesk/proxy/http/request_reader.hpp"

#include "vesk/core/ascii.hpp"
#include "vesk/proxy/http/head_rules.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::proxy {
namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view connection_name = "Connection";

// A body handed on piece by piece: appended to the reader's body while it is
// kept, counted and dropped otherwise. The parser frames it and applies its
// limit either way.
struct PieceBody {
    struct value_type {
        std::string* sink = nullptr;  // none: dropped
    };
    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            std::size_t n = 0;
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers); ++it) {
                const asio::const_buffer b = *it;
                if (v_.sink)
                    v_.sink->append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            return n;
        }
        void finish(error_code& ec) { ec = {}; }

      private:
        value_type& v_;
    };
};

using Parser = http::request_parser<PieceBody>;

// A parser for the next request, in place (Beast's parsers are not moved).
void fresh_parser(std::optional<Parser>& p) {
    p.reset();
    p.emplace();
    p->header_limit(static_cast<std::uint32_t>(max_head_bytes));
    p->body_limit(boost::none);  // each route applies its own, once the head is read
    p->eager(false);             // stop after the head: the front decides on the body
}

HttpResponse text_refusal(unsigned status, std::string text) {
    return text_response(status, std::move(text));
}

// What an unfinished chunked body is waiting for, judged from the bytes the
// parser left unused: a chunk-size line that has no end yet, or the trailer
// section after the last chunk. Empty while both are within their bounds.
std::optional<std::pair<HttpResponse, std::string>> chunk_wait_problem(std::string_view rest) {
    if (rest.starts_with(crlf))
        rest.remove_prefix(crlf.size());  // the CRLF that ends the previous chunk's data
    const auto eol = rest.find(crlf);
    if (eol == std::string_view::npos) {
        const std::size_t line = rest.size() - (rest.ends_with('\r') ? 1 : 0);
        if (line > max_chunk_line_bytes)
            return std::pair{body_read_failed("chunk-size line too long"),
                             std::string("chunk-size line too long")};
        return std::nullopt;
    }
    // The line is whole, so the parser waits for the trailers' end.
    if (rest.size() - (eol + crlf.size()) > max_trailer_bytes)
        return std::pair{text_refusal(431, "Request trailer fields too large"),
                         std::string("trailer section too long")};
    return std::nullopt;
}

}  // namespace

struct RequestReader::Parser {
    Parser() { fresh_parser(p); }
    std::optional<vesk::proxy::Parser> p;
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) {}
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

bool RequestReader::at_start() const noexcept {
    return phase_ == Phase::start;
}

ReadStep RequestReader::refuse(std::size_t used, HttpResponse response, std::string reason) {
    phase_ = Phase::refused;
    refusal_ = Refusal{std::move(response), std::move(reason)};
    return {ReadKind::refused, used};
}

ReadStep RequestReader::read(std::string_view input) {
    switch (phase_) {
        case Phase::start: {
            // Empty lines before a request line are ignored; a lone CR may
            // still be the start of one.
            std::size_t skipped = 0;
            while (input.substr(skipped).starts_with(crlf))
                skipped += crlf.size();
            const auto rest = input.substr(skipped);
            if (rest.empty() || rest == "\r")
                return {ReadKind::need_more, skipped};
            phase_ = Phase::head;
            return read_head(rest, skipped);
        }
        case Phase::head:
            return read_head(input, 0);
        case Phase::body:
            return read_body_bytes(input);
        case Phase::done:
            return {ReadKind::end, 0};
        case Phase::refused:
            break;
    }
    return {ReadKind::refused, 0};
}

ReadStep RequestReader::read_head(std::string_view input, std::size_t skipped) {
    auto& parser = *parser_->p;
    // The version is judged as soon as the request line is whole: the
    // parser itself knows only 1.0 and 1.1.
    std::string patched;
    std::string_view fed = input;
    const auto line_end = input.substr(0, max_head_bytes).find(crlf);
    if (line_end != std::string_view::npos) {
        const auto line = input.substr(0, line_end);
        switch (version_rule(line)) {
            case VersionRule::unsupported:
                return refuse(skipped, text_refusal(505, "HTTP version not supported"),
                              "unsupported HTTP version");
            case VersionRule::read_as_1_1:
                // The parser reads no further than its head limit.
                patched.assign(input.substr(0, max_head_bytes + 4));
                patched[line_end - 1] = '1';
                fed = patched;
                break;
            case VersionRule::as_sent:
                break;
        }
    }
    error_code ec;
    const std::size_t n = parser.put(asio::buffer(fed.data(), fed.size()), ec);
    if (ec == http::error::need_more)
        return {ReadKind::need_more, skipped + n};
    if (ec == http::error::header_limit)
        return refuse(skipped + n, text_refusal(431, "Request header fields too large"),
                      ec.message());
    if (ec)
        return refuse(skipped + n, text_refusal(400, fmt::format("Bad request: {}", ec.message())),
                      ec.message());
    if (!parser.is_header_done())
        return {ReadKind::need_more, skipped + n};
    take_head();
    phase_ = parser.is_done() ? Phase::done : Phase::body;
    return {ReadKind::head, skipped + n};
}

void RequestReader::take_head() {
    auto& parser = *parser_->p;
    const auto& header = parser.get();
    head_ = RequestHead{};
    HttpRequest& request = head_.request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    request.headers.reserve(16);
    std::vector<std::string_view> connection;
    for (const auto& field : header) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        if (iequals(field.name_string(), connection_name))
            connection.push_back(field.value());
    }
    head_.framing.version = header.version();
    if (const auto length = parser.content_length())
        head_.framing.content_length = *length;
    head_.framing.body_follows = !parser.is_done();
    head_.keep_alive =
        keep_alive_of(head_.framing.version, connection);
}

void RequestReader::read_body(BodyUse use) {
    auto& parser = *parser_->p;
    body_.clear();
    parser.get().body().sink = use == BodyUse::keep ? &body_ : nullptr;
    parser.body_limit(max_rpc_body_bytes);
    parser.eager(true);
}

ReadStep RequestReader::read_body_bytes(std::string_view input) {
    auto& parser = *parser_->p;
    if (input.empty())
        return {ReadKind::need_more, 0};
    error_code ec;
    const std::size_t n = parser.put(asio::buffer(input.data(), input.size()), ec);
    if (ec == http::error::body_limit)
        return refuse(n, body_too_large(), ec.message());
    if (ec && ec != http::error::need_more)
        return refuse(n, body_read_failed(ec.message()), ec.message());
    if (parser.is_done()) {
        phase_ = Phase::done;
        return {ReadKind::end, n};
    }
    if (parser.chunked()) {
        if (auto problem = chunk_wait_problem(input.substr(n)))
            return refuse(n, std::move(problem->first), std::move(problem->second));
    }
    return {n == 0 ? ReadKind::need_more : ReadKind::body, n};
}

ReadStep RequestReader::read_eof(std::string_view input) {
    if (phase_ == Phase::refused)
        return {ReadKind::refused, 0};
    if (phase_ == Phase::done)
        return {ReadKind::end, 0};
    // Skipped empty lines and a lone CR are nothing of a request yet.
    if (phase_ == Phase::start && (input.empty() || input == "\r"))
        return {ReadKind::closed, 0};
    return {ReadKind::gone, 0};
}

void RequestReader::next_request() {
    fresh_parser(parser_->p);
    phase_ = Phase::start;
    body_.clear();
}

}  // namespace vesk::proxy
