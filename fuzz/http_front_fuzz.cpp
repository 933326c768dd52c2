// The request reader fed raw bytes as the connection driver feeds it: every
// head goes to decide_front, the server's own decision, which says what
// becomes of the request (refused, answered from the head, its body kept or
// dropped); a refusal, an answer given before its body was read, or a request
// without keep-alive ends the connection.
//
// The first input byte says how the rest arrives: in one piece, in pieces of
// 1 to 16 bytes, or split once at a chosen offset. Oracles:
// - how the bytes arrive never changes what is read (the same requests and
//   bodies in the same order, and the same ending), as with a real socket's
//   reads;
// - framing the front accepted is the framing read: a request with
//   Transfer-Encoding has a chunked body, one with Content-Length exactly that
//   many bytes, one with neither no body;
// - the decision is whole: an answer from the head reads no body (but a 415's
//   body within the limit, which is dropped), a route that reads a body
//   always does, a body that follows is never left unread unless an answer
//   was given from the head;
// - arriving in small pieces, the bytes the reader leaves unused stay within
//   the head, chunk-line and trailer bounds: no input makes it hold more.
#include "fuzz_check.hpp"
#include "vesk/core/ascii.hpp"
#include "vesk/proxy/http/front.hpp"
#include "vesk/proxy/http/request_reader.hpp"
#include "vesk/proxy/http/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vesk::proxy;

// The most the reader may leave unused while it waits, beyond one piece.
constexpr std::size_t max_unused = max_head_bytes + max_chunk_line_bytes + max_trailer_bytes + 8;

// Hands out the input the way the arrival mode says.
class Arrivals {
  public:
    Arrivals(std::string_view bytes, std::uint8_t mode) : rest_(bytes) {
        if (mode < 128) {
            step_ = bytes.size();  // one piece
        } else if (mode < 192) {
            step_ = 1 + mode % 16;  // small pieces
            small_ = true;
        } else {
            split_ = bytes.size() * (mode - 192) / 64;  // two pieces
            step_ = bytes.size();
        }
    }
    // Appends the next piece to `buffer`; false when nothing is left.
    bool more(std::string& buffer) {
        if (rest_.empty())
            return false;
        std::size_t n = step_;
        if (split_ != 0) {
            n = split_;
            split_ = 0;
        }
        n = std::min(std::max<std::size_t>(n, 1), rest_.size());
        buffer.append(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return true;
    }
    bool small_pieces() const { return small_; }

  private:
    std::string_view rest_;
    std::size_t step_ = 0;
    std::size_t split_ = 0;
    bool small_ = false;
};

// The framing the front accepted is the framing read.
void check_framing(const RequestHead& head) {
    std::vector<std::string_view> te, cl;
    for (const auto& field : head.request.headers) {
        if (vesk::iequals(field.name, "Transfer-Encoding"))
            te.push_back(field.value);
        else if (vesk::iequals(field.name, "Content-Length"))
            cl.push_back(field.value);
    }
    if (te.size() == 1) {
        VESK_FUZZ_CHECK(cl.empty());
        VESK_FUZZ_CHECK(!head.framing.content_length);
        VESK_FUZZ_CHECK(head.framing.body_follows);
    } else if (cl.size() == 1) {
        VESK_FUZZ_CHECK(te.empty());
        const auto digits = vesk::trim_ows(cl[0]);
        std::uint64_t length = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), length);
        VESK_FUZZ_CHECK(ec == std::errc{} && end == digits.data() + digits.size());
        VESK_FUZZ_CHECK(head.framing.content_length && *head.framing.content_length == length);
        VESK_FUZZ_CHECK(head.framing.body_follows == (length > 0));
    } else {
        VESK_FUZZ_CHECK(te.empty() && cl.empty());
        VESK_FUZZ_CHECK(!head.framing.body_follows && !head.framing.content_length);
    }
}

