#pragma once
// The stand-in's embedding model: a hashed bag of words. Deterministic, with no
// model files, and good enough for cosine search to rank a text that shares the
// query's words above one that does not.
#include <array>
#include <cstddef>
#include <string_view>

namespace vesk::standin {

inline constexpr std::size_t embedding_dimension = 64;

using Embedding = std::array<double, embedding_dimension>;

// Words are maximal runs of ASCII letters and digits and of non-ASCII bytes;
// ASCII letters are folded to lower case. Each word adds +1 or -1 (by a bit of
// its hash) to one dimension chosen by its hash; the sum is L2-normalised. A
// text without words embeds as the zero vector.
Embedding embed_text(std::string_view text);

// Cosine similarity of two embeddings made by embed_text: their dot product,
// since both have length 1 (or 0, which gives a similarity of 0).
double cosine_similarity(const Embedding& a, const Embedding& b);

}  // namespace vesk::standin
