#pragma once
// Text made of bytes written in one string, with long stretches of other
// memory spliced in where they belong. A large upstream answer goes out to the
// client mostly as it came in: its long unchanged stretches (a vector of
// numbers) are sent from the buffer they were read into, never copied.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Stretches of unchanged text shorter than this are copied into the written
// bytes: a copy that small costs less than keeping track of it.
inline constexpr std::size_t min_splice_bytes = 16 * 1024;

// `bytes` goes in front of the written byte at offset `at`, after every
// earlier splice with the same offset.
struct Splice {
    std::size_t at = 0;
    std::string_view bytes;
};

// The length of `bytes` with `splices` in place.
inline std::size_t spliced_size(std::string_view bytes, const std::vector<Splice>& splices) {
    std::size_t n = bytes.size();
    for (const Splice& s : splices) {
        n += s.bytes.size();
    }
    return n;
}

struct SplicedText {
    std::string bytes;
    std::vector<Splice> splices;  // by `at`, in order
    // Keeps the memory the splices point into alive; empty while the caller
    // holds it.
    std::shared_ptr<const void> owner;

    std::size_t size() const { return spliced_size(bytes, splices); }
};

}  // namespace vesk