void check_decision(const RequestHead& head, const FrontDecision& front) {
    VESK_FUZZ_CHECK(head.framing.version == 10 || head.framing.version == 11);
    VESK_FUZZ_CHECK(!front.answer || front.body == BodyUse::none ||
                    (front.answer->status == 415 && front.body == BodyUse::drop));
    VESK_FUZZ_CHECK(front.answer || !head.framing.body_follows || front.body != BodyUse::none);
    if (route_reads_body(front.match.route))
        VESK_FUZZ_CHECK(front.answer || front.body == BodyUse::keep);
    VESK_FUZZ_CHECK(!front.expect_continue || head.framing.version == 11);
}

// What the connection driver makes of the bytes, one outcome per line.
std::vector<std::string> serve(std::string_view bytes, std::uint8_t mode) {
    std::vector<std::string> outcomes;
    Arrivals input(bytes, mode);
    RequestReader reader;
    std::string buffer;
    std::string current;  // the request being read
    std::optional<FrontDecision> front;
    bool keep_alive = true;
    bool in_head = true;
    for (;;) {
        ReadStep step = reader.read(buffer);
        VESK_FUZZ_CHECK(step.used <= buffer.size());
        buffer.erase(0, step.used);
        if (step.kind == ReadKind::need_more) {
            if (input.small_pieces())
                VESK_FUZZ_CHECK(buffer.size() <= max_unused + 16);
            if (input.more(buffer))
                continue;
            step = reader.read_eof(buffer);
        }
        switch (step.kind) {
            case ReadKind::need_more:
            case ReadKind::body:
                continue;
            case ReadKind::closed:
                VESK_FUZZ_CHECK(in_head);
                outcomes.push_back("closed");
                return outcomes;
            case ReadKind::gone:
                outcomes.push_back(current + (in_head ? "head refused" : " body gone"));
                return outcomes;
            case ReadKind::refused: {
                const unsigned status = reader.refusal().response.status;
                VESK_FUZZ_CHECK(status == 400 || status == 413 || status == 431 || status == 505);
                // A malformed head is refused as soon as the parser sees it
                // when it has the line in hand, or counts as cut short when
                // the input ends first: only the kind of ending is compared.
                if (in_head && status == 400)
                    outcomes.push_back("head refused");
                else
                    outcomes.push_back(current + fmt::format(" refused {}", status));
                return outcomes;
            }
            case ReadKind::head: {
                in_head = false;
                const RequestHead& head = reader.head();
                front = decide_front(head.request, head.framing);
                if (front->refusal) {
                    const unsigned status = front->refusal->response.status;
                    VESK_FUZZ_CHECK(status == 400 || status == 501);
                    outcomes.push_back(
                        fmt::format("refused {} {}", status, front->refusal->reason));
                    return outcomes;
                }
                check_framing(head);
                check_decision(head, *front);
                current = fmt::format("request {} {} {} route={}", head.request.method,
                                      head.request.target, head.framing.version,
                                      static_cast<int>(front->match.route));
                keep_alive = head.keep_alive;
                if (front->body != BodyUse::none) {
                    reader.read_body(front->body);
                    continue;
                }
                if (head.framing.body_follows)
                    keep_alive = false;  // answered with its body unread
                break;
            }
            case ReadKind::end: {
                const std::string& body = reader.body();
                VESK_FUZZ_CHECK(body.size() <= max_rpc_body_bytes);
                if (const auto length = reader.head().framing.content_length;
                    length && front->body == BodyUse::keep)
                    VESK_FUZZ_CHECK(body.size() == *length);
                if (front->body == BodyUse::keep)
                    current += fmt::format(" body[{}]={}", body.size(), body);
                else
                    VESK_FUZZ_CHECK(body.empty());
                break;
            }
        }
        outcomes.push_back(current);
        if (!keep_alive)
            return outcomes;
        reader.next_request();
        current.clear();
        in_head = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Choices in(data, size);
    const std::uint8_t mode = in.byte();
    const auto whole = serve(in.rest(), 0);
    const auto pieces = serve(in.rest(), mode);
    if (whole != pieces) {
        for (const auto& o : whole)
            std::fprintf(stderr, "whole:  %s\n", o.c_str());
        for (const auto& o : pieces)
            std::fprintf(stderr, "pieces: %s\n", o.c_str());
    }
    VESK_FUZZ_CHECK(whole == pieces);
    return 0;
}
