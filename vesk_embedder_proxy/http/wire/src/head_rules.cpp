/*
 * Classifies pieces of a request head by their text alone: the version at the end of a request
 * line, the Connection options, a Host value and the form of a target. The functions share no
 * state and need no order of calls. The character tests feed the reg-name and IP-literal checks,
 * which valid_host() applies after splitting off the port, and target_form() in turn uses
 * valid_host() to recognise `host:port`.
 */
#include "vesk/proxy/http/head_rules.hpp"

#include "vesk/core/ascii.hpp"

#include <cstddef>

namespace vesk::proxy {
namespace {

constexpr std::string_view close_option = "close";
constexpr std::string_view keep_alive_option = "keep-alive";
// " HTTP/d.d" at the end of a request line.
constexpr std::size_t version_suffix = 9;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool valid_reg_name(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both hex digits must lie inside the text: `%4` has size 2 and is refused, `%41` has
            // size 3 and passes.
            if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0)
                return false;
            i += 2;
        } else if (!is_unreserved(c) && !is_sub_delim(c)) {
            return false;
        }
    }
    return true;
}

// The inside of "[...]": an IPv6 address or an IPvFuture, by their letters.
bool valid_ip_literal(std::string_view s) {
    if (s.empty())
        return false;
    if (s.front() == 'v' || s.front() == 'V') {
        const auto dot = s.find('.');
        // Needs at least one character between `v` and the dot and one after it: `v1.a` has its
        // dot at 2 and passes, `v.a` and `v1.` do not.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size())
            return false;
        for (std::size_t i = 1; i < dot; ++i) {
            if (hex_value(s[i]) < 0)
                return false;
        }
        for (char c : s.substr(dot + 1)) {
            if (!is_unreserved(c) && !is_sub_delim(c) && c != ':')
                return false;
        }
        return true;
    }
    for (char c : s) {
        if (hex_value(c) < 0 && c != ':' && c != '.')
            return false;
    }
    // A colon is required, so an IPv4 address in brackets is refused.
    return s.find(':') != std::string_view::npos;
}

// True for empty text, so `example.com:` with an empty port is a valid Host.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c))
            return false;
    }
    return true;
}

// Calls `f` with each option of a comma-separated list, trimmed; empty
// elements are skipped, as the list syntax allows.
template <class F>
void for_each_option(std::string_view list, F&& f) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto option = trim_ows(list.substr(0, comma));
        if (!option.empty())
            f(option);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

VersionRule version_rule(std::string_view line) {
    if (line.size() <= version_suffix)
        return VersionRule::as_sent;
    // For `GET / HTTP/1.1` this is ` HTTP/1.1`, with the major digit at 6, the dot at 7 and the
    // minor digit at 8.
    const auto v = line.substr(line.size() - version_suffix);
    if (!v.starts_with(" HTTP/") || !is_digit(v[6]) || v[7] != '.' || !is_digit(v[8]))
        return VersionRule::as_sent;
    if (v[6] != '1')
        return VersionRule::unsupported;
    return v[8] >= '2' ? VersionRule::read_as_1_1 : VersionRule::as_sent;
}

bool keep_alive_of(unsigned version, std::span<const std::string_view> connection_values) {
    bool close = false;
    bool keep_alive = false;
    for (const auto value : connection_values) {
        for_each_option(value, [&](std::string_view option) {
            close = close || iequals(option, close_option);
            keep_alive = keep_alive || iequals(option, keep_alive_option);
        });
    }
    // Decided only after every field is read, so `close` wins wherever it stands.
    if (close)
        return false;
    return version >= 11 || keep_alive;
}

bool valid_host(std::string_view value) {
    std::string_view host = value;
    std::string_view port;
    bool has_port = false;
    if (value.starts_with('[')) {
        const auto end = value.find(']');
        // In `[::1]:80` the closing bracket is at 4, so `::1` is checked here and `80` becomes the
        // port below.
        if (end == std::string_view::npos || !valid_ip_literal(value.substr(1, end - 1)))
            return false;
        const auto after = value.substr(end + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            port = after.substr(1);
            has_port = true;
        }
        // The literal is already checked, and an empty host passes valid_reg_name().
        host = {};
    } else if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
        // Splitting at the last colon leaves a colon in the host of an unbracketed IPv6 address,
        // which valid_reg_name() then refuses.
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
        has_port = true;
    }
    if (has_port && !all_digits(port))
        return false;
    return valid_reg_name(host);
}

TargetForm target_form(std::string_view target) {
    if (target.starts_with('/'))
        return TargetForm::origin;
    if (target == "*")
        return TargetForm::asterisk;
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
    std::size_t i = 0;
    // `example.com:443` stops at the colon with i = 11; with no `://` there, it goes on to the
    // authority test.
    while (i < target.size() &&
           (is_alpha(target[i]) || (i > 0 && (is_digit(target[i]) || target[i] == '+' ||
                                              target[i] == '-' || target[i] == '.'))))
        ++i;
    if (i > 0 && target.substr(i).starts_with("://"))
        return TargetForm::absolute;
    // authority-form = uri-host ":" port, nothing else.
    const auto colon = target.rfind(':');
    // valid_host() accepts an empty host or port, so both are ruled out here: `:80` and `host:`
    // come out as other.
    if (colon != std::string_view::npos && colon > 0 && colon + 1 < target.size() &&
        target.find('/') == std::string_view::npos && valid_host(target))
        return TargetForm::authority;
    return TargetForm::other;
}

}  // namespace vesk::proxy
