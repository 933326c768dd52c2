#pragma once
// The POST exchange's outcome for an answer as read, the way the endpoints
// reach it: verified once (verify_answer), then the client's whole answer
// (client_answer, for a tenant the answers never name, so nothing is
// rewritten: the upstream's answer written compactly in key order), or the
// error either step gives. The connector's tests compare what an exchange gives with this.
#include "vesk/core/error.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"

#include <string>
#include <string_view>

namespace vesk::proxy::testing {

vesk::Result<std::string> post_outcome(std::string_view answer);
vesk::Result<std::string> whole_answer(vesk::Result<UpstreamBody> exchanged);
AnswerBuffer buffer_of(std::string_view text);

}  // namespace vesk::proxy::testing
