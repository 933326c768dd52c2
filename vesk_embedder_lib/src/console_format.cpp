// The console line layout; pure, so the tests call it with fixed times.
#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "utf8.hpp"
#include "value_text.hpp"
#include "vesk/logging/console.hpp"

namespace vesk::logging {

namespace {

constexpr std::string_view ansi_dim = "\x1b[2m";
constexpr std::string_view ansi_reset = "\x1b[0m";
constexpr std::int64_t micros_per_second = 1'000'000;
constexpr std::int64_t micros_per_day = 86'400 * micros_per_second;

// Both tables are indexed by the numeric value of Level, Trace = 0 to Error = 4, so their entries
// must stay in the order of the enum.
constexpr std::array<std::string_view, 5> level_names{"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::array<std::string_view, 5> level_colours{
    "\x1b[35m",  // TRACE magenta
    "\x1b[34m",  // DEBUG blue
    "\x1b[32m",  // INFO green
    "\x1b[33m",  // WARN yellow
    "\x1b[31m",  // ERROR red
};

std::size_t level_index(Level level) noexcept {
    return static_cast<std::size_t>(level);
}

// The range 0x80 to 0x9F matters because some terminals take U+009B alone as the start of an
// escape sequence.
constexpr bool is_control(char32_t c) noexcept {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// Pads to two digits, so 7 gives \x07 and 0x1b gives \x1b.
void append_hex_escape(std::string& out, std::uint32_t value) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", value);
}

// Works on the code point, not its bytes: U+0085, encoded as c2 85, comes out as the single escape
// \x85.
void append_control_escape(std::string& out, char32_t c) {
    switch (c) {
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        default:
            append_hex_escape(out, static_cast<std::uint32_t>(c));
            break;
    }
}

// A string field's value in quotes, as a debug rendering shows it.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t start = 0;
    // Quotes and backslashes are escaped here, the runs between them by append_escaped. Cutting at
    // these bytes cannot split a character, since UTF-8 never uses ASCII bytes inside a longer
    // sequence.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"' || text[i] == '\\') {
            append_escaped(out, text.substr(start, i - start));
            out += '\\';
            out += text[i];
            start = i + 1;
        }
    }
    append_escaped(out, text.substr(start));
    out += '"';
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Counts in years that start on 1 March, which puts the leap day last. Day 0 becomes 719468: era
// 4, day_of_era 135080, year_of_era 369, day_of_year 306, mp 10, hence 1 January 1970.
CivilDate civil_from_days(std::int64_t days) noexcept {
    days += 719468;
    // Division truncates toward zero, so negative values are shifted first to round down; this
    // keeps day_of_era within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. Without that, the last day of an era,
    // 146096, would give year 400 instead of 399.
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // mp counts months from March = 0 to February = 11, and (153 * mp + 2) / 5 is the number of
    // days before that month: 31 for April, 61 for May.
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    const std::int64_t year =
        static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    std::size_t clean_start = 0;  // start of the run copied unchanged
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        // Printable ASCII skips the decoder; DEL is left out of this range so that it reaches the
        // control check.
        if (byte >= 0x20U && byte < 0x7FU) {
            ++pos;
            continue;
        }
        const auto decoded = detail::decode_utf8_at(text, pos);
        if (decoded && !is_control(decoded->code_point)) {
            pos += decoded->length;
            continue;
        }
        // The pending clean run must go out before the escape to keep the text in order.
        out.append(text.substr(clean_start, pos - clean_start));
        if (decoded) {
            append_control_escape(out, decoded->code_point);
            pos += decoded->length;
        } else {
            // Skips just one byte, so decoding restarts right after it and valid text that follows
            // is kept: ff then "A" gives \xffA.
            append_hex_escape(out, byte);
            ++pos;
        }
        clean_start = pos;
    }
    out.append(text.substr(clean_start));
}

void append_console_value(std::string& out, const FieldValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        append_quoted(out, *text);
    } else if (const auto* debug = std::get_if<Debug>(&value)) {
        append_escaped(out, debug->text);
    } else {
        detail::append_plain_value(out, value);  // numbers and booleans hold no controls
    }
}

std::string format_rfc3339_micros(std::chrono::system_clock::time_point when) {
    const std::int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    // Rounding down keeps of_day non-negative before the epoch: -1 microsecond gives day -1 and
    // the time 23:59:59.999999.
    const std::int64_t days = floor_div(micros, micros_per_day);
    const std::int64_t of_day = micros - days * micros_per_day;
    const CivilDate date = civil_from_days(days);
    const std::int64_t seconds = of_day / micros_per_second;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", date.year, date.month,
                       date.day, seconds / 3600, seconds / 60 % 60, seconds % 60,
                       of_day % micros_per_second);
}

std::string_view padded_level_name(Level level) noexcept {
    return level_names[level_index(level)];
}

std::string format_console_line(const Event& event, std::chrono::system_clock::time_point when,
                                bool colour) {
    std::string line;
    line.reserve(96 + event.target.size());
    const std::string timestamp = format_rfc3339_micros(when);
    if (colour) {
        // The colour codes are appended raw, while the target goes through append_escaped, so only
        // the codes set here act on the terminal.
        line += ansi_dim;
        line += timestamp;
        line += ansi_reset;
        line += ' ';
        line += level_colours[level_index(event.level)];
        line += padded_level_name(event.level);
        line += ansi_reset;
        line += ' ';
        line += ansi_dim;
        append_escaped(line, event.target);
        line += ':';
        line += ansi_reset;
        line += ' ';
    } else {
        line += timestamp;
        line += ' ';
        line += padded_level_name(event.level);
        line += ' ';
        append_escaped(line, event.target);
        line += ": ";
    }
    // The space goes before each field except the first, so the line has no trailing space after
    // its last field.
    bool first = true;
    for (const Field& field : event.fields) {
        if (!first)
            line += ' ';
        first = false;
        if (field.name == "message") {
            // The message is shown bare, a string message without quotes.
            if (const auto* text = std::get_if<std::string>(&field.value)) {
                append_escaped(line, *text);
            } else {
                append_console_value(line, field.value);
            }
            continue;
        }
        append_escaped(line, field.name);
        line += '=';
        append_console_value(line, field.value);
    }
    line += '\n';
    return line;
}

// A value that is not valid UTF-8 counts as unset and leaves colour on.
bool colour_from_variable(const std::optional<std::string>& no_color) noexcept {
    return !(no_color && !no_color->empty() && detail::is_valid_utf8(*no_color));
}

}  // namespace vesk::logging
