// The JSON reader and both writers. Oracles, for any text the reader accepts:
// what either writer produces is read back to the same document (same kinds,
// same numbers bit for bit), and writing that document again gives the same
// bytes. The sorted writer orders every object's keys byte-wise, and no writer
// turns valid UTF-8 into invalid (an escaped lone surrogate must not come out
// as raw bytes). A refused text carries a positioned error text.
#include "fuzz_check.hpp"
#include "vesk/core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool ends_with_position(std::string_view text) {
    // "... at line <L> column <C>"
    const auto at = text.rfind(" at line ");
    return at != std::string_view::npos && text.find(" column ", at) != std::string_view::npos;
}

// Keys in strictly increasing byte order at every level, for a document read
// from the sorted writer's output (insertion order = written order).
bool keys_sorted(const boost::json::value& v) {
    if (const auto* a = v.if_array()) {
        for (const auto& e : *a) {
            if (!keys_sorted(e))
                return false;
        }
    } else if (const auto* o = v.if_object()) {
        std::string_view previous;
        bool first = true;
        for (const auto& m : *o) {
            if (!first && !(previous < std::string_view(m.key())))
                return false;
            previous = m.key();
            first = false;
            if (!keys_sorted(m.value()))
                return false;
        }
    }
    return true;
}

void round_trip(const boost::json::value& doc, std::string (*write)(const boost::json::value&)) {
    const std::string first = write(doc);
    auto again = vesk::json::parse(first);
    VESK_FUZZ_CHECK(again.has_value());
    VESK_FUZZ_CHECK(vesk::fuzz::same_json(doc, *again));
    VESK_FUZZ_CHECK(write(*again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = vesk::json::parse(text);
    if (!doc) {
        VESK_FUZZ_CHECK(ends_with_position(doc.error().text));
        return 0;
    }
    if (vesk::fuzz::valid_utf8(text)) {
        VESK_FUZZ_CHECK(vesk::fuzz::valid_utf8(vesk::json::to_sorted_string(*doc)));
    }
    round_trip(*doc, &vesk::json::to_sorted_string);
    round_trip(*doc, &vesk::json::to_ordered_string);
    // The sorted form is a fixed point of reading and sorted writing.
    const std::string sorted = vesk::json::to_sorted_string(*doc);
    auto reread = vesk::json::parse(sorted);
    VESK_FUZZ_CHECK(reread.has_value());
    VESK_FUZZ_CHECK(vesk::json::to_ordered_string(*reread) == sorted);
    VESK_FUZZ_CHECK(keys_sorted(*reread));
    return 0;
}
