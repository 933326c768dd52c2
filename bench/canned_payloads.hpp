#pragma once
// The canned answers of the fake upstream, built once at start-up.
//
// small      a `stats` result of about 100 bytes with a top-level namespace
// search     ten hits, each with its namespace and a score
// embedding  one vector of floats with nine significant digits (100,000 of
//            them make about 1.3 MB), each already in its shortest round-trip
//            form, from a fixed-seed generator so every run sends the same bytes
//
// Namespaces carry the tenant prefix the proxy under test adds, so the proxy
// has real prefixes to strip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::bench {

inline constexpr std::size_t default_embedding_floats = 100'000;
inline constexpr std::size_t search_hits = 10;
inline constexpr std::uint64_t embedding_seed = 0x5eed0fe4b3dd1ULL;

// splitmix64: a tiny generator whose output is the same on every platform.
inline std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Appends one float of nine significant digits, such as -0.123456789 or
// 0.0234567891: magnitudes in [0.01, 1), the last digit never 0, so the text
// is the shortest form of its double and survives a parse-and-write unchanged.
inline void append_float9(std::uint64_t& state, std::string& out) {
    const std::uint64_t r = next_random(state);
    std::uint64_t digits = 100'000'000 + (r >> 8) % 900'000'000;
    if (digits % 10 == 0) {
        digits += 1;
    }
    if (r & 1) {
        out += '-';
    }
    out += (r & 6) == 0 ? "0.0" : "0.";
    out += std::to_string(digits);
}

inline std::string small_body(std::string_view tenant) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"result":{"namespace":")") + std::string(tenant) +
           R"(.default","count":1024,"dimensions":384,"model":"bench"}})";
}

inline std::string search_body(std::string_view tenant) {
    std::uint64_t state = embedding_seed;
    std::string out = R"({"jsonrpc":"2.0","id":1,"result":{"namespace":")";
    out += tenant;
    out += R"(.docs","hits":[)";
    for (std::size_t i = 0; i < search_hits; ++i) {
        if (i > 0) {
            out += ',';
        }
        out += R"({"id":"doc-)" + std::to_string(1000 + i) + R"(","namespace":")";
        out += tenant;
        out += R"(.docs","score":)";
        std::string score;
        append_float9(state, score);
        out += score[0] == '-' ? score.substr(1) : score;  // scores are positive
        out += R"(,"text":"Passage )" + std::to_string(i) +
               R"( of the benchmark corpus, a sentence or two of plain text."})";
    }
    out += "]}}";
    return out;
}

inline std::string embedding_body(std::size_t floats) {
    std::uint64_t state = embedding_seed;
    std::string out = R"({"jsonrpc":"2.0","id":1,"result":{"dimensions":)";
    out += std::to_string(floats);
    out += R"(,"embeddings":[[)";
    out.reserve(out.size() + floats * 13 + 8);
    for (std::size_t i = 0; i < floats; ++i) {
        if (i > 0) {
            out += ',';
        }
        append_float9(state, out);
    }
    out += "]]}}";
    return out;
}

// A complete HTTP/1.1 answer around `body`, framed by its length. With
// `closes` it announces that the connection closes after it; without, the
// connection stays open for the next request.
inline std::string http_answer(std::string_view body, bool closes = true) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += closes ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace vesk::bench
