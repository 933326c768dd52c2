// Decoding JSON strings for the text path of the answer, with the reader's
// rules: a string the reader refuses is refused here too, so the answer then
// takes the document path and its parse reports the problem.
#include "answer_text.hpp"

#include "vesk/core/json_escape.hpp"

namespace vesk::proxy::answer_text {

bool decode_string(const char*& p, const char* end, std::string& out) {
    for (;;) {
        const char* run = p;
        p = skip_plain(p, end);
        out.append(run, p);
        if (p == end) {
            return false;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            ++p;
            return true;
        }
        if (c == '\\') {
            ++p;
            if (vesk::json::decode_escape(p, end, out)) {
                return false;
            }
        } else if (c < 0x20) {
            return false;
        } else {
            const std::size_t n = utf8_length(p, end);
            if (n == 0) {
                return false;
            }
            out.append(p, n);
            p += n;
        }
    }
}

}  // namespace vesk::proxy::answer_text
