#pragma once
// The method table checked against the upstream: once after start-up the
// upstream's OpenRPC document is fetched and every method it offers that the
// table does not know is named in one WARN line (those pass unprefixed in the
// default mode; strict mode refuses them). The proxy serves meanwhile.
#include "vesk/core/error.hpp"
#include "vesk/proxy/upstream/upstream_limits.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy {

// The names of the `methods` of an OpenRPC document that the method table
// does not know, in the document's order, each once. Fails when the text is
// not JSON or has no `methods` array.
vesk::Result<std::vector<std::string>> methods_unknown_to_table(std::string_view document);

// What the check found, and the line it logs: nothing (the table knows every
// method), a WARN naming the unknown ones, or an INFO saying why no document
// could be read.
struct MethodCheck {
    enum class Outcome { agree, unknown_methods, not_checked } outcome = Outcome::agree;
    std::string line;  // empty when they agree
};

// Names shown in the WARN line at most, and bytes of each name.
inline constexpr std::size_t max_listed_methods = 16;
inline constexpr std::size_t max_listed_method_bytes = 64;

// The check's verdict on a fetched document (or the fetch's error).
MethodCheck judge_method_table(const vesk::Result<std::string>& fetched, bool strict);

// Fetches "/openrpc.json" from the upstream once, giving up after
// limits.connect_timeout (zero: no bound), logs the verdict and returns it.
// Meant to be spawned detached after start-up.
boost::asio::awaitable<MethodCheck> check_method_table(std::string upstream, UpstreamLimits limits,
                                                       bool strict);

}  // namespace vesk::proxy
