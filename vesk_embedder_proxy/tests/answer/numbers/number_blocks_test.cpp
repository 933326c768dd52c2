// An answer's blocks checked for numbers as it is read: what a clean block
// promises (checked number by number with the number reader), that every
// kernel finds the blocks the scalar one finds, however the text arrives and
// wherever it lies, and that runs taken over the blocks are what they are
// without (number_blocks_answer_test.cpp: the answers written with them).
#include "vesk/proxy/numbers/number_blocks.hpp"

#include "vesk/proxy/numbers/number_kernel.hpp"
#include "vesk/proxy/numbers/number_text.hpp"

#include "answer/numbers/number_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy {
namespace {

using number_runs::block;
using number_runs::block_context;
using number_runs::block_stride;
using testing::Exact;
using testing::float9;
using testing::Generator;
using testing::number_text;

constexpr std::size_t text_bytes = NumberBlocks::min_checked_bytes + 40'000;

// A text long enough to be checked: an answer's start, then numbers with
// about one odd piece in `odd_one_in`.
std::string long_text(Generator& gen, std::size_t odd_one_in) {
    return R"({"jsonrpc":"2.0","id":7,"result":{"embedding":[)" +
           number_text(gen, text_bytes, odd_one_in) + "]}}";
}

const NumberKernel& scalar() {
    return *available_kernels().front();
}

NumberBlocks checked(std::string_view text, const NumberKernel& kernel) {
    NumberBlocks blocks;
    blocks.check(text.data(), text.size(), kernel);
    return blocks;
}

// With the kernel chosen for this processor.
NumberBlocks checked(std::string_view text) {
    NumberBlocks blocks;
    blocks.check(text.data(), text.size());
    return blocks;
}

// Numbers of a clean block are at most this long, sign included; runs take
// numbers of up to 16 digits after a sign.
constexpr std::size_t block_number_bytes = 15;
constexpr std::size_t run_number_bytes = 17;
// Where a run stops in a text's last bytes depends on where it started.
constexpr std::ptrdiff_t end_slack = 48;

// The bytes [from, to) of `text` are one number, at most `max_bytes` long,
// without exponent, that is written back as it is.
bool kept_number(std::string_view text, std::size_t from, std::size_t to, std::size_t max_bytes) {
    const NumberScan scan = scan_number(text.data() + from, text.data() + text.size());
    const std::string_view number = text.substr(from, to - from);
    return scan.as_is && scan.end == text.data() + to && number.size() <= max_bytes &&
           number.find_first_of("eE") == std::string_view::npos;
}

// The same for the number between two commas, as a block's rules have it.
bool kept_between(std::string_view text, std::size_t comma, std::size_t next_comma) {
    return kept_number(text, comma + 1, next_comma, block_number_bytes);
}

// Every number between two commas owned by clean blocks in a row is kept
// (of those that start in [from, to) of `text`).
void expect_clean_blocks_hold_kept_numbers(std::string_view text, const NumberBlocks& blocks,
                                           std::size_t from = 0,
                                           std::size_t to = std::string_view::npos) {
    std::size_t i = 0;
    while (i < blocks.found().count) {
        if (!blocks.clean(i)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < blocks.found().count && blocks.clean(j + 1)) {
            ++j;
        }
        const std::size_t owned_from = std::max(from, block_stride * i + block_context);
        const std::size_t owned_to = block_stride * j + block;
        std::size_t comma = text.find(',', owned_from);
        while (comma < std::min(owned_to, to)) {
            const std::size_t next = text.find(',', comma + 1);
            if (next >= owned_to) {
                break;
            }
            ASSERT_TRUE(kept_between(text, comma, next))
                << "blocks " << i << " to " << j << ": " << text.substr(comma, next - comma + 1);
            comma = next;
        }
        i = j + 1;
    }
}

std::size_t clean_count(const NumberBlocks& blocks) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < blocks.found().count; ++i) {
        n += blocks.clean(i);
    }
    return n;
}

