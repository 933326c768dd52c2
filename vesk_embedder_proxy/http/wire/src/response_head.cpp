// The answer's head, byte for byte what the HTTP layer's serialiser writes.
#include "vesk/proxy/http/response_head.hpp"

#include <charconv>

namespace vesk::proxy {
namespace {

void append_field(std::string_view name, std::string_view value, std::string& out) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

}  // namespace

// Appends to out without clearing it, so earlier content stays in front. The closing empty line
// ends the head, and body bytes can follow directly.
void write_response_head(const ResponseHead& head, const std::vector<Header>& headers,
                         std::span<const HeaderView> policy, std::string& out) {
    out += head.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    // Always three digits: 404 gives 404 / 100 % 10 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4.
    const char digits[3] = {static_cast<char>('0' + head.status / 100 % 10),
                            static_cast<char>('0' + head.status / 10 % 10),
                            static_cast<char>('0' + head.status % 10)};
    out.append(digits, 3);
    out += ' ';
    out += head.reason;
    out += "\r\n";
    for (const auto& h : headers)
        append_field(h.name, h.value, out);
    for (const auto& h : policy)
        append_field(h.name, h.value, out);
    append_field("Date", head.date, out);
    // Connection is written only when it departs from the version's default: 1.0 closes unless
    // told otherwise, 1.1 stays open.
    if (head.version == 10 && head.keep_alive)
        append_field("Connection", "keep-alive", out);
    else if (head.version != 10 && !head.keep_alive)
        append_field("Connection", "close", out);
    // to_chars writes no terminating null, so the view's length comes from the returned end
    // pointer.
    char length[24];
    const auto end = std::to_chars(length, length + sizeof length, head.content_length).ptr;
    append_field("Content-Length", std::string_view(length, end - length), out);
    out += "\r\n";
}

}  // namespace vesk::proxy
