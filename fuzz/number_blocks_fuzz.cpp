// An answer's blocks checked for numbers as it is read. The input's first
// byte picks how the text arrives; the rest, repeated until the text is long
// enough to be checked, is the array of an answer's `result`. Oracles:
// - every number between two commas owned by clean blocks in a row is at most
//   15 bytes long, has no exponent and is written back as it is;
// - every kernel finds the blocks the scalar kernel finds, however the text
//   arrives;
// - a run taken over the blocks takes no fewer numbers than without them (but
//   for the last bytes of the text, which the run check takes in its own way,
//   depending on where it started), and only numbers written back as they are;
//   every kernel takes what the scalar one takes, with and without blocks;
// - the client's answer is the same with the blocks as without.
#include "answer_fast.hpp"
#include "fuzz_check.hpp"
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/numbers/number_kernel.hpp"
#include "vesk/proxy/numbers/number_text.hpp"
#include "vesk/testing/spliced.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using vesk::proxy::NumberBlocks;
using vesk::proxy::NumberKernel;
namespace runs = vesk::proxy::number_runs;

constexpr std::size_t text_bytes = NumberBlocks::min_checked_bytes + 1024;
// Run starts tried per input, each taken with and without the blocks.
constexpr std::size_t run_starts = 24;
constexpr std::size_t longest_run_number = 17;  // 16 digits after a sign
// Where a run stops in the last bytes of a text depends on where it started.
constexpr std::ptrdiff_t end_slack = 48;

// [from, to) of `text` is one number of at most `max_bytes`, without
// exponent, written back as it is.
bool kept(std::string_view text, std::size_t from, std::size_t to, std::size_t max_bytes) {
    const auto scan = vesk::proxy::scan_number(text.data() + from, text.data() + text.size());
    const std::string_view number = text.substr(from, to - from);
    return scan.as_is && scan.end == text.data() + to && number.size() <= max_bytes &&
           number.find_first_of("eE") == std::string_view::npos;
}

void check_clean_blocks(std::string_view text, const NumberBlocks& blocks) {
    const std::size_t count = blocks.found().count;
    for (std::size_t i = 0; i < count;) {
        if (!blocks.clean(i)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < count && blocks.clean(j + 1))
            ++j;
        const std::size_t to = runs::block_stride * j + runs::block;
        std::size_t comma = text.find(',', runs::block_stride * i + runs::block_context);
        for (std::size_t next; comma < to && (next = text.find(',', comma + 1)) < to;
             comma = next) {
            VESK_FUZZ_CHECK(kept(text, comma + 1, next, runs::block_number_bytes));
        }
        i = j + 1;
    }
}

void check_same_blocks(const NumberBlocks& a, const NumberBlocks& b) {
    VESK_FUZZ_CHECK(a.found().count == b.found().count);
    for (std::size_t i = 0; i < a.found().count; ++i)
        VESK_FUZZ_CHECK(a.clean(i) == b.clean(i));
}

// The blocks found when the text arrives in pieces of `piece` bytes and
// more, in a buffer that moves as it grows.
NumberBlocks checked_in_pieces(std::string_view text, std::size_t piece,
                               const NumberKernel& kernel) {
    NumberBlocks blocks;
    std::unique_ptr<char[]> buffer;
    for (std::size_t size = 0; size < text.size(); piece = piece * 3 + 1) {
        size = std::min(text.size(), size + piece);
        buffer = std::make_unique<char[]>(size);
        text.copy(buffer.get(), size);
        blocks.check(buffer.get(), size, kernel);
    }
    return blocks;
}

void check_runs(std::string_view text, const NumberBlocks& blocks, std::uint8_t seed) {
    const char* const end = text.data() + text.size();
    std::size_t tried = 0;
    for (std::size_t at = 1 + seed; at < text.size() && tried < run_starts; at += 1 + 97 * tried) {
        const char* const p = text.data() + at;
        if (!runs::starts_number(*p) || (p[-1] != ',' && p[-1] != '['))
            continue;
        ++tried;
        const char* const plain = vesk::proxy::skip_kept_numbers(p, end, nullptr);
        const char* const over = vesk::proxy::skip_kept_numbers(p, end, &blocks);
        VESK_FUZZ_CHECK(over >= plain || end - over <= end_slack);
        for (const NumberKernel* kernel : vesk::proxy::available_kernels()) {
            VESK_FUZZ_CHECK(kernel->skip_kept_numbers(p, end) == plain);
            VESK_FUZZ_CHECK(kernel->skip_kept_numbers_over(p, end, blocks.found()) == over);
        }
        std::size_t from = at;
        const auto taken = static_cast<std::size_t>(over - text.data());
        while (from < taken) {
            const std::size_t next = std::min(text.find(',', from), taken);
            VESK_FUZZ_CHECK(kept(text, from, next, longest_run_number));
            from = next + 1;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Choices in(data, size);
    const std::uint8_t how = in.byte();
    const std::string_view unit = in.rest();
    if (unit.empty())
        return 0;
    std::string text = R"({"jsonrpc":"2.0","id":1,"result":[)";
    while (text.size() < text_bytes)
        text += unit;
    text += "]}";
    // In a buffer of its own, so that reading past the end is seen.
    const auto exact = std::make_unique<char[]>(text.size());
    text.copy(exact.get(), text.size());
    const std::string_view view(exact.get(), text.size());

    const NumberKernel& scalar = *vesk::proxy::available_kernels().front();
    NumberBlocks blocks;
    blocks.check(view.data(), view.size(), scalar);
    check_clean_blocks(view, blocks);
    for (const NumberKernel* kernel : vesk::proxy::available_kernels()) {
        NumberBlocks other;
        other.check(view.data(), view.size(), *kernel);
        check_same_blocks(blocks, other);
        check_same_blocks(blocks, checked_in_pieces(view, 1 + how, *kernel));
    }
    NumberBlocks chosen;
    chosen.check(view.data(), view.size());
    check_same_blocks(blocks, chosen);
    check_runs(view, blocks, how);

    for (const auto form : {vesk::proxy::AnswerForm::rewrapped, vesk::proxy::AnswerForm::whole}) {
        const auto plain = vesk::proxy::answer_from_text("node42", "embed", view, form);
        const auto over = vesk::proxy::answer_from_text("node42", "embed", view, form, &blocks);
        VESK_FUZZ_CHECK(plain.has_value() == over.has_value());
        if (plain)
            VESK_FUZZ_CHECK(vesk::testing::flat(*plain) == vesk::testing::flat(*over));
    }
    return 0;
}
