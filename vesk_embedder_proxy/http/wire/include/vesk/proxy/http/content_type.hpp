#pragma once
// The Content-Type test of the typed JSON endpoint. Pure, over the header's text.
#include <string_view>

namespace vesk::proxy {

// True when `value` is visible ASCII (spaces and tabs allowed) and parses as a
// media type `type "/" subtype *( OWS ";" OWS [ name "=" value ] )` whose type is
// `application` and whose subtype is `json` or ends in the suffix `+json`,
// compared without regard to ASCII case. Parameters such as `charset` are
// allowed and not looked at; a parameter value may be a token or a quoted string.
bool is_json_content_type(std::string_view value);

}  // namespace vesk::proxy
