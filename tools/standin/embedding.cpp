#include "embedding.hpp"

#include <cmath>
#include <cstdint>

namespace vesk::standin {
namespace {

constexpr std::uint64_t fnv_offset_basis = 14695981039346656037ULL;
constexpr std::uint64_t fnv_prime = 1099511628211ULL;

bool is_word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

unsigned char fold_case(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

void add_word(std::uint64_t hash, Embedding& v) {
    // FNV's low bits are weak; a final mix spreads every bit over the index.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    // The top bit picks the sign so that unrelated words cancel out on average
    // instead of making every pair of texts look alike.
    const double sign = (hash >> 63) != 0 ? -1.0 : 1.0;
    v[hash % embedding_dimension] += sign;
}

}  // namespace

Embedding embed_text(std::string_view text) {
    Embedding v{};
    std::uint64_t hash = fnv_offset_basis;
    bool in_word = false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_word_byte(c)) {
            hash = (hash ^ fold_case(c)) * fnv_prime;
            in_word = true;
        } else if (in_word) {
            add_word(hash, v);
            hash = fnv_offset_basis;
            in_word = false;
        }
    }
    if (in_word)
        add_word(hash, v);

    double norm = 0.0;
    for (const double x : v)
        norm += x * x;
    if (norm > 0.0) {
        norm = std::sqrt(norm);
        for (double& x : v)
            x /= norm;
    }
    return v;
}

double cosine_similarity(const Embedding& a, const Embedding& b) {
    double dot = 0.0;
    for (std::size_t i = 0; i < embedding_dimension; ++i)
        dot += a[i] * b[i];
    return dot;
}

}  // namespace vesk::standin
