/*
 * Turns raw answer bytes into the text a client would get, or into an error. post_outcome copies
 * the text into an AnswerBuffer, verifies it and moves the verified body into whole_answer, which
 * flattens what client_answer builds. The first failing step ends the chain, and a verification
 * error goes through post_answer_error first.
 */
#include "upstream/post_outcome.hpp"

#include "vesk/proxy/answer/client_answer.hpp"
#include "vesk/testing/spliced.hpp"

#include <cstring>

namespace vesk::proxy::testing {
namespace {

// A tenant none of the tests' answers names, so that nothing is stripped.
constexpr std::string_view no_tenant = "nobody-in-these-tests";

}  // namespace

AnswerBuffer buffer_of(std::string_view text) {
    AnswerBuffer buffer;
    buffer.resize(text.size());
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!text.empty())
        std::memcpy(buffer.data(), text.data(), text.size());
    return buffer;
}

vesk::Result<std::string> whole_answer(vesk::Result<UpstreamBody> exchanged) {
    if (!exchanged)
        return exchanged.error();
    const UpstreamBody& body = *exchanged;
    auto answer =
        client_answer(no_tenant, "no.such.method",
                      AnswerText{body.text(), body.offset, body.blocks()}, AnswerForm::whole);
    if (!answer)
        return answer.error();
    return vesk::testing::flat(*answer);
}

vesk::Result<std::string> post_outcome(std::string_view answer) {
    auto verified = verify_answer(buffer_of(answer));
    if (!verified)
        return post_answer_error(verified.error());
    return whole_answer(std::move(*verified));
}

}  // namespace vesk::proxy::testing
