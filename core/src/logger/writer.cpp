// File layout and line format of the log files.
#include "vesk/core/logger/writer.hpp"

#include "vesk/core/utf8.hpp"

#include <array>
#include <charconv>

namespace vesk::core {
namespace {

// Month and day of the UTC date `days` days after 1970-01-01 (proleptic
// Gregorian calendar, eras of 400 years).
std::pair<unsigned, unsigned> month_day(std::int64_t days) {
    // 719468 days lie between 0000-03-01 and 1970-01-01. Counting years from the first of March
    // puts the leap day last, so the month arithmetic needs no leap case. Day 0 gives z = 719468,
    // era 4, doe 135080, yoe 369, doy 306 and mp 10, hence month 1, day 1.
    const std::int64_t z = days + 719468;
    // Integer division truncates towards zero, so a negative z is lowered by 146096 first to round
    // down. This keeps doe within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    // The corrections take the leap days out of doe before the division by 365, which keeps yoe
    // within 0 to 399.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March: 0 to 9 are March to December, 10 and 11 are January and
    // February.
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {month, day};
}

void append_decimal(std::string& out, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so the conversion always fits and its error code can
    // be ignored.
    std::array<char, 24> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    (void)ec;
    out.append(buf.data(), end);
}

// Length of the White_Space character starting at s[i] (0 when there is none).
// Multi-byte sequences are matched by their bytes: their lead bytes never
// occur inside another character.
std::size_t whitespace_len(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) -> unsigned {
        // 0x100 lies above every byte value, so a sequence cut off by the end of the text matches
        // nothing. The cast keeps bytes from 0x80 up from turning negative where char is signed.
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
    };
    const unsigned c = at(0);
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20) {
        return 1;
    }
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) {
        return 2;  // U+0085, U+00A0
    }
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) {
        return 3;  // U+1680
    }
    if (c == 0xe2 && at(1) == 0x80) {
        const unsigned t = at(2);
        if ((t >= 0x80 && t <= 0x8a) || t == 0xa8 || t == 0xa9 || t == 0xaf) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
    }
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) {
        return 3;  // U+205F
    }
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

}  // namespace

// The parts are views into src, so the caller must keep that text alive while using them. Every
// dot separates, so "a..b", ".a" and "a." yield an empty part and are refused, and neither "." nor
// ".." can become a directory name.
boost::system::result<std::vector<std::string_view>, LoggerError> split_src(std::string_view src) {
    if (src.empty()) {
        return LoggerError{LoggerError::InvalidSrc{std::string(src)}};
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = src.find('.', start);
        parts.push_back(src.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // These checks come before the depth check, so a malformed source that is also too deep is
    // reported as InvalidSrc.
    for (std::string_view part : parts) {
        if (part.empty() || part.find_first_of("/\\") != std::string_view::npos) {
            return LoggerError{LoggerError::InvalidSrc{std::string(src)}};
        }
    }
    if (parts.size() > max_src_parts) {
        return LoggerError{LoggerError::SrcTooDeep{std::string(src), parts.size()}};
    }
    return parts;
}

// The division drops the time of day: 2678400 seconds are day 31, which gives "02-01.log". The
// year is not part of the name.
std::string day_file_name(std::uint64_t unix_secs) {
    const auto [month, day] = month_day(static_cast<std::int64_t>(unix_secs / 86400));
    std::string name = "00-00.log";
    name[0] = static_cast<char>('0' + month / 10);
    name[1] = static_cast<char>('0' + month % 10);
    name[3] = static_cast<char>('0' + day / 10);
    name[4] = static_cast<char>('0' + day % 10);
    return name;
}

boost::system::result<std::string, LoggerError> compose_path_text(const std::filesystem::path& root,
                                                                  std::string_view src,
                                                                  std::uint64_t unix_secs) {
    auto parts = split_src(src);
    if (!parts) {
        return parts.error();
    }
    const std::string& base = root.native();
    std::string path;
    // Dots turn into slashes one for one. Beyond that come at most one slash after the root and
    // the 10 characters of "/MM-DD.log", so 16 spare bytes avoid a reallocation.
    path.reserve(base.size() + src.size() + 16);
    path += base;
    for (std::string_view part : *parts) {
        // An empty root or one ending in a slash gets no separator here, so an empty root yields a
        // relative path.
        if (!path.empty() && path.back() != '/') {
            path += '/';
        }
        path += part;
    }
    path += '/';
    path += day_file_name(unix_secs);
    return path;
}

boost::system::result<std::filesystem::path, LoggerError> compose_path(
    const std::filesystem::path& root, std::string_view src, std::uint64_t unix_secs) {
    auto text = compose_path_text(root, src, unix_secs);
    if (!text) {
        return text.error();
    }
    return std::filesystem::path(std::move(*text));
}

// compose_line separates tags by commas and fields by tabs, so neither may survive inside a tag: "
// a,b c" becomes "abc".
std::string clean_tag(std::string_view tag) {
    std::string out;
    out.reserve(tag.size());
    for (std::size_t i = 0; i < tag.size();) {
        if (const std::size_t n = whitespace_len(tag, i); n != 0) {
            i += n;
        } else {
            if (tag[i] != ',') {
                out += tag[i];
            }
            ++i;
        }
    }
    return out;
}

std::string clean_message(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        // Plain runs are copied whole; only tabs and line breaks are rewritten.
        const std::size_t special = message.find_first_of("\t\r\n", i);
        if (special == std::string_view::npos) {
            out.append(message.substr(i));
            break;
        }
        out.append(message.substr(i, special - i));
        const char c = message[special];
        i = special + 1;
        if (c == '\t') {
            out += ' ';
            continue;
        }
        out += "[BR]";
        // CR LF counts as one break: "a\tb\r\nc" becomes "a b[BR]c", while LF CR gives two marks.
        if (c == '\r' && i < message.size() && message[i] == '\n') {
            ++i;
        }
    }
    return out;
}

namespace {

// The file lines are UTF-8: each ill-formed sequence of a message or a tag
// (a path option, say, that is not UTF-8) becomes U+FFFD. Text that is well
// formed, the usual case, is used as it is.
std::string_view well_formed(std::string_view text, std::string& repaired) {
    // The result points into either text or repaired, so it holds only until the next call with
    // the same buffer. compose_line uses up each view before it calls again.
    if (!vesk::json::find_utf8_fault(text)) {
        return text;
    }
    repaired = vesk::json::utf8_lossy(text);
    return repaired;
}

}  // namespace

// With ts 0, now_secs 100, aux 0, level 2, no tags and message "hi", the line is
// "100\t0\t2\t-\thi\n". Tags and message lose their tabs and line breaks on the way, so a line has
// exactly five fields and one line end.
std::string compose_line(const LogRecord& record, std::uint32_t now_secs) {
    std::string repaired;
    std::string line;
    line.reserve(record.message.size() + 32);
    append_decimal(line, record.ts == 0 ? now_secs : record.ts);
    line += '\t';
    append_decimal(line, record.aux);
    line += '\t';
    append_decimal(line, record.level);
    line += '\t';
    if (record.tags.empty()) {
        line += '-';
    } else {
        for (std::size_t i = 0; i < record.tags.size(); ++i) {
            if (i != 0) {
                line += ',';
            }
            line += clean_tag(well_formed(record.tags[i], repaired));
        }
    }
    line += '\t';
    line += clean_message(well_formed(record.message, repaired));
    line += '\n';
    return line;
}

std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t n) {
    std::string text = path.native();
    text += '.';
    append_decimal(text, n);
    return std::filesystem::path(std::move(text));
}

}  // namespace vesk::core
