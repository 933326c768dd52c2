// The request reader around Beast's parser. The one file of the front that
// includes Beast's HTTP parser.
#include "vesk/proxy/http/request_reader.hpp"

#include "vesk/core/ascii.hpp"
#include "vesk/proxy/http/head_rules.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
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

// What to do at a chunk-size line, judged before the parser sees it, so that
// the bounds hold however the bytes are split: how many bytes to hand the
// parser (the line, or for the last chunk the line and the trailer section
// through its end), none yet, or a refusal.
struct ChunkLine {
    std::size_t feed = 0;  // 0: wait for more
    std::optional<std::pair<HttpResponse, std::string>> problem;
};

ChunkLine judge_chunk_line(std::string_view rest, bool after_data) {
    std::size_t start = 0;
    if (after_data) {
        // The CRLF that ends the previous chunk's data; anything else is the
        // parser's to refuse.
        if (rest.size() < crlf.size())
            return {};
        if (!rest.starts_with(crlf))
            return {rest.size(), std::nullopt};
        start = crlf.size();
    }
    const auto line = rest.substr(start);
    const auto eol = line.substr(0, max_chunk_line_bytes + crlf.size()).find(crlf);
    if (eol == std::string_view::npos) {
        // A CR at the end may be the start of the CRLF.
        if (line.size() - (line.ends_with('\r') ? 1 : 0) > max_chunk_line_bytes)
            return {0, std::pair{body_read_failed("chunk-size line too long"),
                                 std::string("chunk-size line too long")}};
        return {};
    }
    const auto digits = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
    const bool last = !digits.empty() && digits.find_first_not_of('0') == std::string_view::npos;
    if (!last)
        return {start + eol + crlf.size(), std::nullopt};
    // The trailer section runs from the line's CRLF to the first empty line.
    const auto section = line.substr(eol);
    const auto end = section.substr(0, max_trailer_bytes + 2 * crlf.size()).find("\r\n\r\n");
    if (end == std::string_view::npos || end > max_trailer_bytes) {
        if (end != std::string_view::npos || section.size() > max_trailer_bytes + 2 * crlf.size())
            return {0, std::pair{text_refusal(431, "Request trailer fields too large"),
                                 std::string("trailer section too long")}};
        return {};
    }
    return {start + eol + end + 2 * crlf.size(), std::nullopt};
}

}  // namespace

struct RequestReader::Parser {
    Parser() { reset(); }
    void reset() {
        fresh_parser(p);
        chunk_left = 0;
        after_data = false;
        p->on_chunk_header(on_chunk_header);
    }

    std::optional<vesk::proxy::Parser> p;
    // Of a chunked body: the bytes of the current chunk's data still to come,
    // and whether a chunk's data came before the next chunk-size line.
    std::uint64_t chunk_left = 0;
    bool after_data = false;
    std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> on_chunk_header =
        [this](std::uint64_t size, boost::beast::string_view, error_code& ec) {
            ec = {};
            chunk_left = size;
            after_data = after_data || size != 0;
        };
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
    // The parser may take the request line before the rest of the head: only
    // a head it has taken nothing of yet starts with the request line.
    const auto line_end = head_used_ == 0 ? input.substr(0, max_head_bytes).find(crlf) : 0;
    // The parser sees no part of a request line before the whole of it, so
    // that it reads the same line however it arrives.
    if (line_end == std::string_view::npos && input.size() < max_head_bytes)
        return {ReadKind::need_more, skipped};
    if (head_used_ == 0 && line_end != std::string_view::npos) {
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
    head_used_ += n;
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
    head_.keep_alive = keep_alive_of(head_.framing.version, connection);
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
    std::size_t used = 0;
    // A chunked body is handed to the parser a chunk-size line or a chunk's
    // data at a time, each line judged first.
    while (used < input.size()) {
        const auto rest = input.substr(used);
        std::size_t feed = rest.size();
        if (parser.chunked()) {
            if (parser_->chunk_left > 0) {
                feed = static_cast<std::size_t>(std::min<std::uint64_t>(feed, parser_->chunk_left));
            } else {
                auto line = judge_chunk_line(rest, parser_->after_data);
                if (line.problem)
                    return refuse(used, std::move(line.problem->first),
                                  std::move(line.problem->second));
                if (line.feed == 0)
                    break;
                feed = line.feed;
            }
        }
        const bool data = parser_->chunk_left > 0;
        error_code ec;
        const std::size_t n = parser.put(asio::buffer(rest.data(), feed), ec);
        used += n;
        if (data)
            parser_->chunk_left -= n;
        if (ec == http::error::body_limit)
            return refuse(used, body_too_large(), ec.message());
        if (ec && ec != http::error::need_more)
            return refuse(used, body_read_failed(ec.message()), ec.message());
        if (parser.is_done()) {
            phase_ = Phase::done;
            return {ReadKind::end, used};
        }
        if (n == 0)
            break;
    }
    return {used == 0 ? ReadKind::need_more : ReadKind::body, used};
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
    parser_->reset();
    head_used_ = 0;
    phase_ = Phase::start;
    body_.clear();
}

}  // namespace vesk::proxy
