#pragma once
// The console form of an event: one line in the default layout
//
//   2025-03-07T09:15:02.123456Z  INFO vesk_embedder_proxy: Listening on unix:/run/p.sock
//
// and the layers that write those lines to standard output or standard error.
// Text that may come from a client (messages, field values, targets) is
// escaped so that no control character reaches the terminal: a value can
// neither end the line early nor carry a terminal escape sequence.
#include "vesk/logging/layer.hpp"
#include "vesk/logging/log.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::logging {

// Appends `text` with every control character escaped: line feed, carriage
// return and tab as \n, \r, \t; other C0 characters, DEL and C1 characters
// (U+0080 to U+009F) as \xNN; bytes that are not valid UTF-8 as \xNN of the
// byte. Everything else is copied unchanged.
void append_escaped(std::string& out, std::string_view text);

// The debug rendering of a field value for the console: strings quoted, with
// quotes, backslashes and control characters escaped; debug texts as they are
// (control characters escaped); numbers in decimal; booleans as true/false.
void append_console_value(std::string& out, const FieldValue& value);

// RFC 3339 in UTC with six fractional digits: 2025-03-07T09:15:02.123456Z.
std::string format_rfc3339_micros(std::chrono::system_clock::time_point when);

// The level name right-aligned in five columns: "TRACE", " INFO", ...
std::string_view padded_level_name(Level level) noexcept;

// The whole console line, line feed included. With `colour`, the timestamp
// and the target are dimmed and the level name is coloured by level.
std::string format_console_line(const Event& event, std::chrono::system_clock::time_point when,
                                bool colour);

// Colour is on unless NO_COLOR is set to a non-empty, valid UTF-8 value.
bool colour_from_variable(const std::optional<std::string>& no_color) noexcept;

// Where console lines go. Each call writes one whole line; implementations
// keep lines from concurrent callers from interleaving.
class LineSink {
  public:
    virtual ~LineSink() = default;
    virtual void write_line(std::string_view line) noexcept = 0;
};

// Writes lines to a file descriptor (1 or 2), each line with as few write()
// calls as the kernel allows (one, for a terminal, a pipe or a file), under a
// mutex so that lines of different threads never mix. Errors such as a closed
// pipe lose the line and nothing else.
class FdLineSink final : public LineSink {
  public:
    explicit FdLineSink(int fd) noexcept : fd_(fd) {}
    void write_line(std::string_view line) noexcept override;

  private:
    int fd_;
    std::mutex mutex_;
};

// Which levels a console layer passes.
enum class ConsoleStream { Stdout, Stderr };

// TRACE, DEBUG and INFO belong on standard output, WARN and ERROR on
// standard error.
constexpr bool stream_accepts(ConsoleStream stream, Level level) noexcept {
    const bool severe = level == Level::Warn || level == Level::Error;
    return stream == ConsoleStream::Stderr ? severe : !severe;
}

class ConsoleLayer final : public Layer {
  public:
    ConsoleLayer(ConsoleStream stream, bool colour, std::shared_ptr<LineSink> sink);
    void on_event(const Event& event, std::chrono::system_clock::time_point now) noexcept override;

  private:
    ConsoleStream stream_;
    bool colour_;
    std::shared_ptr<LineSink> sink_;
};

}  // namespace vesk::logging
