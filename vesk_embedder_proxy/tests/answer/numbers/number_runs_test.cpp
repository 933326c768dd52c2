// Runs of numbers taken many bytes at a time: every kernel's
// `skip_kept_numbers` against the scalar kernel's, and the scalar one
// against what reading the text number by number says a run takes, on a table
// and on generated texts that put every kind of number at every place
// relative to the blocks, with the text ending at every byte.
#include "vesk/proxy/numbers/number_runs.hpp"
#include "vesk/proxy/numbers/number_kernel.hpp"

#include "answer/numbers/number_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy {
namespace {

using number_runs::block;
using number_runs::block_number_bytes;
using number_runs::short_window;
using number_runs::starts_number;
using testing::edge_numbers;
using testing::Exact;
using testing::float9;
using testing::Generator;
using testing::kept_prefix;
using testing::number_text;
using testing::sized_number;

bool has_exponent(const char* first, const char* last) {
    return std::find_if(first, last, [](char c) { return c == 'e' || c == 'E'; }) != last;
}

// The end of the number at `p` when blocks take it: kept as it is, without
// exponent, at most `block_number_bytes` long, and a comma after it.
const char* block_number_end(const char* p, const char* end) {
    const NumberScan scan = scan_number(p, end);
    if (scan.end == nullptr || !scan.as_is || has_exponent(p, scan.end) ||
        scan.end - p > static_cast<std::ptrdiff_t>(block_number_bytes) || scan.end == end ||
        *scan.end != ',') {
        return nullptr;
    }
    return scan.end;
}

// The end of the number at `p` when the one-number check takes it: kept as it
// is, without exponent, less than `short_window` bytes after its sign, more
// than `short_window` bytes before the end.
const char* single_number_end(const char* p, const char* end) {
    if (end - p <= short_window) {
        return nullptr;
    }
    const NumberScan scan = scan_number(p, end);
    if (scan.end == nullptr || !scan.as_is || has_exponent(p, scan.end) ||
        scan.end - p - (*p == '-') >= short_window) {
        return nullptr;
    }
    return scan.end;
}

// What a run takes, read number by number: where at least a block's bytes
// are left, every number blocks take up to the last one followed by a comma;
// then one number the one-number check takes; and so on.
const char* run_by_numbers(const char* p, const char* end) {
    const char* done = p;
    if (p == end || !starts_number(*p)) {
        return p;
    }
    for (;;) {
        if (end - p >= block) {
            const char* last_comma = nullptr;
            for (const char* q = p; q != end;) {
                const char* const comma = block_number_end(q, end);
                if (comma == nullptr) {
                    break;
                }
                last_comma = comma;
                q = comma + 1;
            }
            if (last_comma != nullptr) {
                done = last_comma;
                p = last_comma + 1;
                if (p == end || !starts_number(*p)) {
                    return done;
                }
            }
        }
        const char* const after = single_number_end(p, end);
        if (after == nullptr) {
            return done;
        }
        done = after;
        if (after == end || *after != ',') {
            return done;
        }
        p = after + 1;
        if (p == end || !starts_number(*p)) {
            return done;
        }
    }
}

const NumberKernel& scalar() {
    return *available_kernels().front();
}

// What the scalar kernel takes from [first, last) is what reading number
// by number takes, and every kernel (the chosen one too) takes the same.
// (`what` describes the case, for a failure.)
template <class What>
void expect_same_run(const char* first, const char* last, const What& what) {
    const auto expected = scalar().skip_kept_numbers(first, last) - first;
    ASSERT_EQ(run_by_numbers(first, last) - first, expected) << "by numbers: " << what();
    for (const NumberKernel* kernel : available_kernels()) {
        ASSERT_EQ(kernel->skip_kept_numbers(first, last) - first, expected)
            << kernel->name << ": " << what();
    }
    ASSERT_EQ(skip_kept_numbers(first, last, nullptr) - first, expected)
        << "chosen kernel: " << what();
}

// The same for [from, to) of `text`, in a buffer of its own.
void expect_same(std::string_view text, std::size_t from, std::size_t to) {
    const Exact exact(text.substr(from, to - from));
    const char* const first = exact.bytes.get();
    expect_same_run(first, first + exact.size, [&] {
        return "from " + std::to_string(from) + " to " + std::to_string(to) + " of " +
               std::string(text);
    });
}

// Runs with something after them, so that the end is far (as in an answer).
TEST(NumberRuns, TakeTheNumbersOfTheTable) {
    struct Case {
        std::string_view run;   // what is taken
        std::string_view rest;  // what follows it
    };
    static constexpr Case cases[] = {
        {"0.5,-0.25,3,1.0,0.0,-0.0,10.0,0.00001", "]"},
        {"0.5", ",1.50,2"},                          // a trailing zero
        {"0.5,2", ",1e5,3"},                         // an exponent
        {"0.5", ",-0,1"},                            // -0 is a double
        {"0.5", ",01,1"},                            // a leading zero
        {"0.5,0.00001", ",0.000001"},                // five zeros after "0."
        {"123456789012345,-12345678901234,1", "]"},  // 15 bytes: a block's longest
        {"-123456789012345,7", ",1e1]"},             // 15 digits after a sign: one number
        {"", "1234567890123456,1"},                  // 16 digits
        {"0.5", ",9.99999999999999,1"},              // 15 digits in 16 bytes
        {"0.5", ",18446744073709551615,1"},
        {"0.5", ",,1"},
        {"0.5", ", 1"},
        {"0.5", ",-,1"},
        {"0.5", ",1.,1"},
        {"0.5,1.2", ".3,1"},  // a number ends where the reader ends it
        {"0.5", ",.5,1"},
        {"", "x"},
        {"", "-x"},
    };
    for (const Case& c : cases) {
        for (const std::size_t pad : {0, 1, 60, 200}) {
            // Kept numbers before, so that the case lies anywhere in a block.
            std::string lead;
            while (lead.size() < pad) {
                lead += "0.123,";
            }
            const std::string text =
                lead + std::string(c.run) + std::string(c.rest) + std::string(2 * block, ' ');
            const char* const first = text.data() + (lead.empty() ? 0 : lead.size());
            const char* const end = text.data() + text.size();
            // From the case's start and from the start of what is before it.
            // (The comma before an empty run is not taken.)
            for (const char* from : {first, text.data()}) {
                const std::ptrdiff_t taken =
                    from == first   ? static_cast<std::ptrdiff_t>(c.run.size())
                    : c.run.empty() ? static_cast<std::ptrdiff_t>(lead.size()) - 1
                                    : static_cast<std::ptrdiff_t>(lead.size() + c.run.size());
                EXPECT_EQ(scalar().skip_kept_numbers(from, end) - from, taken)
                    << c.run << c.rest << " after " << lead.size();
                ASSERT_NO_FATAL_FAILURE(expect_same_run(from, end, [&] { return text; }));
            }
        }
    }
}

TEST(NumberRuns, KernelsTakeTheSameWithTheEndAnywhere) {
    Generator gen(0x5eed);
    for (int i = 0; i < 400; ++i) {
        const std::string text = number_text(gen, 1 + gen.below(400), 2 + gen.below(40));
        for (std::size_t to = 0; to <= text.size(); ++to) {
            ASSERT_NO_FATAL_FAILURE(expect_same(text, 0, to));
        }
    }
}

TEST(NumberRuns, KernelsTakeTheSameFromAnywhere) {
    Generator gen(0xf00d);
    for (int i = 0; i < 200; ++i) {
        const std::string text = number_text(gen, 1 + gen.below(300), 2 + gen.below(40));
        for (std::size_t from = 0; from <= text.size(); ++from) {
            ASSERT_NO_FATAL_FAILURE(expect_same(text, from, text.size()));
            ASSERT_NO_FATAL_FAILURE(
                expect_same(text, from, from + gen.below(text.size() - from + 1)));
        }
    }
}

TEST(NumberRuns, KernelsTakeTheSameFromLongRuns) {
    Generator gen(0x10e6);
    std::size_t long_runs = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = number_text(gen, 64 + gen.below(4000), 20 + gen.below(400));
        ASSERT_NO_FATAL_FAILURE(expect_same(text, 0, text.size()));
        long_runs +=
            scalar().skip_kept_numbers(text.data(), text.data() + text.size()) - text.data() > 1000;
    }
    // Most texts break their run early; enough of them do not.
    EXPECT_GT(long_runs, 100u);
}

