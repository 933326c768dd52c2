#pragma once
// Rules read off a request head, each a pure function of its texts: which
// version a request line asks for, whether the connection stays open after
// the answer, whether a Host value is well formed, and the form of a target.
#include <span>
#include <string_view>

namespace vesk::proxy {

// What becomes of the version on a request line.
enum class VersionRule {
    as_sent,      // HTTP/1.0 or HTTP/1.1, or not a version at all (the parser refuses it)
    read_as_1_1,  // HTTP/1.2 to HTTP/1.9: a later minor version is served as 1.1
    unsupported,  // another major version (HTTP/0.9, HTTP/2.0, HTTP/3.0): 505
};

// `line` is the request line without its CRLF.
VersionRule version_rule(std::string_view line);

// Whether the connection stays open after the answer, from the version (10
// or 11) and every Connection field's value: on HTTP/1.1 unless any field
// holds the option `close`; on HTTP/1.0 only when one holds `keep-alive`
// and none holds `close`. Options are a comma-separated list, compared
// without regard to ASCII case.
bool keep_alive_of(unsigned version, std::span<const std::string_view> connection_values);

// Whether `value` is a Host field value: uri-host [ ":" port ], where uri-host
// is an IP literal in brackets, or a reg-name (IPv4 addresses are reg-names
// too). Empty is allowed: a target without an authority has an empty Host.
bool valid_host(std::string_view value);

enum class TargetForm {
    origin,     // "/path?query"
    absolute,   // "scheme://authority/path"
    authority,  // "host:port", only meant for CONNECT
    asterisk,   // "*", only meant for OPTIONS
    other,      // none of these: routed by its text, which matches no path
};

TargetForm target_form(std::string_view target);

}  // namespace vesk::proxy
