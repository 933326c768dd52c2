// Answer handling of the upstream connector: UTF-8 check, head/body split, the
// chunked marker, chunk decoding and the JSON parse. No I/O here.
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include "vesk/core/json.hpp"
#include "vesk/proxy/upstream/connector.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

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

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Leading and trailing Unicode white space (White_Space property) removed.
// A byte sequence that is not valid UTF-8 ends the trimming on its side.
std::string_view trim_unicode_space(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(p, next, n, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        begin = next;
    }
    std::int32_t end = n;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(p, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A chunk-size line: an unsigned 64-bit hexadecimal number, optionally preceded
// by one "+". Nothing for anything else (empty, a sign alone, "-", extensions,
// inner spaces, overflow).
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
    if (!line.empty() && line.front() == '+')
        line.remove_prefix(1);
    if (line.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : line) {
        const int digit = hex_digit(c);
        if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4))
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

std::optional<std::size_t> answer_size_hint(std::string_view received) {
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
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            const char c = head[at + i];
            same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == name[i];
        }
        if (!same)
            continue;
        at += name.size();
        while (at < head.size() && (head[at] == ' ' || head[at] == '\t'))
            ++at;
        std::size_t length = 0;
        const char* const first = head.data() + at;
        const auto [end, ec] = std::from_chars(first, head.data() + head.size(), length);
        if (ec != std::errc() || end == first || length > max_answer_size_hint)
            return std::nullopt;
        return split + head_end.size() + length;
    }
    return std::nullopt;
}

std::optional<std::string> utf8_error(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto invalid = [&](std::size_t length) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i);
    };
    auto incomplete = [&] {
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    };
    while (i < n) {
        // Most answers are ASCII: step over 32, then eight such bytes at a time.
        if (s[i] < 0x80) {
            constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
            while (i + 32 <= n) {
                std::uint64_t words[4];
                std::memcpy(words, s + i, sizeof words);
                if ((words[0] | words[1] | words[2] | words[3]) & high_bits)
                    break;
                i += 32;
            }
            while (i + 8 <= n) {
                std::uint64_t word = 0;
                std::memcpy(&word, s + i, sizeof word);
                if (word & 0x8080808080808080ULL)
                    break;
                i += 8;
            }
            while (i < n && s[i] < 0x80)
                ++i;
            continue;
        }
        // A multi-byte sequence; the length reported for a bad one is that of
        // its longest valid prefix plus one, as the I/O libraries count it.
        const unsigned char first = s[i];
        std::size_t width = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (first >= 0xC2 && first <= 0xDF) {
            width = 2;
        } else if (first >= 0xE0 && first <= 0xEF) {
            width = 3;
            if (first == 0xE0)
                low = 0xA0;
            else if (first == 0xED)
                high = 0x9F;
        } else if (first >= 0xF0 && first <= 0xF4) {
            width = 4;
            if (first == 0xF0)
                low = 0x90;
            else if (first == 0xF4)
                high = 0x8F;
        } else {
            return invalid(1);
        }
        if (i + 1 >= n)
            return incomplete();
        if (s[i + 1] < low || s[i + 1] > high)
            return invalid(1);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n)
                return incomplete();
            if (!is_continuation(s[i + k]))
                return invalid(k);
        }
        i += width;
    }
    return std::nullopt;
}

