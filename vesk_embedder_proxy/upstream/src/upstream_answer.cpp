// Answer handling of the upstream connector: head/body split, the chunked
// marker in the head, chunk decoding, the UTF-8 check of the head and of the
// body as handed on, and the JSON parse. No I/O here.
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include "chunk_size.hpp"

#include "vesk/core/ascii.hpp"

#include "vesk/core/utf8.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace vesk::proxy {
namespace {

constexpr std::string_view head_end = "\r\n\r\n";
constexpr std::string_view line_end = "\r\n";
constexpr std::string_view chunked_marker = "Transfer-Encoding: chunked";
constexpr std::string_view chunked_marker_lower = "transfer-encoding: chunked";

}  // namespace

std::optional<std::size_t> announced_answer_size(std::string_view received) {
    constexpr std::string_view name = "content-length:";
    const std::size_t split = received.find(head_end);
    if (split == std::string_view::npos)
        return std::nullopt;
    const std::string_view head = received.substr(0, split + line_end.size());
    for (std::size_t line = head.find(line_end); line != std::string_view::npos;
         line = head.find(line_end, line + line_end.size())) {
        std::size_t at = line + line_end.size();
        if (head.size() - at < name.size())
            break;
        if (!vesk::iequals(head.substr(at, name.size()), name))
            continue;
        at += name.size();
        while (at < head.size() && (head[at] == ' ' || head[at] == '\t'))
            ++at;
        std::size_t length = 0;
        const char* const first = head.data() + at;
        const auto [end, ec] = std::from_chars(first, head.data() + head.size(), length);
        const std::size_t head_size = split + head_end.size();
        if (ec == std::errc::result_out_of_range)
            return std::numeric_limits<std::size_t>::max();
        if (ec != std::errc() || end == first)
            return std::nullopt;
        return length > std::numeric_limits<std::size_t>::max() - head_size
                   ? std::numeric_limits<std::size_t>::max()
                   : head_size + length;
    }
    return std::nullopt;
}

std::optional<std::size_t> answer_size_hint(std::string_view received) {
    return answer_size_hint(received, announced_answer_size(received));
}

std::optional<std::size_t> answer_size_hint(std::string_view received,
                                            std::optional<std::size_t> announced) {
    if (!announced)
        return std::nullopt;
    const std::size_t head_size = received.find(head_end) + head_end.size();
    if (*announced - head_size > max_answer_size_hint)
        return std::nullopt;
    return announced;
}

std::size_t grown_read_size(std::size_t size, std::size_t max_bytes, std::size_t budget_bytes) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const std::size_t doubled = size > most / 2 ? most : 2 * size;
    const std::size_t cap =
        max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
    return std::max(size, std::min({std::max(initial_read_capacity, doubled), cap, budget_bytes}));
}

std::optional<std::string> utf8_error(std::string_view text, std::size_t first_index) {
    if (const auto fault = vesk::json::find_utf8_fault(text))
        return vesk::json::describe(*fault, first_index);
    return std::nullopt;
}

bool has_chunked_marker(std::string_view head) {
    // Both spellings have their colon at the same place: only the bytes
    // around each colon are compared.
    constexpr std::size_t colon_at = chunked_marker.find(':');
    static_assert(chunked_marker_lower.find(':') == colon_at &&
                  chunked_marker_lower.size() == chunked_marker.size());
    if (head.size() < chunked_marker.size())
        return false;
    const char* const last_colon = head.data() + head.size() - (chunked_marker.size() - colon_at);
    for (const char* c = head.data() + colon_at; c <= last_colon; ++c) {
        c = static_cast<const char*>(
            std::memchr(c, ':', static_cast<std::size_t>(last_colon - c) + 1));
        if (c == nullptr)
            return false;
        const std::string_view candidate(c - colon_at, chunked_marker.size());
        if (candidate == chunked_marker || candidate == chunked_marker_lower)
            return true;
    }
    return false;
}

