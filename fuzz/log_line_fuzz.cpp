// The log line formatter and the file path composer. The input gives the
// numbers of a record, then its source, tags and message separated by 0x1F.
// Oracles, each derived here independently of the module:
// - a line is one line: five columns, exactly four tabs, one line feed at the
//   end; the numbers are written in decimal; the tags column is "-" or one
//   item per tag with no white space or comma left; the message column is the
//   message with tabs and line breaks replaced;
// - a path is the root, the source's parts and "MM-DD.log" of the UTC date
//   (checked against gmtime_r), or the right refusal with its fields; so no
//   source can name a file outside the root.
#include "fuzz_check.hpp"
#include "vesk/core/logger/writer.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vesk::core::LoggerError;

constexpr char field_separator = '\x1f';

std::uint64_t take_number(vesk::fuzz::Choices& in, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | in.byte();
    return v;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        text.remove_prefix(at + 1);
    }
}

// Each ill-formed sequence replaced by U+FFFD, by ICU's reading of UTF-8
// (the maximal-subpart practice), independently of the writer's own.
std::string reference_well_formed(std::string_view text) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::string reference_message(std::string_view raw) {
    const std::string well_formed = reference_well_formed(raw);
    const std::string_view m = well_formed;
    std::string out;
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m[i] == '\t') {
            out += ' ';
        } else if (m[i] == '\r' && i + 1 < m.size() && m[i + 1] == '\n') {
            out += "[BR]";
            ++i;
        } else if (m[i] == '\r' || m[i] == '\n') {
            out += "[BR]";
        } else {
            out += m[i];
        }
    }
    return out;
}

// For valid UTF-8: every White_Space code point and every comma removed.
std::string reference_tag(std::string_view tag) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(tag.data());
    const auto n = static_cast<std::int32_t>(tag.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c != ',' && !u_isUWhiteSpace(c))
            out.append(tag.substr(start, i - start));
    }
    return out;
}

void check_line(const vesk::core::LogRecord& record, std::uint32_t now) {
    const std::string line = vesk::core::compose_line(record, now);
    VESK_FUZZ_CHECK(!line.empty() && line.back() == '\n');
    VESK_FUZZ_CHECK(std::count(line.begin(), line.end(), '\n') == 1);
    VESK_FUZZ_CHECK(std::count(line.begin(), line.end(), '\t') == 4);
    const auto columns = split(std::string_view(line).substr(0, line.size() - 1), '\t');
    VESK_FUZZ_CHECK(columns.size() == 5);
    VESK_FUZZ_CHECK(columns[0] == fmt::format("{}", record.ts == 0 ? now : record.ts));
    VESK_FUZZ_CHECK(columns[1] == fmt::format("{}", record.aux));
    VESK_FUZZ_CHECK(columns[2] == fmt::format("{}", record.level));
    if (record.tags.empty()) {
        VESK_FUZZ_CHECK(columns[3] == "-");
    } else {
        const auto items = split(columns[3], ',');
        VESK_FUZZ_CHECK(items.size() == record.tags.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (vesk::fuzz::valid_utf8(record.tags[i])) {
                VESK_FUZZ_CHECK(items[i] == reference_tag(record.tags[i]));
            }
        }
    }
    VESK_FUZZ_CHECK(columns[4] == reference_message(record.message));
    VESK_FUZZ_CHECK(vesk::core::clean_message(reference_well_formed(record.message)) == columns[4]);
}

void check_path(std::string_view src, std::uint64_t secs) {
    const std::filesystem::path root = "/var/empty/root";
    const auto path = vesk::core::compose_path(root, src, secs);
    const auto parts = split(src, '.');
    const bool invalid = src.empty() || std::any_of(parts.begin(), parts.end(), [](auto p) {
                             return p.empty() || p.find_first_of("/\\") != std::string_view::npos;
                         });
    if (invalid) {
        const LoggerError want{LoggerError::InvalidSrc{std::string(src)}};
        VESK_FUZZ_CHECK(!path && path.error() == want);
        return;
    }
    if (parts.size() > vesk::core::max_src_parts) {
        const LoggerError want{LoggerError::SrcTooDeep{std::string(src), parts.size()}};
        VESK_FUZZ_CHECK(!path && path.error() == want);
        return;
    }
    VESK_FUZZ_CHECK(path.has_value());
    std::filesystem::path want = root;
    for (auto p : parts)
        want /= p;
    const std::string file = vesk::core::day_file_name(secs);
    want /= file;
    VESK_FUZZ_CHECK(*path == want);
    // Inside the root: the root's components, then exactly the parts and the file.
    const auto relative = path->lexically_relative(root);
    VESK_FUZZ_CHECK(std::distance(relative.begin(), relative.end()) ==
                    static_cast<std::ptrdiff_t>(parts.size() + 1));

    std::tm utc{};
    const auto t = static_cast<std::time_t>(secs);
    if (secs <= static_cast<std::uint64_t>(INT64_MAX) && gmtime_r(&t, &utc) != nullptr) {
        VESK_FUZZ_CHECK(file == fmt::format("{:02}-{:02}.log", utc.tm_mon + 1, utc.tm_mday));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Choices in(data, size);
    vesk::core::LogRecord record;
    record.ts = static_cast<std::uint32_t>(take_number(in, 4));
    record.aux = static_cast<std::uint32_t>(take_number(in, 4));
    record.level = in.byte();
    const auto now = static_cast<std::uint32_t>(take_number(in, 4));
    const std::uint64_t path_secs = take_number(in, 8);

    const auto fields = split(in.rest(), field_separator);
    const std::string_view src = fields.front();
    record.src = std::string(src);
    if (fields.size() >= 2)
        record.message = std::string(fields.back());
    for (std::size_t i = 1; i + 1 < fields.size(); ++i)
        record.tags.emplace_back(fields[i]);

    check_line(record, now);
    check_path(src, path_secs);
    return 0;
}