bool has_chunked_marker(std::string_view answer) {
    // Both spellings have their colon at the same place, and colons are rare
    // in an answer (a few per object, none in a vector): only the bytes
    // around each colon are compared.
    constexpr std::size_t colon_at = chunked_marker.find(':');
    static_assert(chunked_marker_lower.find(':') == colon_at &&
                  chunked_marker_lower.size() == chunked_marker.size());
    if (answer.size() < chunked_marker.size())
        return false;
    const char* const last_colon =
        answer.data() + answer.size() - (chunked_marker.size() - colon_at);
    for (const char* c = answer.data() + colon_at; c <= last_colon; ++c) {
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

std::string decode_chunked(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t cursor = 0;
    for (;;) {
        const std::size_t size_end = body.find(line_end, cursor);
        if (size_end == std::string_view::npos)
            break;
        const auto size =
            parse_chunk_size(trim_unicode_space(body.substr(cursor, size_end - cursor)));
        if (!size || *size == 0)
            break;
        const std::size_t start = size_end + line_end.size();
        const std::size_t available = body.size() - start;
        // A chunk running past the text, or ending inside a multi-byte
        // character, keeps the rest of the text and ends decoding: the output
        // of valid UTF-8 input stays valid UTF-8.
        if (*size > available || (*size < available && is_continuation(static_cast<unsigned char>(
                                                           body[start + *size])))) {
            out.append(body.substr(start));
            break;
        }
        const std::size_t end = start + static_cast<std::size_t>(*size);
        out.append(body.substr(start, end - start));
        // The two bytes after the data are skipped whatever they hold.
        if (body.size() - end < line_end.size())
            break;
        cursor = end + line_end.size();
    }
    return out;
}

namespace {

// Where the body of a complete answer lies; see answer_body.
struct BodyPlace {
    std::size_t offset = 0;  // the first byte after the blank line
    bool chunked = false;
};

boost::system::result<BodyPlace, AnswerFault> find_body(std::string_view answer) {
    if (auto error = utf8_error(answer))
        return AnswerFault{AnswerFault::Kind::InvalidUtf8, std::move(*error)};
    const std::size_t split = answer.find(head_end);
    if (split == std::string_view::npos)
        return AnswerFault{AnswerFault::Kind::NoBlankLine, {}};
    return BodyPlace{split + head_end.size(), has_chunked_marker(answer)};
}

vesk::Error post_fault(const AnswerFault& fault) {
    if (fault.kind == AnswerFault::Kind::InvalidUtf8)
        return vesk::make_error("Invalid UTF-8 in upstream response: " + fault.utf8_error);
    return vesk::make_error("Malformed HTTP response from upstream");
}

}  // namespace

boost::system::result<std::string, AnswerFault> answer_body(std::string answer) {
    const auto place = find_body(answer);
    if (!place)
        return place.error();
    if (place->chunked)
        return decode_chunked(std::string_view(answer).substr(place->offset));
    answer.erase(0, place->offset);
    return answer;
}

vesk::Result<PostBody> post_answer_body(AnswerBuffer answer) {
    const auto place = find_body(answer.view());
    if (!place)
        return post_fault(place.error());
    PostBody body;
    body.offset = place->offset;
    body.chunked = place->chunked;
    if (place->chunked)
        body.decoded = decode_chunked(answer.view().substr(place->offset));
    body.answer = std::move(answer);
    return vesk::Result<PostBody>(boost::system::in_place_value, std::move(body));
}

vesk::Result<PostBody> post_answer_body_unchecked(AnswerBuffer answer) {
    const std::string_view all = answer.view();
    const std::size_t split = all.find(head_end);
    // Anything out of the plain case takes the checked way, which finds the
    // same fault first. The marker cannot straddle the blank line.
    if (split == std::string_view::npos) {
        return post_answer_body(std::move(answer));
    }
    const std::string_view head = all.substr(0, split + head_end.size());
    if (utf8_error(head) || has_chunked_marker(head))
        return post_answer_body(std::move(answer));
    PostBody body;
    body.offset = head.size();
    body.utf8_checked = false;
    body.marker_checked = false;
    body.answer = std::move(answer);
    return vesk::Result<PostBody>(boost::system::in_place_value, std::move(body));
}

vesk::Result<void> complete_post_body(PostBody& body) {
    const std::string_view all = body.answer.view();
    if (!body.utf8_checked) {
        if (auto error = utf8_error(all))
            return post_fault(AnswerFault{AnswerFault::Kind::InvalidUtf8, std::move(*error)});
        body.utf8_checked = true;
    }
    if (!body.marker_checked) {
        body.marker_checked = true;
        if (has_chunked_marker(all)) {
            body.chunked = true;
            body.decoded = decode_chunked(all.substr(body.offset));
        }
    }
    return vesk::Result<void>();
}

vesk::Result<boost::json::value> parse_post_body(std::string_view body) {
    auto document = vesk::json::parse(body);
    if (!document) {
        // The parser's own message is the hidden cause; only the body is shown.
        std::string text = "Failed to parse upstream JSON: ";
        text += body;
        return vesk::make_error(std::move(text));
    }
    return std::move(*document);
}

vesk::Result<boost::json::value> post_answer(std::string answer) {
    const auto place = find_body(answer);
    if (!place)
        return post_fault(place.error());
    if (place->chunked)
        return parse_post_body(decode_chunked(std::string_view(answer).substr(place->offset)));
    return parse_post_body(std::string_view(answer).substr(place->offset));
}

vesk::Result<std::string> get_answer(std::string answer) {
    auto body = answer_body(std::move(answer));
    if (!body) {
        if (body.error().kind == AnswerFault::Kind::InvalidUtf8)
            return vesk::make_error(std::move(body.error().utf8_error));
        return vesk::make_error("Malformed HTTP response");
    }
    // Spelled out: a string would also construct the error type.
    return vesk::Result<std::string>(boost::system::in_place_value, std::move(*body));
}

}  // namespace vesk::proxy
