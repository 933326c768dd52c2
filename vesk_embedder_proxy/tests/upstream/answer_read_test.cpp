// The read side of the upstream answer as sped up: the size hint taken from
// the head, the buffer the answer is read into, and the whole-answer scans
// (UTF-8 check, chunked marker) against plain reference implementations.
#include "vesk/proxy/upstream/answer_buffer.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::proxy {
namespace {

struct HintCase {
    std::string_view received;
    std::optional<std::size_t> hint;
};

const HintCase hint_cases[] = {
    {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 38 + 7},
    {"HTTP/1.1 200 OK\r\ncontent-length:12\r\nX: y\r\n\r\n", 44 + 12},
    {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: \t3\r\n\r\n", 39 + 3},
    // The head is not complete yet, or announces nothing usable.
    {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n", std::nullopt},
    {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}", std::nullopt},
    {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", std::nullopt},
    {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n", std::nullopt},
    {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", std::nullopt},
    // Only the head counts, not a body that looks like one.
    {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 5\r\n\r\n", std::nullopt},
};

TEST(AnswerSizeHint, TakenFromTheHeadOnly) {
    for (const HintCase& c : hint_cases) {
        EXPECT_EQ(answer_size_hint(c.received), c.hint) << c.received;
    }
}

// The announced size has no cap: it is what tells an answer too large for the
// answer limit as soon as its head is in.
TEST(AnnouncedAnswerSize, UncappedAndSaturating) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const struct {
        std::string_view received;
        std::optional<std::size_t> size;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 38 + 7},
        // Beyond the hint's cap, still announced.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n", 47 + 2'000'000'000},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", most},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", most},
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(announced_answer_size(c.received), c.size) << c.received;
    }
    EXPECT_EQ(answer_size_hint("HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n"),
              std::nullopt);
}

// The read loop's accounting under the answer limit: a full buffer doubles,
// never past one byte beyond the limit, so the read that fills that byte is
// the one that tells the answer is too large, and no more is allocated.
TEST(GrownReadSize, DoublesUpToOneByteBeyondTheLimit) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const struct {
        std::size_t size, max_bytes, grown;
    } cases[] = {
        {0, 1 << 20, initial_read_capacity},
        {100, 1 << 20, initial_read_capacity},
        {4096, 1 << 20, 8192},
        {600 * 1024, 1 << 20, (1 << 20) + 1},
        {(1 << 20) + 1, 1 << 20, (1 << 20) + 1},
        {0, 10, 11},  // a limit below the first read's size
        {most / 2 + 1, most, most},
        {most, most, most},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grown_read_size(c.size, c.max_bytes), c.grown)
            << c.size << " under " << c.max_bytes;
    }
    // Under a memory budget: growth stops at the whole budget, not at the
    // doubled size beyond it, and a buffer as large as the budget stays.
    constexpr std::size_t mib = 1024 * 1024;
    const struct {
        std::size_t size, max_bytes, budget, grown;
    } budgeted[] = {
        {32 * mib, 256 * mib, 48 * mib, 48 * mib},  // not 64 MiB: more than all of it
        {16 * mib, 256 * mib, 48 * mib, 32 * mib},
        {48 * mib, 256 * mib, 48 * mib, 48 * mib},     // full at the budget: cannot grow
        {0, 256 * mib, 1000, 1000},                    // a budget below the first buffer
        {32 * mib, 40 * mib, 48 * mib, 40 * mib + 1},  // the answer limit comes first
    };
    for (const auto& c : budgeted) {
        EXPECT_EQ(grown_read_size(c.size, c.max_bytes, c.budget), c.grown)
            << c.size << " under " << c.max_bytes << " within " << c.budget;
    }
    // Followed from an empty buffer, the sizes reach the cap and stay there.
    std::size_t size = 0;
    for (int i = 0; i < 40; ++i)
        size = grown_read_size(size, 300'000);
    EXPECT_EQ(size, 300'001u);
}

TEST(AnswerBuffer, KeepsItsBytesAsItGrowsAndMoves) {
    AnswerBuffer a;
    a.resize(5);
    std::memcpy(a.data(), "hello", 5);
    // Growing past a small block and then past the size the allocator maps on
    // its own (where it grows by remapping): the first bytes stay.
    for (const std::size_t n : {std::size_t{4096}, std::size_t{1} << 20, std::size_t{40} << 20}) {
        a.resize(n);
        ASSERT_EQ(a.size(), n);
        EXPECT_EQ(a.view().substr(0, 5), "hello");
        a.data()[n - 1] = 'z';  // the whole room is there
    }
    a.resize(3);
    EXPECT_EQ(a.view(), "hel");
    const char* memory = a.data();
    AnswerBuffer b = std::move(a);
    EXPECT_EQ(b.data(), memory);
    EXPECT_EQ(b.view(), "hel");
    EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
    a = std::move(b);
    EXPECT_EQ(a.view(), "hel");
}

// splitmix64, for texts built from pieces.
std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::string random_text(std::uint64_t& state) {
    static constexpr std::string_view pieces[] = {"Transfer-Encoding: chunked",
                                                  "transfer-encoding: chunked",
                                                  "Transfer-Encoding: Chunked",
                                                  "TRANSFER-ENCODING: chunked",
                                                  "Transfer-Encoding:chunked",
                                                  "ransfer-Encoding: chunked",
                                                  "Transfer-Encoding: chunke",
                                                  ":",
                                                  "::",
                                                  "a",
                                                  "0.123456789,",
                                                  "\r\n",
                                                  "\xc3\xa9",
                                                  "\xe6\x97\xa5",
                                                  "\xf0\x9f\x98\x80",
                                                  "\xff",
                                                  "\xc3",
                                                  "\xed\xa0\x80",
                                                  "\xe0\x80\x80",
                                                  "\xf4\x90\x80\x80",
                                                  "\x80",
                                                  "0123456789abcdef0123456789abcdef"};
    std::string text;
    const std::size_t n = next(state) % 40;
    for (std::size_t i = 0; i < n; ++i) {
        text += pieces[next(state) % std::size(pieces)];
    }
    return text;
}

// The plain definitions the scans must agree with.
bool reference_marker(std::string_view text) {
    return text.find("Transfer-Encoding: chunked") != std::string_view::npos ||
           text.find("transfer-encoding: chunked") != std::string_view::npos;
}

std::optional<std::size_t> reference_first_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned c = s[i];
        std::size_t width = 1;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            width = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            width = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            width = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        if (i + width > text.size() || s[i + 1] < low || s[i + 1] > high) {
            return i;
        }
        for (std::size_t k = 2; k < width; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return i;
            }
        }
        i += width;
    }
    return std::nullopt;
}

TEST(AnswerScans, AgreeWithThePlainDefinitions) {
    std::uint64_t state = 0x5ca7;
    std::size_t marked = 0;
    std::size_t invalid = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::string text = random_text(state);
        const bool expected_marker = reference_marker(text);
        marked += expected_marker;
        ASSERT_EQ(has_chunked_marker(text), expected_marker) << text;
        const auto bad = reference_first_invalid_utf8(text);
        const auto error = utf8_error(text);
        invalid += bad.has_value();
        ASSERT_EQ(error.has_value(), bad.has_value()) << text;
        if (bad) {
            EXPECT_NE(error->find("index " + std::to_string(*bad)), std::string::npos)
                << *error << " " << text;
        }
    }
    EXPECT_GT(marked, 1000u);
    EXPECT_GT(invalid, 1000u);
}

}  // namespace
}  // namespace vesk::proxy
