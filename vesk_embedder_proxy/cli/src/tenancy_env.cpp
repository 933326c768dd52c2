/*
 * Parses the tenancy settings from four environment variables, each optional and each leaving its
 * default when absent. The checks run in a fixed order and the first invalid one returns, with a
 * message that quotes the variable's whole text rather than the piece that failed. Lists are cut
 * by split_list, and their pieces are then checked by plain_name or number.
 */
#include "vesk/proxy/cli/tenancy_env.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <system_error>

namespace vesk::proxy {
namespace {

vesk::Error invalid(std::string_view name, std::string_view text, std::string_view expected) {
    return make_error(fmt::format("invalid {}=\"{}\": expected {}", name, text, expected));
}

// The pieces of a comma-separated list; an empty text has none.
std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> items;
    if (text.empty())
        return items;
    // Each comma ends one piece and starts another, even an empty one: "a,,b" gives "a", "" and
    // "b", and "a," gives "a" and "". Both callers refuse the empty pieces.
    for (std::size_t begin = 0;;) {
        const std::size_t comma = text.find(',', begin);
        items.push_back(
            text.substr(begin, comma == std::string_view::npos ? comma : comma - begin));
        if (comma == std::string_view::npos)
            return items;
        begin = comma + 1;
    }
}

// A method name as an allow-list holds it: not empty, and without white
// space or control characters, which would only ever match by accident.
bool plain_name(std::string_view name) {
    if (name.empty())
        return false;
    for (const char c : name) {
        // Where char is signed, a byte of 0x80 or above would compare as negative and be refused
        // as a control character; the cast lets such bytes through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

// Digits of `base` only: no sign, no space, no prefix.
std::optional<unsigned long long> number(std::string_view text, int base) {
    if (text.empty())
        return std::nullopt;
    for (const char c : text) {
        // Handles bases 8 and 10 only; any other base would be scanned as decimal digits.
        if (c < '0' || c > (base == 8 ? '7' : '9'))
            return std::nullopt;
    }
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

vesk::Result<TenancySettings> parse_tenancy(const EnvLookup& env) {
    TenancySettings settings;
    const auto read = [&env](std::string_view name) { return env(std::string(name).c_str()); };

    if (const auto text = read(tenancy_variables[0])) {
        if (*text != "0" && *text != "1")
            return invalid(tenancy_variables[0], *text, "0 or 1");
        settings.strict = *text == "1";
    }
    // A set but empty variable yields no pieces, so it adds no method and is not an error, unlike
    // the uid list below.
    if (const auto text = read(tenancy_variables[1])) {
        for (const std::string_view name : split_list(*text)) {
            if (!plain_name(name))
                return invalid(tenancy_variables[1], *text,
                               "method names separated by commas, without spaces");
            settings.allowed_methods.emplace_back(name);
        }
    }
    if (const auto text = read(tenancy_variables[2])) {
        std::vector<uid_t> uids;
        for (const std::string_view item : split_list(*text)) {
            const auto uid = number(item, 10);
            // The range is compared in the wide type before the cast: 4294967296 cast to a 32-bit
            // uid_t would wrap to 0.
            if (!uid || *uid > max_uid)
                return invalid(tenancy_variables[2], *text,
                               "decimal uids separated by commas, at most 4294967294");
            uids.push_back(static_cast<uid_t>(*uid));
        }
        // Reached with no uids only when the text is empty, since an empty piece has already
        // failed above.
        if (uids.empty())
            return invalid(tenancy_variables[2], *text,
                           "decimal uids separated by commas, at most 4294967294");
        settings.allowed_uids = std::move(uids);
    }
    if (const auto text = read(tenancy_variables[3])) {
        // The length cap counts leading zeros: "0660" is read as octal, 432 in decimal, while
        // "00660" is refused although its value is the same.
        const auto mode = text->size() <= 4 ? number(*text, 8) : std::nullopt;
        if (!mode || *mode > max_socket_mode)
            return invalid(tenancy_variables[3], *text,
                           "an octal file mode such as 0660, at most 0777");
        settings.socket_mode = static_cast<mode_t>(*mode);
    }
    return settings;
}

}  // namespace vesk::proxy
