#pragma once
// Whether an upstream answer is the answer to the request the proxy sent: its
// `id` must be the request's. An answer with another id is somebody else's (a
// stale answer of an earlier, abandoned request on a reused connection would
// look exactly like this) and is never passed on.
#include <boost/json/value.hpp>

namespace vesk::proxy {

// JSON values compared as values, not as text: numbers by their value (1,
// 1.0 and 1e0 are one number), strings by their decoded bytes, arrays element
// by element, objects member by member whatever their order.
bool same_json_value(const boost::json::value& a, const boost::json::value& b);

// The answer's id (nullptr when the answer has no `id` member, which counts as
// null) fits the request's id when it is the same JSON value. An error answer
// (one with an `error` member) whose id is null also fits: that is how a
// server answers a request whose id it could not read.
bool answer_id_fits(const boost::json::value* answer_id, bool error_answer,
                    const boost::json::value& request_id);

// The same for a parsed answer: only an object carries an id, so any other
// answer fits (its form is judged elsewhere).
bool answer_fits_request(const boost::json::value& answer, const boost::json::value& request_id);

}  // namespace vesk::proxy
