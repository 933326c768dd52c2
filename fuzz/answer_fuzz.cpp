// The upstream connector's answer handling, on a whole answer as read to end of
// stream. The first input byte may put a ready-made head (plain or chunked) in
// front of the rest. Oracles, each derived here independently of the module:
// - the UTF-8 check agrees with a reference validator on validity, on the byte
//   index of the first bad sequence, and on its description;
// - the chunked marker is found exactly when one of its two spellings occurs;
// - both exchanges fail with their fixed texts or hand on the body after the
//   first blank line (chunk-decoded when the head before it is marked; the
//   body is never searched), and POST parses it as JSON;
// - UTF-8 is required of the head and of the body as handed on, the index of
//   a bad sequence counted over the head followed by that body;
// - the POST outcome, as the endpoints reach it (the answer verified once, then
//   the client's whole answer from its body), is the body parsed and written,
//   or the fixed texts; a failed parse shows only the reader's problem and the
//   body's length, never the body, so the text stays short;
// - given the request's id, an object answer passes exactly when its id
//   (absent counted as null) is that value, or it has an `error` member and a
//   null id; otherwise the fixed foreign-answer text;
// - a namespace listing's whole answer is refused unless it is an object.
#include "answer_fast.hpp"
#include "fuzz_check.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/answer/client_answer.hpp"
#include "vesk/proxy/upstream/answer_buffer.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"
#include "vesk/testing/spliced.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view plain_head =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
constexpr std::string_view chunked_head =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

