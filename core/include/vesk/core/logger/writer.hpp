#pragma once
// Where a record lands on disk and in which form: pure rules used by the sink
// on the logging thread, plus the messages it sends to the writer thread.
//
// Layout: root/<part>/<part>/<part>/MM-DD.log, the source split at ".", at
// most three parts, the UTC month and day of the moment the path is composed.
// Line: ts, aux, level, tags, message separated by tabs and ended by "\n".
#include "vesk/core/logger/config.hpp"
#include "vesk/core/logger/errors.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::core {

inline constexpr std::size_t max_src_parts = 3;

// The source's dot-separated parts, or InvalidSrc (empty source, an empty
// part, a part with "/" or "\") checked over all parts before SrcTooDeep.
boost::system::result<std::vector<std::string_view>, LoggerError> split_src(std::string_view src);

// "MM-DD.log" of the UTC date at `unix_secs`.
std::string day_file_name(std::uint64_t unix_secs);

// root joined with the source's parts and the day's file name.
boost::system::result<std::filesystem::path, LoggerError> compose_path(
    const std::filesystem::path& root, std::string_view src, std::uint64_t unix_secs);
// The same as text, as the sink puts it on the queue: one allocation, and the
// same file is always spelt the same way for one root.
boost::system::result<std::string, LoggerError> compose_path_text(const std::filesystem::path& root,
                                                                  std::string_view src,
                                                                  std::uint64_t unix_secs);

// A tag without whitespace (Unicode White_Space) and commas.
std::string clean_tag(std::string_view tag);
// Tabs become spaces; "\r\n", "\n" and a lone "\r" each become "[BR]".
std::string clean_message(std::string_view message);
// One complete line including its "\n"; a record ts of 0 is replaced by `now_secs`.
std::string compose_line(const LogRecord& record, std::uint32_t now_secs);

// path.n: the path's text followed by "." and n.
std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t n);

// The queue's message type.
struct WriterMsg {
    struct Write {
        std::string path;  // from compose_path_text
        std::string line;  // complete, with its "\n"
    };
    struct Flush {};
    // Write out and close every file; the next record of each opens its path
    // anew (asked for on SIGHUP, after an outside log rotation).
    struct Reopen {};
    struct Shutdown {
        // Set once the queue is drained and flushed; destroying it unset
        // also releases the waiter.
        std::promise<void> ack;
    };
    std::variant<Write, Flush, Shutdown, Reopen> value;
};

}  // namespace vesk::core