TEST(NumberBlocks, CleanBlocksHoldOnlyKeptNumbers) {
    Generator gen(0xb10c);
    std::size_t clean = 0;
    for (const std::size_t odd_one_in : {4, 10, 30, 100, 300, 3000}) {
        for (int k = 0; k < 4; ++k) {
            const std::string text = long_text(gen, odd_one_in);
            const Exact exact(text);
            for (const NumberKernel* kernel : available_kernels()) {
                const NumberBlocks blocks =
                    checked(std::string_view(exact.bytes.get(), exact.size), *kernel);
                expect_clean_blocks_hold_kept_numbers(text, blocks);
                clean += clean_count(blocks);
            }
        }
    }
    // The check finds clean blocks where the floats run on.
    EXPECT_GT(clean, 20'000u);
}

// Kept numbers with one piece at every offset over a stretch of blocks: every
// rule at every place in a block, across each boundary and each group of
// blocks checked at once.
TEST(NumberBlocks, CleanBlocksHoldOnlyKeptNumbersWithEachPieceAtEveryOffset) {
    Generator gen(0x0ff5);
    std::vector<std::string> pieces = testing::edge_numbers();
    for (std::size_t bytes = 12; bytes <= 18; ++bytes) {
        std::string piece;
        testing::sized_number(gen, piece, bytes);
        pieces.push_back(piece);
    }
    pieces.push_back(std::string(70, '7'));
    pieces.push_back("0.00001,0.00001");
    std::string numbers;
    while (numbers.size() < NumberBlocks::min_checked_bytes + 4096) {
        float9(gen, numbers);
        numbers += ',';
    }
    for (const std::string& piece : pieces) {
        // The piece moves over eight blocks, a byte at a time, starting past
        // a whole number of groups.
        std::string text = numbers;
        for (std::size_t at = 40'000; at < 40'000 + 8 * block; ++at) {
            text.replace(at, piece.size(), piece);
            for (const NumberKernel* kernel : available_kernels()) {
                expect_clean_blocks_hold_kept_numbers(text, checked(text, *kernel), at - 2 * block,
                                                      at + 3 * block);
            }
            std::copy(numbers.begin() + static_cast<std::ptrdiff_t>(at),
                      numbers.begin() + static_cast<std::ptrdiff_t>(at + piece.size()),
                      text.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
}

// The blocks found when the text arrives in pieces, in a buffer that moves as
// it grows.
NumberBlocks checked_in_pieces(Generator& gen, std::string_view text, const NumberKernel& kernel) {
    NumberBlocks blocks;
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
    while (size < text.size()) {
        const std::size_t piece = gen.one_in(3) ? 1 + gen.below(200) : 1 + gen.below(300'000);
        const std::size_t grown = std::min(text.size(), size + piece);
        auto moved = std::make_unique<char[]>(grown);
        text.copy(moved.get(), grown);
        buffer = std::move(moved);
        size = grown;
        blocks.check(buffer.get(), size, kernel);
    }
    return blocks;
}

void expect_same_blocks(const NumberBlocks& a, const NumberBlocks& b, std::string_view kernel) {
    ASSERT_EQ(a.found().count, b.found().count) << kernel;
    for (std::size_t i = 0; i < a.found().count; ++i) {
        ASSERT_EQ(a.clean(i), b.clean(i)) << kernel << ": block " << i;
    }
}

// Every kernel finds the blocks the scalar one finds, with the text whole
// or in pieces.
TEST(NumberBlocks, KernelsFindTheSameBlocksHoweverTheTextArrives) {
    Generator gen(0x9e7);
    for (const std::size_t odd_one_in : {3, 50, 500, 5000}) {
        for (int k = 0; k < 3; ++k) {
            // Text that is not numbers first, where blocks are passed over.
            std::string text = R"({"result":{"note":")" + std::string(gen.below(30'000), 'x') +
                               R"(","embedding":[)" + number_text(gen, text_bytes, odd_one_in);
            const NumberBlocks whole = checked(text, scalar());
            for (const NumberKernel* kernel : available_kernels()) {
                expect_same_blocks(whole, checked(text, *kernel), kernel->name);
                expect_same_blocks(whole, checked_in_pieces(gen, text, *kernel), kernel->name);
            }
            expect_same_blocks(whole, checked(text), "chosen kernel");
        }
    }
}

// The blocks found over a text at `offset` bytes into a buffer of its own.
NumberBlocks checked_at(std::string_view text, std::size_t offset, const NumberKernel& kernel) {
    const auto buffer = std::make_unique<char[]>(offset + text.size());
    text.copy(buffer.get() + offset, text.size());
    NumberBlocks blocks;
    blocks.check(buffer.get() + offset, text.size(), kernel);
    return blocks;
}

// Every kernel finds the blocks the scalar one finds wherever the text lies
// relative to its vectors' alignment, and when every read brings one byte
// more, so that a check ends and the next starts at every byte.
TEST(NumberBlocks, KernelsFindTheSameBlocksAtEveryAlignmentAndEverySplit) {
    Generator gen(0xa119);
    for (const std::size_t odd_one_in : {7, 700}) {
        const std::string text = long_text(gen, odd_one_in);
        const NumberBlocks whole = checked(text, scalar());
        ASSERT_GT(clean_count(whole), 0u);
        for (const NumberKernel* kernel : available_kernels()) {
            for (std::size_t offset = 0; offset < 64; ++offset) {
                expect_same_blocks(whole, checked_at(text, offset, *kernel),
                                   std::string(kernel->name) + " at " + std::to_string(offset));
            }
            const Exact exact(text);
            NumberBlocks bytewise;
            for (std::size_t size = 0; size <= exact.size; ++size) {
                bytewise.check(exact.bytes.get(), size, *kernel);
            }
            expect_same_blocks(whole, bytewise, std::string(kernel->name) + " a byte at a time");
        }
    }
}

TEST(NumberBlocks, ShortTextsAreNotChecked) {
    const std::string text(NumberBlocks::min_checked_bytes - 1, '1');
    EXPECT_EQ(checked(text).found().count, 0u);
}

// Text that is not numbers is mostly passed over, and numbers after it are
// found again.
TEST(NumberBlocks, NumbersAfterOtherTextAreFound) {
    Generator gen(0x7e47);
    std::string other;
    while (other.size() < 200'000) {
        other += R"({"name":"node42.docs","text":"a few words of a document"},)";
    }
    std::string numbers;
    while (numbers.size() < 200'000) {
        float9(gen, numbers);
        numbers += ',';
    }
    const std::string text = other + "[" + numbers + "0]";
    const NumberBlocks blocks = checked(text);
    const std::size_t first_number_block = other.size() / block_stride + 1;
    std::size_t clean_after = 0;
    for (std::size_t i = 0; i < blocks.found().count; ++i) {
        if (i < first_number_block) {
            ASSERT_FALSE(blocks.clean(i)) << "block " << i;
        } else {
            clean_after += blocks.clean(i);
        }
    }
    EXPECT_GT(clean_after, (numbers.size() / block_stride) * 9 / 10);
}

// For each byte of `text`, how many of the commas before it start a number
// that is not kept up to the next comma.
std::vector<std::size_t> unkept_before(std::string_view text) {
    std::vector<std::size_t> count(text.size() + 1, 0);
    std::size_t next = text.size();
    std::vector<bool> unkept(text.size(), false);
    for (std::size_t q = text.size(); q-- > 0;) {
        if (text[q] == ',') {
            unkept[q] = next != text.size() && !kept_number(text, q + 1, next, run_number_bytes);
            next = q;
        }
    }
    for (std::size_t q = 0; q < text.size(); ++q) {
        count[q + 1] = count[q] + unkept[q];
    }
    return count;
}

// Runs taken over the blocks: every number taken is kept, and nothing less
// is taken than without them, from many a number's start (but for the last
// bytes of the text: where a run stops there depends on where it started);
// every kernel takes the same.
TEST(NumberBlocks, RunsTakenOverBlocksTakeKeptNumbersAndNoFewer) {
    Generator gen(0x5a1d);
    for (const std::size_t odd_one_in : {8, 60, 600}) {
        const std::string text = long_text(gen, odd_one_in);
        const Exact exact(text);
        const std::string_view view(exact.bytes.get(), exact.size);
        const NumberBlocks blocks = checked(view);
        const std::vector<std::size_t> unkept = unkept_before(view);
        const char* const end = view.data() + view.size();
        std::size_t starts = 0;
        for (std::size_t at = 1; at < view.size(); ++at) {
            const char* const p = view.data() + at;
            if (!number_runs::starts_number(*p) || (p[-1] != ',' && p[-1] != '[') ||
                !gen.one_in(4)) {
                continue;
            }
            ++starts;
            const char* const plain = skip_kept_numbers(p, end, nullptr);
            const char* const over = skip_kept_numbers(p, end, &blocks);
            ASSERT_TRUE(over >= plain || end - over <= end_slack) << "from " << at;
            // Every kernel takes what the scalar one takes, over the blocks
            // and without them.
            ASSERT_EQ(scalar().skip_kept_numbers_over(p, end, blocks.found()), over)
                << "from " << at;
            ASSERT_EQ(scalar().skip_kept_numbers(p, end), plain) << "from " << at;
            for (const NumberKernel* kernel : available_kernels()) {
                ASSERT_EQ(kernel->skip_kept_numbers_over(p, end, blocks.found()), over)
                    << kernel->name << " from " << at;
                ASSERT_EQ(kernel->skip_kept_numbers(p, end), plain)
                    << kernel->name << " from " << at;
            }
            if (over == p) {
                continue;
            }
            // What was taken: numbers separated by single commas, all kept.
            const auto taken = static_cast<std::size_t>(over - view.data());
            const std::size_t first_comma = std::min(view.find(',', at), taken);
            ASSERT_TRUE(kept_number(view, at, first_comma, run_number_bytes)) << "from " << at;
            if (first_comma != taken) {
                const std::size_t last_comma = view.rfind(',', taken - 1);
                ASSERT_EQ(unkept[last_comma], unkept[first_comma]) << "from " << at;
                ASSERT_TRUE(kept_number(view, last_comma + 1, taken, run_number_bytes))
                    << "from " << at;
            }
        }
        EXPECT_GT(starts, 1000u);
    }
}

// A text the blocks were not checked over (a decoded chunked body) is taken
// as without them.
TEST(NumberBlocks, AnotherTextIsTakenAsWithoutBlocks) {
    Generator gen(0xd1ff);
    const std::string text = long_text(gen, 100);
    const std::string copy = text;
    const NumberBlocks blocks = checked(text);
    const char* const p = copy.data() + copy.find('[') + 1;
    EXPECT_EQ(skip_kept_numbers(p, copy.data() + copy.size(), &blocks),
              skip_kept_numbers(p, copy.data() + copy.size(), nullptr));
}

}  // namespace
}  // namespace vesk::proxy
