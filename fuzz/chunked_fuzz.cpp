// decode_chunked. The first input byte picks one of two modes:
// - decode: the rest is a body; the result agrees with a plain restatement of
//   the decoding steps written here and is never longer than the body;
// - encode: the rest is data (any bytes), cut into chunks at any byte, inside
//   a character or not, whose sizes and size-line spellings (hex case, "+",
//   leading zeros, white space around) come from the input; decoding the
//   encoding gives the data back.
#include "fuzz_check.hpp"
#include "vesk/proxy/upstream/connector.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool is_ascii_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

enum class Line { size, stop, undecided };

// One size line; `undecided` when a non-ASCII byte sits at an edge after ASCII
// trimming (it may or may not be Unicode white space: not judged here).
Line size_of(std::string_view line, std::uint64_t& size) {
    while (!line.empty() && is_ascii_space(static_cast<unsigned char>(line.front())))
        line.remove_prefix(1);
    while (!line.empty() && is_ascii_space(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
    if (!line.empty() && (static_cast<unsigned char>(line.front()) >= 0x80 ||
                          static_cast<unsigned char>(line.back()) >= 0x80)) {
        return Line::undecided;
    }
    if (!line.empty() && line.front() == '+')
        line.remove_prefix(1);
    if (line.empty())
        return Line::stop;
    size = 0;
    for (char c : line) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0 || size > std::numeric_limits<std::uint64_t>::max() / 16)
            return Line::stop;
        size = size * 16 + static_cast<std::uint64_t>(d);
    }
    return size == 0 ? Line::stop : Line::size;
}

// The decoding steps; a chunk ends where its size says, inside a character
// or not. Nothing when undecided.
std::optional<std::string> reference_decode(std::string_view body) {
    std::string out;
    std::size_t cursor = 0;
    for (;;) {
        const auto eol = body.find("\r\n", cursor);
        if (eol == std::string_view::npos)
            return out;
        std::uint64_t size = 0;
        const Line line = size_of(body.substr(cursor, eol - cursor), size);
        if (line == Line::undecided)
            return std::nullopt;
        if (line == Line::stop)
            return out;
        const std::size_t start = eol + 2;
        const std::size_t available = body.size() - start;
        if (size > available) {
            out.append(body.substr(start));
            return out;
        }
        out.append(body.substr(start, size));
        if (available - size < 2)
            return out;
        cursor = start + size + 2;
    }
}

void check_decode(std::string_view body) {
    const std::string out = vesk::proxy::decode_chunked(body);
    VESK_FUZZ_CHECK(out.size() <= body.size());
    if (auto want = reference_decode(body))
        VESK_FUZZ_CHECK(out == *want);
}

std::string size_line(std::size_t size, std::uint8_t style) {
    std::string line;
    if (style & 8)
        line += " \t";
    if (style & 4)
        line += '+';
    if (style & 2)
        line += "00";
    line += (style & 1) ? fmt::format("{:X}", size) : fmt::format("{:x}", size);
    if (style & 16)
        line += "\x0b ";
    return line;
}

void check_encode(vesk::fuzz::Choices& in) {
    const std::string_view data = in.rest();
    // Chunk sizes and styles come from the first bytes of the data itself.
    std::string body;
    std::size_t at = 0;
    vesk::fuzz::Choices picks(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    while (at < data.size()) {
        const std::size_t end = std::min(data.size(), at + 1 + picks.byte() % 64);
        body += size_line(end - at, picks.byte());
        body += "\r\n";
        body.append(data.substr(at, end - at));
        body += "\r\n";
        at = end;
    }
    body += "0\r\n";
    if (picks.byte() & 1)
        body += "Trailer: x\r\n";
    body += "\r\n";
    VESK_FUZZ_CHECK(vesk::proxy::decode_chunked(body) == data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Choices in(data, size);
    if (in.byte() & 1) {
        check_encode(in);
    } else {
        check_decode(in.rest());
    }
    return 0;
}
