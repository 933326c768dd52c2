/*
 * Checks the properties the search relies on, using the embedding functions directly: the same
 * words give the same vector, texts with words have unit length, and texts without words give a
 * zero vector that scores 0. No concrete vector values are fixed.
 */
#include "embedding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vesk::standin {
namespace {

double norm(const Embedding& v) {
    double sum = 0.0;
    for (const double x : v)
        sum += x * x;
    return std::sqrt(sum);
}

TEST(StandinEmbed, SameWordsGiveTheSameVectorWhateverCasePunctuationAndOrder) {
    const Embedding base = embed_text("hello world");
    // Exact equality, not nearness: case, separators and word order must leave no trace, not even
    // in rounding.
    for (const std::string text :
         {"Hello World", "hello, world!", "  world\thello\n", "WORLD-HELLO"}) {
        EXPECT_EQ(embed_text(text), base) << text;
    }
}

TEST(StandinEmbed, DifferentWordsGiveDifferentVectors) {
    EXPECT_NE(embed_text("hello world"), embed_text("hello worlds"));
    EXPECT_NE(embed_text("hello"), embed_text("hello hello world"));
}

TEST(StandinEmbed, NonEmptyTextsHaveUnitLength) {
    // Includes multi-byte characters and a repeated word, whose higher weight must not alter the
    // length.
    for (const std::string text : {"a", "one two three", "caf\xc3\xa9 cr\xc3\xa8me", "x x x x y"}) {
        EXPECT_NEAR(norm(embed_text(text)), 1.0, 1e-12) << text;
    }
}

TEST(StandinEmbed, TextWithoutWordsIsTheZeroVector) {
    for (const std::string text : {"", " ", "!?., -- ;"}) {
        EXPECT_EQ(norm(embed_text(text)), 0.0) << '"' << text << '"';
        // A zero vector has no direction, and dividing by its length would give NaN; the score
        // must be 0.
        EXPECT_EQ(cosine_similarity(embed_text(text), embed_text("anything")), 0.0);
    }
}

TEST(StandinEmbed, NonAsciiBytesBelongToWords) {
    // "café" is one word, not "caf" followed by a separator.
    EXPECT_NE(embed_text("caf\xc3\xa9"), embed_text("caf"));
}

TEST(StandinCosine, SharedWordsScoreHigherThanNone) {
    const Embedding query = embed_text("red apple pie");
    EXPECT_NEAR(cosine_similarity(query, embed_text("pie apple red")), 1.0, 1e-12);
    EXPECT_GT(cosine_similarity(query, embed_text("apple pie recipe")),
              cosine_similarity(query, embed_text("quantum field theory")));
}

}  // namespace
}  // namespace vesk::standin
