// Answers written over an answer's checked blocks of numbers are the answers
// written without them, byte for byte, with the kernel chosen for this
// processor (the test runs once with each kernel forced, too), on generated
// answers of valid numbers, most kept as they are and some written
// differently.
#include "answer_fast.hpp"
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/testing/spliced.hpp"

#include "answer/numbers/number_generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::proxy {
namespace {

using testing::float9;
using testing::Generator;

constexpr std::size_t text_bytes = NumberBlocks::min_checked_bytes + 40'000;

NumberBlocks checked(std::string_view text) {
    NumberBlocks blocks;
    blocks.check(text.data(), text.size());
    return blocks;
}

// Valid JSON numbers separated by commas, mostly kept floats; about one in
// `odd_one_in` another number, most of them written differently, or white
// space.
std::string valid_numbers(Generator& gen, std::size_t size, std::size_t odd_one_in) {
    static constexpr std::array<std::string_view, 14> others = {"1.50",
                                                                "2e3",
                                                                "-0.0",
                                                                "1E2",
                                                                "0.10",
                                                                "100",
                                                                "-0",
                                                                "1e-7",
                                                                "0.30000000000000004",
                                                                "18446744073709551616",
                                                                "123456789012345678",
                                                                "1.0",
                                                                "0.0000001",
                                                                "12345678901234567"};
    std::string text;
    while (text.size() < size) {
        if (!text.empty()) {
            text += gen.one_in(odd_one_in) ? ",\n " : ",";
        }
        if (gen.one_in(odd_one_in)) {
            text += gen.pick(others);
        } else {
            float9(gen, text);
        }
    }
    return text;
}

// The client's answer written with the blocks is the answer written without.
TEST(NumberBlocksAnswers, AnswersAreTheSameWithBlocks) {
    Generator gen(0xa115);
    for (const std::size_t odd_one_in : {6, 40, 400, 4000}) {
        for (int k = 0; k < 3; ++k) {
            std::string text = R"({"jsonrpc":"2.0","id":7,"result":{"embedding":[)" +
                               valid_numbers(gen, text_bytes, odd_one_in) + "]";
            if (k == 1) {
                // A second array, and members out of key order.
                text += R"(,"more":[1.50,2e3,-0.0,)" + valid_numbers(gen, 100'000, odd_one_in) +
                        R"(],"a":[0.1]}})";
            } else {
                text += "}}";
            }
            const NumberBlocks blocks = checked(text);
            for (const AnswerForm form : {AnswerForm::rewrapped, AnswerForm::whole}) {
                const auto plain = answer_from_text("node42", "embed", text, form);
                const auto over = answer_from_text("node42", "embed", text, form, &blocks);
                ASSERT_TRUE(plain.has_value());
                ASSERT_TRUE(over.has_value());
                ASSERT_EQ(vesk::testing::flat(*over), vesk::testing::flat(*plain));
            }
        }
    }
}

}  // namespace
}  // namespace vesk::proxy