std::size_t decode_chunked_in_place(char* data, std::size_t size) {
    // Every chunk's data lies after its size line, so what is written (at
    // `out`) never reaches what is still to be read (from `cursor`).
    const std::string_view body(data, size);
    std::size_t out = 0;
    std::size_t cursor = 0;
    const auto keep = [&](std::size_t start, std::size_t n) {
        std::memmove(data + out, data + start, n);
        out += n;
    };
    for (;;) {
        const std::size_t size_end = body.find(line_end, cursor);
        if (size_end == std::string_view::npos)
            break;
        const auto chunk = chunk_size::parse(
            chunk_size::trim_unicode_space(body.substr(cursor, size_end - cursor)));
        if (!chunk || *chunk == 0)
            break;
        const std::size_t start = size_end + line_end.size();
        // A chunk running past the text keeps the rest of it and ends
        // decoding. Chunks are cut at byte positions, inside a character or
        // not: the decoded body is checked for UTF-8 as a whole.
        if (*chunk > body.size() - start) {
            keep(start, body.size() - start);
            break;
        }
        const std::size_t end = start + static_cast<std::size_t>(*chunk);
        keep(start, end - start);
        // The two bytes after the data are skipped whatever they hold.
        if (body.size() - end < line_end.size())
            break;
        cursor = end + line_end.size();
    }
    return out;
}

std::string decode_chunked(std::string_view body) {
    std::string out(body);
    out.resize(decode_chunked_in_place(out.data(), out.size()));
    return out;
}

namespace {

// Where the body of a complete answer lies; see answer_body.
struct BodyPlace {
    std::size_t offset = 0;  // the first byte after the blank line
    bool chunked = false;    // the head carries the chunked marker
};

AnswerFault invalid_utf8(std::string description) {
    return AnswerFault{AnswerFault::Kind::InvalidUtf8, std::move(description)};
}

// The head: up to and with the first blank line, valid UTF-8. Without a
// blank line the whole answer is head, and is checked as such first.
boost::system::result<BodyPlace, AnswerFault> find_body(std::string_view answer) {
    const std::size_t split = answer.find(head_end);
    if (split == std::string_view::npos) {
        if (auto error = utf8_error(answer))
            return invalid_utf8(std::move(*error));
        return AnswerFault{AnswerFault::Kind::NoBlankLine, {}};
    }
    const std::size_t offset = split + head_end.size();
    if (auto error = utf8_error(answer.substr(0, offset)))
        return invalid_utf8(std::move(*error));
    return BodyPlace{offset, has_chunked_marker(answer.substr(0, split))};
}

// The body as handed on, after a head of `head_size` bytes: its first bad
// sequence is counted from the end of the head.
std::optional<AnswerFault> body_fault(std::string_view body, std::size_t head_size) {
    if (auto error = utf8_error(body, head_size))
        return invalid_utf8(std::move(*error));
    return std::nullopt;
}

}  // namespace

boost::system::result<UpstreamBody, AnswerFault> verify_answer(AnswerBuffer answer) {
    const auto place = find_body(answer.view());
    if (!place)
        return place.error();
    UpstreamBody body;
    body.offset = place->offset;
    body.chunked = place->chunked;
    if (place->chunked) {
        // Decoded where it lies: no second copy of the answer.
        const std::size_t decoded =
            decode_chunked_in_place(answer.data() + place->offset, answer.size() - place->offset);
        answer.resize(place->offset + decoded);
    }
    body.answer = std::move(answer);
    return body;
}

std::optional<AnswerFault> body_utf8_fault(const UpstreamBody& body) {
    return body_fault(body.text(), body.offset);
}

vesk::Error post_answer_error(const AnswerFault& fault) {
    if (fault.kind == AnswerFault::Kind::InvalidUtf8)
        return vesk::make_error("Invalid UTF-8 in upstream response: " + fault.utf8_error);
    return vesk::make_error("Malformed HTTP response from upstream");
}

vesk::Result<std::string> get_answer(AnswerBuffer answer) {
    auto body = verify_answer(std::move(answer));
    std::optional<AnswerFault> fault;
    if (!body)
        fault = body.error();
    else
        fault = body_utf8_fault(*body);
    if (fault) {
        if (fault->kind == AnswerFault::Kind::InvalidUtf8)
            return vesk::make_error(std::move(fault->utf8_error));
        return vesk::make_error("Malformed HTTP response");
    }
    // Spelled out: a string would also construct the error type.
    return vesk::Result<std::string>(boost::system::in_place_value, std::string(body->text()));
}

}  // namespace vesk::proxy
