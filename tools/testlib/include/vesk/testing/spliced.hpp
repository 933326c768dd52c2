#pragma once
// For tests: spliced text in one string, to compare it with expected bytes.
// The product never flattens an answer: it sends the pieces where they are.
#include "vesk/core/spliced_text.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vesk::testing {

inline std::string flat(std::string_view bytes, const std::vector<Splice>& splices) {
    std::string out;
    out.reserve(spliced_size(bytes, splices));
    std::size_t from = 0;
    for (const Splice& s : splices) {
        out.append(bytes.substr(from, s.at - from));
        out.append(s.bytes);
        from = s.at;
    }
    out.append(bytes.substr(from));
    return out;
}

inline std::string flat(const SplicedText& text) {
    return flat(text.bytes, text.splices);
}

}  // namespace vesk::testing