// The description of the first bad sequence at `i`: how many bytes of it are a
// valid start, and whether the text ends while it is still a valid start.
// The index shown counts from `first_index`.
std::string describe_bad_utf8(std::string_view text, std::size_t i, std::size_t first_index = 0) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned c = s[i];
    std::size_t width = 0;
    unsigned low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        width = 2;
    if (c >= 0xE0 && c <= 0xEF)
        width = 3;
    if (c >= 0xF0 && c <= 0xF4)
        width = 4;
    if (c == 0xE0)
        low = 0xA0;
    if (c == 0xED)
        high = 0x9F;
    if (c == 0xF0)
        low = 0x90;
    if (c == 0xF4)
        high = 0x8F;
    std::size_t good = 0;  // bytes of the sequence that are a valid start
    if (width != 0) {
        good = 1;
        if (i + 1 < n && s[i + 1] >= low && s[i + 1] <= high) {
            good = 2;
            while (good < width && i + good < n && (s[i + good] & 0xC0) == 0x80)
                ++good;
        }
    }
    if (width != 0 && i + good == n && good < width) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", first_index + i);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good == 0 ? 1 : good,
                       first_index + i);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Choices in(data, size);
    std::string answer;
    switch (in.byte() % 3) {
        case 1:
            answer = plain_head;
            break;
        case 2:
            answer = chunked_head;
            break;
        default:
            break;
    }
    answer.append(in.rest());

    VESK_FUZZ_CHECK(vesk::proxy::has_chunked_marker(answer) ==
                    (contains(answer, "Transfer-Encoding: chunked") ||
                     contains(answer, "transfer-encoding: chunked")));

    const auto buffer_of = [&answer] {
        vesk::proxy::AnswerBuffer buffer;
        buffer.resize(answer.size());
        if (!answer.empty())
            std::memcpy(buffer.data(), answer.data(), answer.size());
        return buffer;
    };
    // The POST exchange's outcome for `method`: verified once, then the
    // client's whole answer.
    const auto post_outcome = [&](std::string_view method,
                                  const boost::json::value* request_id =
                                      nullptr) -> vesk::Result<std::string> {
        auto verified = vesk::proxy::verify_answer(buffer_of());
        if (!verified)
            return vesk::proxy::post_answer_error(verified.error());
        const auto& body = *verified;
        auto written = vesk::proxy::client_answer(
            "acme", method,
            vesk::proxy::AnswerText{body.text(), body.offset, body.blocks(), request_id},
            vesk::proxy::AnswerForm::whole);
        if (!written)
            return written.error();
        return vesk::testing::flat(*written);
    };
    const auto post = post_outcome("no.such.method");
    const auto get = vesk::proxy::get_answer(buffer_of());
    const auto utf8 = vesk::proxy::utf8_error(answer);

    const std::size_t bad = vesk::fuzz::first_invalid_utf8(answer);
    if (bad != std::string_view::npos) {
        VESK_FUZZ_CHECK(utf8.has_value() && *utf8 == describe_bad_utf8(answer, bad));
    } else {
        VESK_FUZZ_CHECK(!utf8.has_value());
    }

    const auto expect_utf8_failure = [&](const std::string& description) {
        VESK_FUZZ_CHECK(!post &&
                        post.error().text == "Invalid UTF-8 in upstream response: " + description);
        VESK_FUZZ_CHECK(!get && get.error().text == description);
    };
    const std::size_t split = answer.find("\r\n\r\n");
    if (split == std::string::npos) {
        // All head: its UTF-8 first, then the missing blank line.
        if (bad != std::string_view::npos) {
            expect_utf8_failure(describe_bad_utf8(answer, bad));
            return 0;
        }
        VESK_FUZZ_CHECK(!post && post.error().text == "Malformed HTTP response from upstream");
        VESK_FUZZ_CHECK(!get && get.error().text == "Malformed HTTP response");
        return 0;
    }
    const std::string_view head = std::string_view(answer).substr(0, split + 4);
    if (const std::size_t bad_head = vesk::fuzz::first_invalid_utf8(head);
        bad_head != std::string_view::npos) {
        expect_utf8_failure(describe_bad_utf8(head, bad_head));
        return 0;
    }
    const std::string_view before_blank_line = head.substr(0, split);
    const bool marked = contains(before_blank_line, "Transfer-Encoding: chunked") ||
                        contains(before_blank_line, "transfer-encoding: chunked");
    const std::string_view raw_body = std::string_view(answer).substr(split + 4);
    const std::string body = marked ? vesk::proxy::decode_chunked(raw_body) : std::string(raw_body);
    if (const std::size_t bad_body = vesk::fuzz::first_invalid_utf8(body);
        bad_body != std::string_view::npos) {
        expect_utf8_failure(describe_bad_utf8(body, bad_body, head.size()));
        return 0;
    }
    VESK_FUZZ_CHECK(get.has_value() && *get == body);

    const auto parsed = vesk::json::parse(body);
    const auto listing = post_outcome("namespace.list");
    const boost::json::value one(1);
    const auto with_id = post_outcome("no.such.method", &one);
    if (parsed) {
        // The document path's bytes (the tenant's prefix stripped where the
        // answer names it).
        auto document = *parsed;
        const auto written = vesk::proxy::answer_from_document("acme", "no.such.method", document,
                                                               vesk::proxy::AnswerForm::whole);
        VESK_FUZZ_CHECK(written.has_value() && post.has_value() && *post == *written);
        if (!parsed->is_object()) {
            VESK_FUZZ_CHECK(!listing && listing.error().text ==
                                            "namespace.list answer from upstream is not an object");
        }
        // The id rule, restated: only 1 written as an integer or as a double
        // is the number 1.
        bool fits = true;
        if (const auto* object = parsed->if_object()) {
            const boost::json::value* id = object->if_contains("id");
            const bool null_id = id == nullptr || id->is_null();
            const bool is_one = id != nullptr && ((id->is_int64() && id->get_int64() == 1) ||
                                                  (id->is_uint64() && id->get_uint64() == 1) ||
                                                  (id->is_double() && id->get_double() == 1.0));
            fits = is_one || (null_id && object->contains("error"));
        }
        if (fits) {
            VESK_FUZZ_CHECK(with_id.has_value() && *with_id == *post);
        } else {
            VESK_FUZZ_CHECK(!with_id &&
                            with_id.error().text ==
                                "upstream answered with an id that is not the request's");
        }
    } else {
        const std::string withheld = "Failed to parse upstream JSON: " + parsed.error().text +
                                     fmt::format(" ({} bytes withheld)", body.size());
        for (const auto* outcome : {&post, &listing, &with_id})
            VESK_FUZZ_CHECK(!*outcome && outcome->error().text == withheld);
        // Short whatever the body: the reader's problem, a position, a count.
        VESK_FUZZ_CHECK(post.error().text.size() < 200);
    }
    return 0;
}
