/*
 * Converts between raw HTTP/1.x bytes and the request and reply structures, without doing any I/O.
 * find_head_end gives the length of the prefix that parse_request_head takes, and content_length
 * then tells how many body bytes follow it. A refused head yields a finished HttpReply in place of
 * a RequestHead, and format_response can write it like any other reply.
 */
#include "http.hpp"

#include "vesk/core/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vesk::standin {
namespace {

constexpr std::string_view crlf = "\r\n";

// Accepts visible ASCII other than the HTTP separators. As header names are checked up to the
// colon, "Host :" is refused for its space.
bool is_token(std::string_view s) {
    if (s.empty())
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != ':' && c != '"' && c != '(' && c != ')' && c != ',' &&
               c != '/' && c != ';' && c != '<' && c != '=' && c != '>' && c != '?' && c != '@' &&
               c != '[' && c != '\\' && c != ']' && c != '{' && c != '}';
    });
}

// The digit check refuses signs, blanks and lists such as "5, 5"; from_chars then catches values
// too large for size_t.
std::optional<std::size_t> parse_length(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || end != s.data() + s.size())
        return std::nullopt;
    return n;
}

// True when the comma-separated header value lists `token` (any letter case).
bool lists_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (iequals(trim_ows(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// UTF-8 continuation bytes have the form 10xxxxxx, hence the mask 0xC0 and the value 0x80.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::size_t find_head_end(std::string_view buffer) {
    const std::size_t at = buffer.find("\r\n\r\n");
    return at == std::string_view::npos ? at : at + 4;
}

HeadResult parse_request_head(std::string_view head) {
    std::size_t eol = head.find(crlf);
    const std::string_view request_line = head.substr(0, eol);
    const std::size_t sp1 = request_line.find(' ');
    // Guards the second search: with sp1 at npos, sp1 + 1 would wrap to 0 and search from the
    // start again.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos ||
        request_line.find(' ', sp2 + 1) != std::string_view::npos) {
        return text_reply(400, "malformed request line");
    }
    RequestHead out;
    out.method = std::string(request_line.substr(0, sp1));
    out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = request_line.substr(sp2 + 1);
    if (!is_token(out.method) || out.target.empty() || !version.starts_with("HTTP/1.")) {
        return text_reply(400, "malformed request line");
    }

    std::optional<std::size_t> length;
    bool close_token = false;
    bool keep_alive_token = false;
    // eol is the CRLF that ended the previous line, so each header starts two bytes after it. When
    // no further CRLF is found, substr clamps the huge count to the rest of the head.
    while (eol != std::string_view::npos) {
        const std::size_t start = eol + crlf.size();
        eol = head.find(crlf, start);
        const std::string_view line = head.substr(start, eol - start);
        if (line.empty())
            break;  // the blank line ending the head
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
            return text_reply(400, "malformed header line");
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        // Bodies are framed by Content-Length alone. Passing over this header would give length 0,
        // and the chunks would be taken for the next request.
        if (iequals(name, "Transfer-Encoding")) {
            return text_reply(501, "Transfer-Encoding is not supported; send Content-Length");
        }
        if (iequals(name, "Connection")) {
            close_token = close_token || lists_token(value, "close");
            keep_alive_token = keep_alive_token || lists_token(value, "keep-alive");
        }
        if (iequals(name, "Content-Length")) {
            const auto n = parse_length(value);
            // Repeated lengths must agree: 5 and 5 pass, 5 and 7 get a 400.
            if (!n || (length && *length != *n))
                return text_reply(400, "bad Content-Length");
            length = n;
        }
    }
    out.content_length = length.value_or(0);
    // HTTP/1.1 keeps the connection unless told to close; other 1.x versions close unless
    // keep-alive is listed. "close" wins over "keep-alive".
    out.wants_close = version == "HTTP/1.1" ? close_token : (close_token || !keep_alive_token);
    if (out.content_length > max_body_bytes)
        return text_reply(413, "request body too large");
    return out;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        default:
            return "Unknown";
    }
}

HttpReply text_reply(int status, std::string body) {
    return HttpReply{status, "text/plain; charset=utf-8", std::move(body)};
}

std::string format_response(const HttpReply& reply, const Framing& framing, bool keeps_open) {
    // Both forms begin with the CRLF that ends the framing header and finish with the blank line
    // that ends the head.
    const std::string_view connection = keeps_open ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " ";
    out += reason_phrase(reply.status);
    out += crlf;
    out += "Content-Type: " + reply.content_type + "\r\n";
    if (!framing.chunked) {
        out += "Content-Length: " + std::to_string(reply.body.size());
        out += connection;
        out += reply.body;
        return out;
    }
    out += "Transfer-Encoding: chunked";
    out += connection;
    const std::string_view body = reply.body;
    // At least 1, since a step of 0 would never advance pos.
    const std::size_t step = std::max<std::size_t>(framing.chunk_size, 1);
    for (std::size_t pos = 0; pos < body.size();) {
        std::size_t end = std::min(pos + step, body.size());
        // Moves the cut past continuation bytes so that no character is split: with chunk_size 1,
        // a two-byte "é" goes out as one chunk of 2.
        while (end < body.size() && is_continuation_byte(body[end]))
            ++end;
        // Two hex digits per byte hold any size_t; to_chars writes no terminator. A 26-byte chunk
        // is announced as "1a".
        char size_hex[2 * sizeof(std::size_t)];
        const auto res = std::to_chars(size_hex, size_hex + sizeof size_hex, end - pos, 16);
        out.append(size_hex, res.ptr);
        out += crlf;
        out.append(body.substr(pos, end - pos));
        out += crlf;
        pos = end;
    }
    // The zero-length chunk ends the body; for an empty body it is the only one sent.
    out += "0\r\n\r\n";
    return out;
}

}  // namespace vesk::standin