// One piece after kept numbers, at every offset over the first blocks (past
// the first two groups of blocks checked at once), and kept numbers after it:
// every rule at every place in a block and across each boundary between
// blocks.
TEST(NumberRuns, KernelsTakeTheSameWithEachPieceAtEveryOffset) {
    Generator gen(0xb0b);
    std::vector<std::string> pieces = edge_numbers();
    for (std::size_t bytes = 3; bytes <= 18; ++bytes) {
        for (int k = 0; k < 4; ++k) {
            std::string piece;
            sized_number(gen, piece, bytes);
            pieces.push_back(piece);
        }
    }
    pieces.push_back(std::string(70, '7'));
    pieces.push_back(std::string(140, '7'));
    pieces.push_back("1," + std::string(140, '7'));
    pieces.push_back(" ");
    pieces.push_back(",");
    // Zeros that make blocks look again without breaking a rule.
    pieces.push_back("1000000000");
    pieces.push_back("-0.0001234");
    pieces.push_back("0.00001,0.00001,0.00001");
    for (const std::string& piece : pieces) {
        for (std::size_t at = 0; at < 11 * number_runs::block; ++at) {
            if (at == 1) {
                continue;  // no kept prefix is one byte long
            }
            std::string text = kept_prefix(gen, at) + piece;
            while (text.size() < at + 300) {
                text += ',';
                float9(gen, text);
            }
            ASSERT_NO_FATAL_FAILURE(expect_same(text, 0, text.size()));
            ASSERT_NO_FATAL_FAILURE(expect_same(text, 0, text.size() - gen.below(300)));
        }
    }
}

}  // namespace
}  // namespace vesk::proxy
