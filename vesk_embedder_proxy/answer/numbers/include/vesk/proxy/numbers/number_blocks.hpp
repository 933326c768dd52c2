#pragma once
// Which blocks of a large answer hold nothing but numbers kept as they are
// (number_runs.hpp), found while the answer is read: each block is checked
// right after the read that brought it, while its bytes are still in the
// cache. With dozens of megabyte answers in flight, the one-pass rewrite
// would otherwise find most of them back in main memory; with the blocks
// known, it jumps over them.
//
// Block i (from 1 on) starts at byte `block_stride` * i of the text, the
// blocks of a run's check laid out from the text's first byte, and owns the
// bytes from `block_context` on. It is clean when none of them breaks a rule,
// the block before being taken for what it holds (`block_faults`). Every rule
// looks back only, to the comma before the number it concerns at most, and
// flags a byte of that number or the comma after it; so every number between
// two commas owned by clean blocks in a row, the blocks between them clean
// too, is short and kept as it is. The rule about zeros after "0." is not
// checked here: a block where it might be broken is not clean.
#include "vesk/proxy/numbers/number_runs.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::proxy {

struct NumberKernel;  // number_kernel.hpp

namespace number_runs {
// What checking an answer's blocks has found so far.
struct CheckedBlocks {
    std::vector<std::uint64_t> clean;  // bit i % 64 of word i / 64: block i
    std::size_t count = 0;             // blocks checked or passed over
    const char* text = nullptr;        // the text of the last call
    std::size_t size = 0;              // and its size
    BlockCarry carry;                  // what the last block checked leaves
    std::size_t unclean_in_row = 0;    // the last blocks checked not clean

    // Whether block `i` was found clean.
    bool is_clean(std::size_t i) const noexcept {
        return i < count && ((clean[i / 64] >> (i % 64)) & 1) != 0;
    }
};
}  // namespace number_runs

class NumberBlocks {
  public:
    // Texts shorter than this are not checked: the rewrite's own check of a
    // run costs less than looking blocks up.
    static constexpr std::size_t min_checked_bytes = 64 * 1024;

    // Checks the blocks that lie whole within the first `size` bytes of
    // `text` and were not checked yet, once `size` is at least
    // `min_checked_bytes`. Every call is given the same text, grown (it may
    // have moved). Where most blocks are not clean (text that is not
    // numbers), some are passed over without a check.
    //
    // The check is made by the kernel chosen for this processor, or by
    // `kernel`; every kernel finds the same blocks clean.
    void check(const char* text, std::size_t size);
    void check(const char* text, std::size_t size, const NumberKernel& kernel);

    // Whether block `i` was found clean.
    bool clean(std::size_t i) const noexcept { return found_.is_clean(i); }
    const number_runs::CheckedBlocks& found() const noexcept { return found_; }

  private:
    number_runs::CheckedBlocks found_;
};

// Past the run of numbers at `p` (number_runs.hpp), taken by the kernel
// chosen for this processor. Over a text whose blocks `blocks` has checked it
// takes the same numbers as without them or more (but for the text's last
// bytes, where a run stops depending on where it started) and never one that
// is not kept as it is: clean blocks are jumped over, the bytes between them
// checked as before. With no blocks (nullptr) or those of another text, the
// run is taken without them.
const char* skip_kept_numbers(const char* p, const char* end, const NumberBlocks* blocks) noexcept;

}  // namespace vesk::proxy
