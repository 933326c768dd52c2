#include "vesk/openrpc/status_line.hpp"

#include <ostream>  // Beast's string_view header needs it first

#include <boost/beast/http/status.hpp>

namespace vesk::openrpc {
namespace {

namespace http = boost::beast::http;

// Beast also names three codes that no standard registers (nginx's 444 and
// 499, and 599); those have no standard phrase.
bool is_registered(http::status s) {
    return s != http::status::unknown && s != http::status::connection_closed_without_response &&
           s != http::status::client_closed_request &&
           s != http::status::network_connect_timeout_error;
}

}  // namespace

std::string status_line(unsigned code) {
    const http::status s = http::int_to_status(code);
    std::string line = std::to_string(code) + " ";
    if (!is_registered(s))
        return line + "<unknown status code>";
    const auto phrase = http::obsolete_reason(s);
    return line.append(phrase.data(), phrase.size());
}

}  // namespace vesk::openrpc
